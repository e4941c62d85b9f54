#pragma once

// The loopback listener of the local API, bound at the first free candidate port.

#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "velto_base/error.hpp"

namespace qz_core::sidecar {

struct BoundListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
};
// Binds a listening socket on `host` at the first candidate port that takes it; outside Windows
// with SO_REUSEADDR, so that a port whose earlier connections are still in TIME_WAIT binds again.
// Each refused port is logged at warn; the last error is returned when none binds.
velto_base::Result<BoundListener> bind_first_free(boost::asio::io_context& io, std::string_view host,
                                                  std::span<const std::uint16_t> candidates);

}  // namespace qz_core::sidecar
