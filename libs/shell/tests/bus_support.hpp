#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gui_support.hpp"
#include "velto_testing/bus_daemon.hpp"

namespace shell_test {

using velto_testing::PrivateBus;

// The folder of the tests (beside their data).
inline std::string tests_dir() {
  return std::filesystem::path(VELTO_TEST_DATA_DIR).parent_path().string();
}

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

// The D-Bus name and object path of a tray item as the tray host saw it register.
struct TrayItem {
  std::string service;
  std::string path;
};

// A desktop of the test's own: a private session bus (see PrivateBus) with a tray host on it, the
// fake StatusNotifierWatcher, which writes the items that register to `items` and makes
// `items`.ready once it owns its name.
class TrayDesktop {
 public:
  explicit TrayDesktop(std::filesystem::path items)
      : items_(std::move(items)),
        watcher_({"/usr/bin/python3", tests_dir() + "/support/fake_sni_watcher.py", items_.string()}),
        ready_(pump_until([&] { return std::filesystem::exists(items_.string() + ".ready"); })) {}
  // False when the tray host did not come up in time.
  bool ready() const { return ready_; }

  // The first item that registered, once one has; none when none came within `limit`.
  std::optional<TrayItem> item(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::error_code ec;
    if (!pump_until([&] { return std::filesystem::file_size(items_, ec) > 0 && !ec; }, limit))
      return std::nullopt;
    TrayItem item;
    std::ifstream(items_) >> item.service >> item.path;
    return item;
  }

 private:
  PrivateBus bus_;
  std::filesystem::path items_;
  Background watcher_;
  bool ready_;
};

// Runs a command to its end while the main context keeps turning (so this process can answer
// what the command asks of it); its standard output, or nothing when it failed or outlasted
// `limit`.
inline std::optional<std::string> run_pumping(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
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
  pump_until([&] { return outcome.done; }, limit);
  g_object_unref(proc);
  if (!outcome.ok) return std::nullopt;
  return outcome.out;
}

// A shell command's standard output as run_pumping gives it, or "failed".
inline std::string sh(const std::string& command,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto out = run_pumping({"sh", "-c", command}, limit);
  return out ? *out : "failed";
}

}  // namespace shell_test
