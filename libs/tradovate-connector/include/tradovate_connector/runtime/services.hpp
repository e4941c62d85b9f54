#pragma once

// Where the connector's tasks run and what a test build may replace: the executors, the timings
// and a certificate authority trusted beside the built-in ones.

#include <filesystem>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "tradovate_connector/runtime/timings.hpp"

namespace tradovate_connector::runtime {

struct Services {
  boost::asio::any_io_executor tasks;     // the application's runtime; each task gets a strand of it
  boost::asio::any_io_executor blocking;  // the blocking pool, where HTTP requests run
  Timings timings{};
  // Test builds: a PEM file of authorities trusted by the sockets besides the built-in roots and
  // by the HTTP clients besides the system store.
  std::optional<std::filesystem::path> extra_ca_file;
};

}  // namespace tradovate_connector::runtime
