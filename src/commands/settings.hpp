#pragma once

// The settings view's commands: read and save the whole document, with what a save changes in
// the running program (telemetry consent, clip timing, retention limits, the marker hotkey), and
// the two first-run marks.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "commands/door.hpp"
#include "qz_core/clip/timing.hpp"
#include "qz_core/retention/policy_channel.hpp"
#include "qz_core/store/store.hpp"
#include "rehook/events.hpp"
#include "velto_base/error.hpp"

namespace app::commands {

inline constexpr std::string_view kHotkeyRejected = "settings://hotkey-rejected";

struct SettingsContext {
  std::shared_ptr<qz_core::store::Store> store;
  std::shared_ptr<qz_core::clip::SharedClipTiming> clip_timing;
  qz_core::retention::PolicySender policy_tx{qz_core::settings::RetentionPolicy{}};
  // Empty members do nothing (consent) or fail (the shortcut service).
  std::function<void(bool enabled)> set_consent;
  // Registers the combination with the marker hotkey's handler.
  std::function<velto_base::Status(const std::string& accelerator)> register_marker_hotkey;
  std::function<velto_base::Status(const std::string& accelerator)> unregister_hotkey;
  rehook::EventSink events;
  // Saves take effect one at a time from the clip timing on.
  mutable std::mutex apply_mutex;
};

// Binds get_settings, set_settings and ack_whats_new.
void bind_settings_commands(Door& door, std::shared_ptr<const SettingsContext> ctx);

}  // namespace app::commands
