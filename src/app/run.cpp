#include "app/run.hpp"
#include "capture_layer/desktop.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "app/build_info.hpp"
#include "app/core_threads.hpp"
#include "app/crash_monitor.hpp"
#include "app/data_root.hpp"
#include "app/exit_signals.hpp"
#include "app/health_tick.hpp"
#include "app/loop_probe.hpp"
#include "app/page_scripts.hpp"
#include "app/relaunch.hpp"
#include "app/setup.hpp"
#include "app/shutdown.hpp"
#include "app/state.hpp"
#include "app/update.hpp"
#include "commands/account_link.hpp"
#include "commands/credentials.hpp"
#include "commands/diagnostics.hpp"
#include "commands/door.hpp"
#include "commands/footage.hpp"
#include "commands/journal.hpp"
#include "commands/positions.hpp"
#include "commands/recording.hpp"
#include "commands/settings.hpp"
#include "commands/sidecar.hpp"
#include "commands/sources.hpp"
#include "core/core_handle.hpp"
#include "qz_core/logging.hpp"
#include "qz_core/paths.hpp"
#include "qz_core/sidecar/endpoint.hpp"
#include "qz_core/store/settings.hpp"
#include "qz_recorder/pipeline/status.hpp"
#include "qz_report/crash/crash.hpp"
#include "qz_telemetry/telemetry.hpp"
#include "shell/app_context/app_context.hpp"
#include "shell/dialog/dialog.hpp"
#include "shell/icon/image.hpp"
#include "shell/page/assets.hpp"
#include "shell/page_host/page_host.hpp"
#include "shell/shell_commands/shell_commands.hpp"
#include "shell/single_instance/single_instance.hpp"
#include "shell/updater/update_install.hpp"
#include "shell/window/webview_window.hpp"
#include "tradovate/bridge.hpp"
#include "tradovate/lifecycle.hpp"
#include "velto_base/panic.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace app {
namespace fs = std::filesystem;
using velto_log::field;

