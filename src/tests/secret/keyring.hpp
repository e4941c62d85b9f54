#pragma once

// A Secret Service of the test process's own: a private session bus and a gnome-keyring on it,
// unlocked, with its files in a temporary home. Made once, before anything in the process has
// connected to a session bus; it ends with the process.

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velto_testing/bus_daemon.hpp"
#include "velto_testing/temp_dir.hpp"

namespace secret_test {

class Keyring {
 public:
  static Keyring& instance() {
    static Keyring keyring;
    return keyring;
  }

  // `secret-tool lookup` of one entry of the service: its text, or nullopt when there is none.
  std::optional<std::string> lookup(std::string_view user) const {
    return run("secret-tool lookup service velto.desktop username " + quoted(user));
  }
  // `secret-tool store` of one entry, as another program would write it.
  // `more` adds attributes ("name value ...").
  void store(std::string_view user, std::string_view text, std::string_view more = {}) const {
    if (!run("printf %s " + quoted(text) +
             " | secret-tool store --label=test service velto.desktop username " + quoted(user) + " " +
             std::string(more)))
      throw std::runtime_error("secret-tool store failed");
  }
  void clear(std::string_view user) const {
    (void)run("secret-tool clear service velto.desktop username " + quoted(user));
  }

 private:
  Keyring() {
    const std::string home = dir_.path().string();
    ::mkdir((home + "/run").c_str(), 0700);
    // A bus that activates nothing: a call that came before the keyring below owns its name
    // would otherwise start the system's keyring daemon, in the real home and locked.
    const std::string config = home + "/bus.conf";
    if (FILE* f = ::fopen(config.c_str(), "w")) {
      std::fputs(kBusConfig, f);
      std::fclose(f);
    }
    bus_.emplace(config);
    bus_->use_as_session_bus();
    // The keyring's files and control socket stay in this test's folder; the first unlock sets
    // the new login keyring's password.
    const std::string start = "env HOME=" + quoted(home) + " XDG_DATA_HOME=" + quoted(home + "/data") +
                              " XDG_RUNTIME_DIR=" + quoted(home + "/run") +
                              " sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets'";
    if (!run(start)) throw std::runtime_error("gnome-keyring-daemon did not start");
    const std::string owned =
        "dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets";
    for (int i = 0; i < 100; ++i) {
      if (run(owned).value_or("").find("true") != std::string::npos) return;
      ::usleep(50'000);
    }
    throw std::runtime_error("gnome-keyring-daemon did not take the Secret Service name");
  }

  static constexpr const char* kBusConfig =
      R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

  static std::string quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    return out + "'";
  }
  // The command's standard output, or nullopt when it failed.
  static std::optional<std::string> run(const std::string& command) {
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = ::fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    const int status = ::pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
  }

  velto_testing::TempDir dir_;
  // The keyring daemon ends with its bus.
  std::optional<velto_testing::BusDaemon> bus_;
};

}  // namespace secret_test
