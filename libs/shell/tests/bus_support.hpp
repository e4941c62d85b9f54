#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui_support.hpp"

namespace shell_test {

// A session bus of the test's own (dbus-daemon --session), set as the process's session bus.
// It must be made before anything in the process has connected to a session bus.
class PrivateBus {
 public:
  PrivateBus() {
    FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
    if (p == nullptr) throw std::runtime_error("dbus-daemon did not start");
    char line[512];
    if (::fgets(line, sizeof line, p) != nullptr) address_ = trim(line);
    if (::fgets(line, sizeof line, p) != nullptr) pid_ = std::stoi(trim(line));
    ::pclose(p);
    if (address_.empty() || pid_ <= 0) throw std::runtime_error("dbus-daemon gave no address");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
      s.pop_back();
    return s;
  }
  std::string address_;
  int pid_ = 0;
};

// A helper process that runs beside the test and is ended with it.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv) {
    std::vector<const char*> args;
    for (const auto& a : argv)
      args.push_back(a.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    proc_ = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_NONE, &error);
    if (proc_ == nullptr) {
      std::string text = error->message;
      g_error_free(error);
      throw std::runtime_error(text);
    }
  }
  ~Background() {
    g_subprocess_send_signal(proc_, SIGTERM);
    g_subprocess_wait(proc_, nullptr, nullptr);
    g_object_unref(proc_);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  GSubprocess* proc_ = nullptr;
};

// Runs a command to its end while the main context keeps turning (so this process can answer
// what the command asks of it); its standard output, or nothing when it failed.
inline std::optional<std::string> run_pumping(const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  for (const auto& a : argv)
    args.push_back(a.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* proc = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (proc == nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  struct Outcome {
    bool done = false;
    bool ok = false;
    std::string out;
  } outcome;
  g_subprocess_communicate_utf8_async(
      proc, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        char* out = nullptr;
        o->ok = g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr, nullptr) &&
                g_subprocess_get_successful(G_SUBPROCESS(source));
        if (out != nullptr) o->out = out;
        g_free(out);
        o->done = true;
      },
      &outcome);
  pump_until([&] { return outcome.done; }, std::chrono::seconds(20));
  g_object_unref(proc);
  if (!outcome.ok) return std::nullopt;
  return outcome.out;
}

// The folder of the tests (beside their data).
inline std::string tests_dir() {
  return std::filesystem::path(VELTO_TEST_DATA_DIR).parent_path().string();
}

}  // namespace shell_test