namespace {
constexpr const char* kTarget = "app::startup";

// VELTO_TOKEN when set to valid UTF-8; anything else is no override.
std::optional<std::string> token_override() {
  const char* value = std::getenv("VELTO_TOKEN");
  if (value == nullptr || !velto_unicode::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Settings that cannot be read give no consent: the user may have turned telemetry off.
bool telemetry_consent(const core::CoreHandle& core) {
  if (!core.store) return false;
  auto settings = qz_core::store::load_settings(*core.store);
  return settings ? settings->telemetry_enabled : false;
}

qz_core::retention::LoopInputs retention_inputs(const core::CoreHandle& core) {
  return {
      .sessions_root = core.sessions_dir,
      .policy = core.policy_tx.subscribe(),
      .engine_mutex = &core.engine->mutex,
      .engine = &core.engine->engine,
      .clip_timing = core.clip_timing,
      .recorder = [core] { return core::recorder_sessions(core); },
      .pending_trades = [store = core.store] { return qz_core::store::pending_clip_trades(*store); },
      .period = qz_core::retention::kPeriod,
      .clock = nullptr,
  };
}

// The link and sign-in commands. Claimed tokens have no store yet: a claim fails until the
// credential store's "tradovate.oauth" entry is connected here.
std::shared_ptr<commands::AccountLinkContext> account_link_context(AppHandle& handle) {
  auto ctx = std::make_shared<commands::AccountLinkContext>();
  ctx->loopback_executor = handle.runtime->executor();
  ctx->tokens = tradovate::stored_tokens_sink();
  // Unlike AppHandle::emit, nothing of the payload is logged (it carries the sign-in's code),
  // and a view that fails does not keep the others from hearing it.
  ctx->loopback.emit = [&handle](std::string_view event, std::string_view payload) {
    for (const auto& window : handle.windows.all())
      if (auto* view = dynamic_cast<shell::window::WebViewWindow*>(window.get()))
        (void)view->webview().emit(event, payload);
    // A page served by the test bridge signs in through the same listener.
    handle.emit_to_bridge(event, payload);
  };
  return ctx;
}

void make_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
}

void on_run_event(AppHandle& handle, const RunFiles& files, const shell::app::RunEvent& event) {
  switch (event.kind) {
    case shell::app::RunEventKind::ExitRequested:
      handle.exit_taken.store(true);
      // After a session end recording is stopped and the run marked already; its clip jobs are
      // not waited for.
      if (handle.session_ended.load()) return;
      if (auto state = handle.managed.get<AppState>()) exit_sequence_once(handle, *state);
      return;
    case shell::app::RunEventKind::Exit:
      mark_clean_exit(files);
      return;
    default:
      return;
  }
}

namespace {
// Starts the installed version in this process; when that fails, answers the exit code.
int restart(const RunFiles& files, const std::vector<std::string>& args) {
  const auto st = relaunch(args);
  std::fprintf(stderr, "restart failed: %s\n", st.error().chain().c_str());
  update::record_failed_restart(files, st.error());
  return 1;
}

// The exit request is taken on the main loop. A main thread that never comes back to it (seen
// waiting for ever inside GDK on an X reply under Xvfb 21.1: the server had read the program's
// requests and left them undispatched, its client parked among those waiting for a server grab to
// end while no grab was held) must not keep the process alive: the orderly exit then runs here, and the
// process ends once recording is finalised, the clip jobs given their bound and the run marked clean. The
// journal commits every write, so nothing stored is lost without its close.
constexpr auto kExitTakeBound = std::chrono::seconds(10);

void end_if_loop_stuck(AppHandle& handle, const AppState& state, const RunFiles& files,
                       const std::function<void()>& before_end) {
  const auto deadline = std::chrono::steady_clock::now() + kExitTakeBound;
  while (!handle.exit_taken.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (handle.exit_taken.load()) return;
  VLOG_ERROR(kTarget, "the event loop did not take the exit request within {} s: ending without it",
             kExitTakeBound.count());
  if (!handle.session_ended.load()) exit_sequence_once(handle, state);
  mark_clean_exit(files);
  before_end();
  std::_Exit(0);
}

// Once the exit sequence has stored the run (recording finalised, clip jobs given their bound),
// the rest of the loop and the shell's teardown must not keep the process alive either: seen
// waiting for ever on an X reply there too. After the bound the run is marked clean and ends here
// as it would have: the restart when one was asked for, else the exit with the loop's code.
constexpr auto kTeardownBound = std::chrono::seconds(15);

void watch_teardown(AppHandle& handle, const RunFiles& files, int code, std::vector<std::string> args,
                    std::function<void()> before_end) {
  auto watch = velto_base::spawn_thread(
      {"exit-watch"}, [&handle, files, code, args = std::move(args), before_end = std::move(before_end)] {
        std::this_thread::sleep_for(kTeardownBound);
        std::unique_lock lock(handle.teardown_mutex);
        if (handle.teardown_done) return;
        VLOG_ERROR(kTarget, "the shell did not end within {} s of the exit sequence: ending without it",
                   kTeardownBound.count());
        mark_clean_exit(files);
        before_end();
        std::_Exit(handle.restart_requested ? restart(files, args) : code);
      });
  if (watch) watch->detach();
}
}  // namespace

int run(const std::vector<std::string>& args) {
  // The data folder holds the journal, the API token and the logs: the user's alone.
  make_private_folder(qz_core::paths::app_data_dir());
  auto log_guard = qz_core::logging::init("app");
  qz_core::logging::install_panic_hook("app");
  const std::string version(build_info::version());
  set_crash_version(version);
  // In front of the crash-log hook: a panic leaves its crash record, then its crashes.log block.
  qz_report::crash::install_panic_hook("app");
  // The recorder's mixdown reaches the clip jobs' slot when the core handle is made.

  // The handle outlives every service and thread that reaches it.
  static AppHandle handle;
  handle.window_state = std::make_unique<shell::window_state::WindowStateStore>(
      qz_core::paths::app_data_dir() / ".window-state.json");
  handle.handlers.windows = &handle.windows;
  handle.handlers.window_state = handle.window_state.get();
  handle.handlers.refresh_health = [] { tick_health(handle, health::Refresh{}); };

  // A second launch hands over to the running instance before it touches the run-state, the
  // journal or the footage. The lock is the data folder's: an instance that holds it but does not
  // answer still holds that folder, so this launch does not start a second one on it.
  auto instance = shell::single_instance::open_single_instance(
      {.folder = qz_core::paths::app_data_dir(), .args = args},
      [](shell::single_instance::SecondLaunch launch) {
        shell::handlers::on_second_instance(handle.handlers, launch);
      });
  if (!instance) {
    VLOG_ERROR(kTarget, "single instance: {}; not starting a second instance", instance.error().chain());
    std::fprintf(stderr, "velto: %s; not starting a second instance\n", instance.error().chain().c_str());
    return 1;
  }
  if (!(*instance)->is_primary()) {
    VLOG_INFO(kTarget, "single-instance: handed over to the running instance");
    return 0;
  }

  // Native faults are written up by a monitor process; without one the run goes on uncovered.
  std::optional<CrashMonitorChild> crash_monitor = spawn_crash_monitor();
  const bool crash_handler = crash_monitor && connect_crash_monitor(*crash_monitor);
  struct DetachCrashHandler {
    bool attached;
    ~DetachCrashHandler() {
      if (attached) detach_crash_handler();
    }
  } detach_at_return{crash_handler};

  const RunFiles files = run_files();
  PreviousRun previous = check_previous_run(files);
  write_run_state(files, version);
  VLOG_FIELDS(velto_log::Level::Info, kTarget,
              VLOG_FIELD_LIST(field("version", version), field("commit", build_info::version_string())),
              "Velto app starting");

  const fs::path data_root = resolve_data_root();
  make_private_folder(data_root);
  auto core = core::core_handle_new(data_root / "app.db", data_root,
                                    qz_core::sidecar::resolve_token(data_root, token_override()));
  if (!core) velto_base::panic("initialize Velto core: " + core.error().chain());
  qz_telemetry::init(version, build_info::version_string(), telemetry_consent(*core));
  auto pipeline = qz_recorder::pipeline::pipeline_event_channel();
  {
    std::lock_guard lock(core->recorder->mutex);
    core->recorder->recorder.config.status_sender = std::move(pipeline.first);
  }
  if (auto st = spawn_recovery_sweep(core::recovery_inputs(*core)); !st)
    velto_base::panic(st.error().chain());
  if (auto st = spawn_retention_thread(retention_inputs(*core)); !st) velto_base::panic(st.error().chain());

  auto state = std::make_shared<AppState>();
  state->core = *core;
  state->previous_run.fill(std::move(previous));
  handle.managed.manage(state);

  auto loop = shell::app::open_event_loop();
  if (!loop) velto_base::panic("failed to build the application: " + loop.error().chain());
  handle.loop = std::move(*loop);
  start_loop_probe();
  // A display that goes away (the X server ended) ends the session in order: the open segments
  // finished and indexed within the session-end bound, the run marked, then the process ends.
  shell::app::on_display_lost([state, files, &crash_monitor, &log_guard] {
    VLOG_ERROR(kTarget, "display: the X server is gone; stopping recording before the program ends");
    end_session_once(handle, *state, files);
    VLOG_ERROR(kTarget, "display: the X server is gone; recording stopped, ending with exit code 1");
    crash_monitor.reset();
    log_guard.reset();
  });
  handle.handlers.loop = handle.loop.get();
  auto runtime = shell::runtime::AsyncRuntime::start();
  if (!runtime) velto_base::panic("failed to build the application: " + runtime.error().chain());
  handle.runtime = std::move(*runtime);
  handle.recording_changed =
      tradovate::follow_recording(tradovate::runtime_config(*handle.runtime, data_root));

  if (auto shortcuts = shell::global_shortcut::open_desktop_global_shortcuts(
          capture_layer::desktop_session() == capture_layer::DesktopSession::Wayland)) {
    handle.shortcuts = std::move(*shortcuts);
  } else {
    VLOG_WARN(kTarget, "global shortcut: {}", shortcuts.error().chain());
  }
  if (auto opener = shell::opener::open_opener()) {
    handle.opener = std::move(*opener);
  } else {
    VLOG_WARN(kTarget, "opener: {}", opener.error().chain());
  }
  if (auto notifier = shell::notice::open_notifier()) {
    handle.notifier = std::move(*notifier);
  } else {
    VLOG_WARN(kTarget, "notices: {}", notifier.error().chain());
  }

  // The command door: every page call by its name, synchronous ones on the bridge's command
  // thread, the others on the async runtime's blocking pool.
  auto door = std::make_shared<commands::Door>(
      commands::runtime_hooks(*handle.runtime, [] { return handle.managed.get<AppState>() != nullptr; }));
  // Every command that shows a file or folder goes through the one file manager.
  const auto reveal = [](const fs::path& path) -> velto_base::Status {
    if (!handle.opener) return velto_base::fail("revealing files is not available");
    return handle.opener->reveal(path);
  };
  auto recording = std::make_shared<commands::RecordingContext>(recording_context(handle, *state));
  // The hotkey drops its marker through the same body as the page's command.
  handle.handlers.drop_marker = [recording] { (void)commands::drop_marker(*recording); };
  commands::bind_recording_commands(*door, recording, recording_services(handle));
  auto journal = std::make_shared<commands::JournalContext>();
  journal->store = state->core.store;
  journal->data_root = state->core.data_root;
  journal->sessions_dir = state->core.sessions_dir;
  journal->clips_dir = state->core.clips_dir;
  journal->reveal = reveal;
  commands::bind_journal_commands(*door, journal);
  commands::bind_sidecar_commands(
      *door, commands::app_sidecar_context(state->core.data_root, state->core.store, reveal));
  commands::bind_source_commands(*door, recording);
  commands::bind_position_commands(*door, std::make_shared<commands::PositionsContext>(
                                              state->core.engine, state->core.store, recording->events));
  auto settings_ctx = std::make_shared<commands::SettingsContext>();
  settings_ctx->store = state->core.store;
  settings_ctx->clip_timing = state->core.clip_timing;
  settings_ctx->policy_tx = state->core.policy_tx;
  settings_ctx->events = recording->events;
  settings_ctx->set_consent = [](bool enabled) { qz_telemetry::set_consent(enabled); };
  settings_ctx->register_marker_hotkey = [](const std::string& accelerator) {
    return bind_marker_hotkey(handle, accelerator);
  };
  settings_ctx->unregister_hotkey = [](const std::string& accelerator) -> velto_base::Status {
    if (!handle.shortcuts) return velto_base::fail("the shortcut service is not available");
    return handle.shortcuts->unregister(accelerator);
  };
  commands::bind_settings_commands(*door, settings_ctx);
  commands::bind_footage_commands(*door, std::make_shared<commands::FootageContext>(
                                             commands::FootageContext{state->core, recording->events}));
  // The crash prompt and the crash report read the previous run's facts from the state's slot.
  auto diagnostics = std::make_shared<commands::DiagnosticsContext>();
  diagnostics->previous_run =
      std::shared_ptr<qz_report::prompt::PreviousRunSlot>(state, &state->previous_run);
  diagnostics->store = state->core.store;
  diagnostics->recording_active = [state] { return state->recording_active(); };
  diagnostics->reveal = reveal;
  commands::bind_diagnostics_commands(*door, diagnostics);
  commands::bind_credential_commands(*door, handle.runtime->blocking_pool());
  commands::bind_update_commands(*door, update::update_context(handle, state, files, version));
  commands::bind_account_link_commands(*door, account_link_context(handle));

  auto context = shell::app_context::build(shell::page::embedded_assets());
  if (!context) velto_base::panic("failed to build the application: " + context.error().chain());
  auto services = std::make_shared<shell::shell_commands::ServiceSet>();
  if (auto opener = shell::opener::open_opener()) services->set_opener(std::move(*opener));
  auto update_settings = shell::updater::configured_settings(version, files.data_dir);
  // Which host and key this build takes updates from: a support question the log answers.
  const auto update_key = shell::updater::public_key_id(update_settings.pubkey);
  VLOG_INFO(kTarget, "updates: {} signed by key {}", update_settings.endpoint,
            update_key ? *update_key : "(unreadable: " + update_key.error().message() + ")");
  services->set_updates(shell::updater::open_update_check(std::move(update_settings)));
  shell::page_host::PageHostConfig host_config;
  host_config.data_dir = qz_core::paths::app_data_dir();
  host_config.media_scope = handle.media_scope;
  host_config.core = [door](shell::bridge::Invocation& call) {
    VLOG_DEBUG("app::commands", "command: {}", call.command);
    return door->invoke(call);
  };
  host_config.services = services;
  host_config.assets = context->page_assets;
  host_config.devtools = context->devtools;
  auto host = shell::page_host::PageHost::start(std::move(host_config));
  if (!host) velto_base::panic("failed to build the application: " + host.error().chain());
  commands::bind_identify_commands(*door, std::make_shared<commands::OverlayHost>(commands::OverlayHost{
                                              recording, &handle.windows, (*host)->webview_config()}));
  handle.set_page_host(host->get());

  shell::window::WindowConfig window_config =
      shell::app_context::window_config(context->windows.front(), *context);
  window_config.icon = &shell::icon::default_window_icon();
  shell::webview::WebViewConfig view_config = (*host)->webview_config();
  view_config.init_script += page_init_script();
  // Shown only once the saved placement is applied: a shown window takes a move and a resize
  // later, after the fit into the monitors has read its first geometry and overridden them.
  const bool shown = window_config.visible;
  window_config.visible = false;
  auto window = shell::window::open_webview_window(window_config, std::move(view_config));
  if (!window) velto_base::panic("failed to build the application: " + window.error().chain());
  std::shared_ptr<shell::window::WebViewWindow> main = *window;
  // The page's open and save dialogs (the CSV export, the folder choices) are modal to it.
  if (auto dialogs = shell::dialog::open_file_dialogs(main)) {
    services->set_dialogs(std::move(*dialogs));
  } else {
    VLOG_WARN(kTarget, "file dialogs: {}", dialogs.error().chain());
  }
  main->webview().set_load_handler(
      [](const std::string& uri) { VLOG_INFO(kTarget, "page: loaded {}", uri); });
  start_page_scripts(main);
  (void)handle.window_state->restore(*main, kWindowStateFlags);
  if (shown) (void)main->show();
  handle.windows.add(main);
  main->set_event_handler([](shell::window::Window& w, shell::window::WindowEvent& e) {
    shell::handlers::on_window_event(handle.handlers, w, e);
  });

  // Interrupt asks for the orderly exit; terminate and hang-up (the session ending) stop
  // recording within the session-end bound and mark the run clean first.
  const auto on_signal = [state, files, &crash_monitor, &log_guard](int signal) {
    if (signal != SIGINT) end_session_once(handle, *state, files);
    handle.loop->request_exit(0);
    end_if_loop_stuck(handle, *state, files, [&] {
      crash_monitor.reset();
      log_guard.reset();
    });
  };
  if (auto st = install_exit_signals(on_signal); !st) {
    VLOG_WARN(kTarget, "exit signals: {}", st.error().chain());
  }

  SetupInputs setup_inputs;
  setup_inputs.data_root = data_root;
  setup_inputs.pipeline_events = std::move(pipeline.second);
  setup_inputs.run_files = files;
  const int code =
      handle.loop->run([&] { return setup(handle, std::move(setup_inputs)); },
                       [&](const shell::app::RunEvent& e) {
                         on_run_event(handle, files, e);
                         if (e.kind == shell::app::RunEventKind::ExitRequested)
                           watch_teardown(handle, files, e.exit_code, args, [&] { log_guard.reset(); });
                         if (e.kind == shell::app::RunEventKind::Exit) crash_monitor.reset();
                       });

  if (handle.shortcuts) (void)handle.shortcuts->unregister_all();
  handle.set_tray(nullptr);
  handle.windows.remove(shell::handlers::kMainWindow);
  // Overlays still up when the loop ended go with it, not at exit after GTK.
  for (const auto& w : handle.windows.all())
    handle.windows.remove(w->label());
  main.reset();
  // The telemetry tasks would keep the runtime's workers busy for ever.
  handle.background.stop(kWatchdogStopBound);
  oauth_loopback::close_all();
  tradovate::on_recording_changed(false);  // a running connector would keep the runtime busy too
  handle.runtime->stop();
  handle.set_page_host(nullptr);
  host->reset();
  {
    std::lock_guard lock(handle.teardown_mutex);
    handle.teardown_done = true;
  }
  if (handle.restart_requested) {
    VLOG_INFO(kTarget, "restarting");
    // The new start must find neither this instance's lock held nor its log lines queued.
    if (instance) (*instance).reset();
    log_guard.reset();
    return restart(files, args);
  }
  return code;
}

}  // namespace app
