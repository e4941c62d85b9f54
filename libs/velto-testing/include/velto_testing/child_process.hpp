#pragma once

// Test helpers for programs a test starts: spawning with pipes, reading answer lines with a
// time-out, and stopping them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velto_testing {

namespace detail {

// Starts `argv`. With `to_child`/`from_child` its standard input and output are pipes, else
// /dev/null; with `fd3_from_child` its fd 3 is a pipe too.
inline pid_t spawn(const std::vector<std::string>& argv, int* to_child, int* from_child,
                   int* fd3_from_child) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, three[2] = {-1, -1};
  const bool piped = to_child != nullptr && from_child != nullptr;
  if (piped && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe failed");
  if (fd3_from_child != nullptr && ::pipe2(three, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (piped) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (fd3_from_child != nullptr) posix_spawn_file_actions_adddup2(&actions, three[1], 3);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : {in[0], out[1], three[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  if (piped) {
    *to_child = in[1];
    *from_child = out[0];
  }
  if (fd3_from_child != nullptr) *fd3_from_child = three[0];
  return pid;
}

// One line from `fd`, waiting up to `timeout`; nullopt on time-out or end of file.
inline std::optional<std::string> read_line(int fd, std::string& pending, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto eol = pending.find('\n'); eol != std::string::npos) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

inline void stop_process(pid_t pid, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace detail

// A program the test talks to over its standard input and output (its standard error is the
// test's). Killed when dropped, if still running.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    pid_ = detail::spawn(argv, &to_, &from_, nullptr);
  }
  ~ChildProcess() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(from_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line it writes; nullopt on time-out or when it closed its output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    return detail::read_line(from_, pending_, timeout);
  }
  bool write_line(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Closes its standard input (the usual "stop" for a program that reads commands).
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  // Sends `signal` and waits for the end; the wait status.
  int kill_and_wait(int signal) {
    ::kill(pid_, signal);
    return wait();
  }
  // Waits for the end; the wait status (-1 when it was already reaped), and with `usage` the
  // resources it used.
  int wait(rusage* usage = nullptr) {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::wait4(pid_, &status, 0, usage);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

}  // namespace velto_testing
