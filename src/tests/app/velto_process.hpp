#pragma once

// The real program started by a test, as a user would start it.
#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gui_support.hpp"
#include "velto_testing/temp_dir.hpp"

namespace app_test {

// velto with LOCALAPPDATA pointing at a test folder.
class VeltoProcess {
 public:
  explicit VeltoProcess(const std::filesystem::path& local_app_data,
                        const std::vector<std::pair<std::string, std::string>>& env = {},
                        const std::string& program = VELTO_APP) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_SILENCE);
    g_subprocess_launcher_setenv(launcher, "LOCALAPPDATA", local_app_data.c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "GDK_BACKEND", "x11", TRUE);
    for (const auto& [name, value] : env)
      g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    GError* error = nullptr;
    const char* argv[] = {program.c_str(), nullptr};
    proc_ = g_subprocess_launcher_spawnv(launcher, argv, &error);
    g_object_unref(launcher);
    if (proc_ == nullptr) throw std::runtime_error(error->message);
  }
  ~VeltoProcess() {
    if (!exited_) g_subprocess_force_exit(proc_);
    g_subprocess_wait(proc_, nullptr, nullptr);
    g_object_unref(proc_);
  }
  void send_signal(int signal) { g_subprocess_send_signal(proc_, signal); }
  // The process id, while it has not exited.
  std::string pid() const {
    const char* id = g_subprocess_get_identifier(proc_);
    return id != nullptr ? id : "";
  }
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto* done = new std::shared_ptr<bool>(std::make_shared<bool>(false));
    const auto flag = *done;
    g_subprocess_wait_async(
        proc_, nullptr,
        [](GObject*, GAsyncResult*, gpointer d) {
          std::unique_ptr<std::shared_ptr<bool>> f(static_cast<std::shared_ptr<bool>*>(d));
          **f = true;
        },
        done);
    if (!shell_test::pump_until([&] { return *flag; }, timeout)) return std::nullopt;
    exited_ = true;
    return g_subprocess_get_if_exited(proc_) ? std::optional(g_subprocess_get_exit_status(proc_)) : -1;
  }

 private:
  GSubprocess* proc_ = nullptr;
  bool exited_ = false;
};

// Every daily log file of the program, one after another.
inline std::string logs(const std::filesystem::path& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    all += velto_testing::read_file(e.path());
  return all;
}

}  // namespace app_test
