#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/background.hpp"
#include "qz_recorder/pipeline/status.hpp"
#include "shell/app/event_loop.hpp"
#include "shell/asset_protocol/asset_protocol.hpp"
#include "shell/global_shortcut/global_shortcut.hpp"
#include "shell/handlers/handlers.hpp"
#include "shell/notice/notice.hpp"
#include "shell/opener/opener.hpp"
#include "shell/page_host/page_host.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/state/state.hpp"
#include "shell/tray/tray.hpp"
#include "shell/window/window.hpp"
#include "shell/window_state/window_state.hpp"
#include "velto_base/error.hpp"

namespace app {

// The application handle: the desktop shell's services as start-up registered them. Handlers,
// commands and background activities reach the shell and the managed state through it. Built
// on the main thread before the loop runs; afterwards its members are only read.
struct AppHandle {
  std::unique_ptr<shell::app::EventLoop> loop;
  std::unique_ptr<shell::runtime::AsyncRuntime> runtime;
  shell::state::StateStore managed;
  shell::window::Registry windows;
  std::unique_ptr<shell::window_state::WindowStateStore> window_state;
  std::unique_ptr<shell::global_shortcut::GlobalShortcuts> shortcuts;
  std::unique_ptr<shell::opener::Opener> opener;
  std::unique_ptr<shell::notice::Notifier> notifier;
  std::shared_ptr<shell::asset_protocol::Scope> media_scope =
      std::make_shared<shell::asset_protocol::Scope>();
  shell::handlers::Context handlers;
  // Called by the health tick in its own thread whenever the recording flag changes (the
  // Tradovate connector follows recording through it). Set before the loop runs.
  std::function<void(bool recording)> recording_changed;
  // Set once the session's end has stopped recording and marked the run.
  std::atomic<bool> session_ended{false};
  // Set when the orderly exit sequence has begun; it runs once.
  std::atomic<bool> exit_sequence_run{false};
  // Set by the restart command: once the loop has ended, start-up starts the program again.
  std::atomic<bool> restart_requested{false};
  // Set on the main thread once the loop has taken an exit request.
  std::atomic<bool> exit_taken{false};
  // Held by whichever ends the run: the main thread once the shell is torn down, or the exit
  // watch when that teardown never ends.
  std::mutex teardown_mutex;
  bool teardown_done = false;

 private:
  std::mutex tray_mutex_;
  std::shared_ptr<shell::tray::Tray> tray_;
  std::mutex host_mutex_;
  shell::page_host::PageHost* page_host_ = nullptr;

 public:
  // Last, so it is destroyed first: its activities end before the services they reach go.
  Background background;

  // Sends an event to the page of every web view (any thread). A view that is gone misses it.
  velto_base::Status emit(std::string_view event, std::string_view payload_json);

  // The tray icon "main" (none before the setup made it and after the exit dropped it); any
  // thread.
  std::shared_ptr<shell::tray::Tray> tray();
  void set_tray(std::shared_ptr<shell::tray::Tray> tray);
  // The page host whose test bridge (test builds) hears the events too; none once it is gone.
  void set_page_host(shell::page_host::PageHost* host);
  // Hands an event to the test bridge's page only (test builds; nothing without a host).
  void emit_to_bridge(std::string_view event, std::string_view payload_json);
};

}  // namespace app
