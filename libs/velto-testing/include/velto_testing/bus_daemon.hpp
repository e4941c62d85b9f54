#pragma once

// A dbus-daemon of the test's own, so tests that own a name run side by side and nothing they do
// reaches the desktop's bus.

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace velto_testing {

// Ends with the object.
class BusDaemon {
 public:
  // A plain session bus, or one with the configuration in `config_file`.
  explicit BusDaemon(const std::string& config_file = {}) {
    const std::string config = config_file.empty() ? "--session" : "--config-file=" + quoted(config_file);
    FILE* p = ::popen(
        ("dbus-daemon " + config + " --fork --print-address=1 --print-pid=1 2>/dev/null").c_str(), "r");
    if (p == nullptr) return;
    char line[512];
    if (std::fgets(line, sizeof line, p) != nullptr) address_ = trim(line);
    if (std::fgets(line, sizeof line, p) != nullptr) pid_ = std::atoi(line);
    ::pclose(p);
    if (pid_ <= 0) address_.clear();
  }
  ~BusDaemon() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  BusDaemon(const BusDaemon&) = delete;
  BusDaemon& operator=(const BusDaemon&) = delete;

  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

  // Makes this the process's session bus. It must come before anything in the process has
  // connected to a session bus; throws when the daemon did not start.
  void use_as_session_bus() const {
    if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

 private:
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
      s.pop_back();
    return s;
  }
  static std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s)
      out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  std::string address_;
  int pid_ = -1;
};

// A plain session bus of the test's own, set as the process's session bus for its lifetime
// (see use_as_session_bus).
class PrivateBus {
 public:
  PrivateBus() { daemon_.use_as_session_bus(); }
  const std::string& address() const { return daemon_.address(); }

 private:
  BusDaemon daemon_;
};

}  // namespace velto_testing
