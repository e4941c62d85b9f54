#include "commands/settings.hpp"

#include <optional>

#include "qz_core/settings/settings.hpp"
#include "qz_core/store/settings.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"

namespace app::commands {

namespace {

constexpr std::string_view kLogTarget = "commands";

namespace store = qz_core::store;
using qz_core::settings::Settings;

Answer done(const velto_base::Status& s) {
  return s ? Answer::null() : Answer::from(s.error());
}

velto_base::Status register_hotkey(const SettingsContext& ctx, const std::string& accelerator) {
  if (!ctx.register_marker_hotkey) return velto_base::fail("the shortcut service is not available");
  return ctx.register_marker_hotkey(accelerator);
}

// The new combination is registered before the old one is let go, so a refused one leaves the
// marker hotkey working as it was, and stored as it was.
void apply_hotkey(const SettingsContext& ctx, const std::optional<Settings>& previous,
                  const std::string& next) {
  if (previous && previous->tag_hotkey == next) return;
  if (next.empty()) {
    if (previous && ctx.unregister_hotkey) (void)ctx.unregister_hotkey(previous->tag_hotkey);
    return;
  }
  if (auto st = register_hotkey(ctx, next); !st) {
    VLOG_WARN(kLogTarget, "set_settings: hotkey {} failed to register; keeping previous: {}", next,
              st.error().chain());
    const std::string kept = previous ? previous->tag_hotkey : std::string();
    // The stored combination is the one in force, so a resume after the settings form lets the
    // hotkey go registers what works instead of the refused one.
    if (auto restored = store::replace_refused_hotkey(*ctx.store, next, kept); !restored)
      VLOG_WARN(kLogTarget, "set_settings: could not store the kept hotkey {}: {}", kept,
                restored.error().chain());
    if (ctx.events)
      (void)ctx.events(kHotkeyRejected, velto_json::Value::object({{"attempted", next}, {"kept", kept}}));
    return;
  }
  if (previous && !previous->tag_hotkey.empty() && ctx.unregister_hotkey)
    (void)ctx.unregister_hotkey(previous->tag_hotkey);
}

Answer set_settings(const SettingsContext& ctx, const Settings& next) {
  std::optional<Settings> previous;
  if (auto stored = store::load_settings(*ctx.store)) previous = std::move(*stored);
  if (auto st = store::save_settings(*ctx.store, next); !st) return Answer::from(st.error());

  if ((!previous || previous->telemetry_enabled != next.telemetry_enabled) && ctx.set_consent)
    ctx.set_consent(next.telemetry_enabled);

  std::lock_guard lock(ctx.apply_mutex);
  if (ctx.clip_timing) ctx.clip_timing->set(qz_core::clip::ClipTiming::from_settings(next));
  auto policy_tx = ctx.policy_tx;
  if (auto st = policy_tx.send(qz_core::settings::retention_policy(next)); !st)
    VLOG_WARN(kLogTarget, "set_settings: policy_tx send failed (scheduler down?): {}", st.error().chain());
  apply_hotkey(ctx, previous, next.tag_hotkey);
  return Answer::null();
}

}  // namespace

void bind_settings_commands(Door& door, std::shared_ptr<const SettingsContext> ctx) {
  door.bind("get_settings", [ctx](const Call&) {
    auto settings = store::load_settings(*ctx->store);
    if (!settings) return Answer::from(settings.error());
    return Answer::json(qz_core::settings::to_json(*settings));
  });
  door.bind("set_settings",
            [ctx](const Call& c) { return set_settings(*ctx, c.args.get<Settings>("settings")); });
  door.bind("ack_whats_new", [ctx](const Call& c) {
    return done(store::set_last_whats_new(*ctx->store, c.args.get<std::string>("version")));
  });
}

}  // namespace app::commands
