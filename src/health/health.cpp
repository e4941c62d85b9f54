#include "health/health.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "velto_log/log.hpp"

namespace app::health {
namespace {
constexpr const char* kLogTarget = "app_lib::health";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

Notice lost_notice() {
  return {"Velto stopped recording", "Recording stopped unexpectedly. Restart it from the Record tab."};
}

Notice trade_notice() {
  return {"Trade not captured", "A trade just closed with no recording running — footage was not captured."};
}

Notice disk_notice(std::uint64_t free_bytes) {
  return {"Recording disk is low",
          fmt::format(
              "{} MB free on the recording disk. Velto prunes old footage automatically, but check space.",
              free_bytes / 1'048'576)};
}

// More than the gap since the last notice; a time before the mark counts as no time.
bool trade_notice_due(const HealthState& state, MonoInstant at) {
  if (!state.last_trade_notice) return true;
  if (at <= *state.last_trade_notice) return false;
  return at - *state.last_trade_notice > kTradeNoticeGap;
}
}  // namespace

Status status_of(const HealthState& state) {
  if (state.alert) return {fmt::format("Velto — ALERT: {}", *state.alert), TrayMark::Alert};
  if (state.recording)
    return {fmt::format("Velto — Recording · {} source{}", state.sources, state.sources == 1 ? "" : "s"),
            TrayMark::Recording};
  return {"Velto — Idle", TrayMark::Plain};
}

std::vector<HealthAction> compose(HealthState& state, const HealthEvent& event) {
  std::vector<HealthAction> actions;
  std::visit(Overloaded{
                 [&](const RecordingStarted& e) {
                   state.recording = true;
                   state.lost_notified = false;
                   state.sources = e.sources;
                   state.alert.reset();
                 },
                 [&](const RecordingStopped&) {
                   state.recording = false;
                   state.sources = 0;
                 },
                 [&](const RecordingLost&) {
                   state.recording = false;
                   state.sources = 0;
                   state.alert = kAlertLost;
                   if (!state.lost_notified) {
                     state.lost_notified = true;
                     actions.emplace_back(lost_notice());
                   }
                 },
                 [&](const TradeWithoutFootage& e) {
                   state.alert = kAlertNoFootage;
                   if (trade_notice_due(state, e.at)) {
                     state.last_trade_notice = e.at;
                     actions.emplace_back(trade_notice());
                   }
                 },
                 [&](const DiskLow& e) {
                   state.alert = kAlertDiskLow;
                   if (!state.disk_notified) {
                     state.disk_notified = true;
                     actions.emplace_back(disk_notice(e.free_bytes));
                   }
                 },
                 [&](const Refresh&) { state.alert.reset(); },
             },
             event);
  actions.emplace_back(status_of(state));
  return actions;
}

std::vector<std::uint8_t> paint_dot(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                    std::uint32_t height, const Rgba& colour) {
  std::vector<std::uint8_t> out(rgba.begin(), rgba.end());
  // The disc assumes the whole buffer; a short one is left as it is rather than half painted.
  if (out.size() < static_cast<std::size_t>(width) * height * 4) return out;
  const std::int64_t r = std::min(width, height) / 4;
  const std::int64_t cx = static_cast<std::int64_t>(width) - 1 - r;
  const std::int64_t cy = static_cast<std::int64_t>(height) - 1 - r;
  for (std::int64_t y = std::max<std::int64_t>(0, cy - r); y <= cy + r && y < height; ++y) {
    for (std::int64_t x = std::max<std::int64_t>(0, cx - r); x <= cx + r && x < width; ++x) {
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > r * r) continue;
      std::copy(colour.begin(), colour.end(), out.begin() + (y * width + x) * 4);
    }
  }
  return out;
}

shell::icon::Image marked_icon(const shell::icon::Image& icon, TrayMark mark) {
  if (mark == TrayMark::Plain) return icon;
  return {icon.width, icon.height,
          paint_dot(icon.rgba, icon.width, icon.height, mark == TrayMark::Recording ? kRed : kAmber)};
}

void tick(const TickPort& port, const HealthEvent& event) {
  if (port.health == nullptr) return;
  std::vector<HealthAction> actions;
  bool was_recording = false;
  bool recording = false;
  {
    std::lock_guard lock(port.health->mutex);
    was_recording = port.health->state.recording;
    actions = compose(port.health->state, event);
    recording = port.health->state.recording;
  }
  if (recording != was_recording && port.recording_changed) port.recording_changed(recording);
  for (const auto& action : actions) {
    if (const auto* notice = std::get_if<Notice>(&action)) {
      if (port.notify) port.notify(notice->title, notice->body);
      continue;
    }
    const auto& status = std::get<Status>(action);
    auto tray = port.tray ? port.tray() : nullptr;
    if (!tray) continue;
    (void)tray->set_icon(port.icon != nullptr ? marked_icon(*port.icon, status.mark) : shell::icon::Image{});
    (void)tray->set_tooltip(status.text);
  }
}

bool on_clip_status(const std::expected<qz_core::notify::ClipStatusEvent, velto_base::RecvError>& got,
                    const std::function<void(const HealthEvent&)>& tick, MonoInstant now) {
  if (got) {
    if (got->status == "no_footage" && tick) tick(TradeWithoutFootage{now});
    return true;
  }
  switch (got.error().kind) {
    case velto_base::RecvError::Kind::Lagged:
      VLOG_FIELDS(velto_log::Level::Warn, kLogTarget,
                  VLOG_FIELD_LIST(velto_log::field("skipped", got.error().skipped)),
                  "health: clip-status subscriber lagged");
      return true;
    case velto_base::RecvError::Kind::Empty:
      return true;
    case velto_base::RecvError::Kind::Closed:
      return false;
  }
  return false;
}

}  // namespace app::health
