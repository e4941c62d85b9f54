#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velto_base/error.hpp"

namespace shell::single_instance {

using velto_base::Result;

// What a second launch hands to the running instance.
struct SecondLaunch {
  std::vector<std::string> args;  // without the program name
  std::string cwd;
};

// The single-instance lock of one user: the first launch holds it and hears later launches.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // False when another instance was running: it has been told about this launch, and this
  // process should end with exit code 0.
  virtual bool is_primary() const = 0;
};

struct Options {
  std::string app_id = "velto.desktop";
  std::vector<std::string> args;  // this launch's arguments, for the running instance
  std::chrono::milliseconds answer_timeout{5000};
};

// An abstract Unix socket named after the application id and the user id. The callback runs on
// the listener's own thread, once per later launch; peers of another user are refused.
Result<std::unique_ptr<SingleInstance>> open_single_instance(
    Options options, std::function<void(SecondLaunch)> on_second_launch);

}  // namespace shell::single_instance
