#include "app/update.hpp"

#include <future>

#include "app/run.hpp"
#include "app/setup.hpp"
#include "app/shutdown.hpp"
#include "qz_report/crash/crash.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"

namespace app::update {
namespace {
constexpr const char* kTarget = "app::update";
constexpr auto kGeometrySaveBound = std::chrono::seconds(5);
}  // namespace

void restart_for_update(AppHandle& handle, const AppState& state, const RunFiles& files) {
  // The restart's exit request finds it run: the clip jobs are not waited for twice.
  exit_sequence_once(handle, state);
  mark_clean_exit(files);
  // The windows belong to the main thread: the geometry is read there.
  auto saved = std::make_shared<std::promise<velto_base::Status>>();
  auto result = saved->get_future();
  handle.loop->post([&handle, saved] {
    saved->set_value(handle.window_state ? handle.window_state->save(handle.windows.all(), kWindowStateFlags)
                                         : velto_base::Status{});
  });
  if (result.wait_for(kGeometrySaveBound) != std::future_status::ready) {
    VLOG_WARN(kTarget, "window-state: failed to save geometry before update restart: {}",
              "no answer from the window");
  } else if (auto st = result.get(); !st) {
    VLOG_WARN(kTarget, "window-state: failed to save geometry before update restart: {}",
              st.error().message());
  }
}

void record_failed_restart(const RunFiles& files, const velto_base::Error& error) {
  qz_report::crash::CrashMeta meta;
  meta.kind = qz_report::crash::CrashKind::Panic;
  meta.ts = qz_report::crash::now_ts();
  meta.component = "app";
  meta.version = crash_version();
  meta.message = "the update was installed, but the program could not start again: " + error.chain();
  (void)qz_report::crash::write_crash_meta_in(files.crashes(), meta);
}

std::shared_ptr<commands::UpdateContext> update_context(AppHandle& handle, std::shared_ptr<AppState> state,
                                                        const RunFiles& files, std::string version) {
  auto ctx = std::make_shared<commands::UpdateContext>();
  ctx->make_updater = [version, data_dir = files.data_dir](std::function<void()> before_exit) {
    return shell::updater::Updater::make(shell::updater::configured_settings(version, data_dir),
                                         std::move(before_exit));
  };
  ctx->before_exit = [&handle, state, files] { restart_for_update(handle, *state, files); };
  ctx->events = [&handle](std::string_view event, const velto_json::Value& payload) {
    return handle.emit(event, velto_json::to_string(payload));
  };
  // The shell's own clean-up runs when the loop has ended, before the new version starts.
  ctx->restart = [&handle] {
    handle.restart_requested = true;
    handle.loop->request_exit(0);
  };
  return ctx;
}

}  // namespace app::update
