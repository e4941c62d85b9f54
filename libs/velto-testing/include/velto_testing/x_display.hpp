#pragma once

// Test helpers for code that talks to an X server: a check for a display, a private Xvfb for tests
// that change the server (its monitors, its root properties), and a driver for the test X client
// (libs/capture-layer/tests/tools/x_test_client.cpp, whose head lists its commands).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "velto_testing/child_process.hpp"
#include "velto_testing/temp_dir.hpp"

namespace velto_testing {

inline bool have_display() {
  const char* d = ::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

// Skips the test when there is no X server to talk to.
#define VELTO_REQUIRE_DISPLAY()                                                                           \
  do {                                                                                                    \
    if (!::velto_testing::have_display())                                                                 \
      GTEST_SKIP() << "DISPLAY is unset: run the tests under scripts/with-test-services for an X server"; \
  } while (0)

// An Xvfb of its own for one test, with DISPLAY pointing at it while the object lives.
class PrivateXServer {
 public:
  explicit PrivateXServer(const std::string& screen = "1920x1080x24") {
    int displayfd = -1;
    pid_ = detail::spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-noreset", "-nolisten", "tcp"},
                         nullptr, nullptr, &displayfd);
    std::string pending;
    auto number = detail::read_line(displayfd, pending, std::chrono::seconds(15));
    ::close(displayfd);
    if (!number || number->empty()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + *number;
    env_.emplace("DISPLAY", display_);
  }
  ~PrivateXServer() {
    env_.reset();
    ::kill(pid_, SIGTERM);
    detail::stop_process(pid_, std::chrono::seconds(5));
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  // Splits a 3840x1080 screen into two 1920x1080 RandR monitors side by side (xrandr
  // --setmonitor, as scripts/with-test-services does); true when both were set.
  bool split_into_two_monitors(const std::string& left = "LEFT", const std::string& right = "RIGHT") const {
    return run("xrandr --setmonitor " + left + " 1920/508x1080/286+0+0 screen") &&
           run("xrandr --setmonitor " + right + " 1920/508x1080/286+1920+0 none");
  }
  // Runs a shell command against this server (xrandr, xprop); true when it exits with 0.
  bool run(const std::string& command) const {
    return std::system(("DISPLAY=" + display_ + " " + command + " >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::optional<ScopedEnv> env_;
};

// The test X client, driven one command at a time. Throws when it does not answer.
class XTestClient {
 public:
  explicit XTestClient(const std::string& binary) {
    pid_ = detail::spawn({binary}, &to_, &from_, nullptr);
    command("sync");
  }
  ~XTestClient() {
    std::string line = "quit\n";
    (void)::write(to_, line.data(), line.size());
    ::close(to_);
    detail::stop_process(pid_, std::chrono::seconds(5));
    ::close(from_);
  }
  XTestClient(const XTestClient&) = delete;
  XTestClient& operator=(const XTestClient&) = delete;

  pid_t pid() const { return pid_; }

  // Sends one command and returns its answer line ("ok ..." or "error ...").
  std::string command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("test X client gone");
    auto answer = detail::read_line(from_, pending_, std::chrono::seconds(20));
    if (!answer) throw std::runtime_error("test X client did not answer: " + line);
    return *answer;
  }

  // "open ..." and the XID it answers with.
  std::int64_t open(const std::string& args) {
    const std::string answer = command("open " + args);
    if (answer.rfind("ok ", 0) != 0) throw std::runtime_error("open " + args + ": " + answer);
    return std::stoll(answer.substr(3));
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

}  // namespace velto_testing
