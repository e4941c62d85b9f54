#pragma once

#include <chrono>
#include <filesystem>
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

// The single-instance lock of one data folder: the first launch holds it and hears later launches.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // False when another instance was running: it has been told about this launch, and this
  // process should end with exit code 0.
  virtual bool is_primary() const = 0;
};

struct Options {
  // Where the lock lives: the user's own folder (mode 0700), the data folder the instance works
  // on. Nobody else can reach it, so nobody else can take or block the lock.
  std::filesystem::path folder;
  std::vector<std::string> args;  // this launch's arguments, for the running instance
  // How long a second launch keeps trying to reach the running instance, all tries together.
  std::chrono::milliseconds answer_timeout{5000};
};

// The lock is an flock'ed file in the folder; its holder listens on a socket beside it, accepting
// peers of the same user only. A second launch tells the holder; when the holder does not answer
// within the time-out, this fails ("the running instance did not answer ...") rather than let a
// second instance run. The callback runs on the listener's own thread, once per later launch.
Result<std::unique_ptr<SingleInstance>> open_single_instance(
    Options options, std::function<void(SecondLaunch)> on_second_launch);

}  // namespace shell::single_instance
