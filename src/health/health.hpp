#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qz_core/notify.hpp"
#include "shell/icon/image.hpp"
#include "shell/tray/tray.hpp"

// The health monitor: keeps the state of recording visible outside the page, as the tray icon's
// tooltip and coloured dot, and raises a desktop notice for three kinds of trouble. Everything
// that learns something about recording hands an event to the tick.
namespace app::health {

using MonoInstant = std::chrono::steady_clock::time_point;

struct RecordingStarted {
  std::uint64_t sources = 0;
};
struct RecordingStopped {};
// Recording ended without the user.
struct RecordingLost {};
struct TradeWithoutFootage {
  MonoInstant at;  // when the clip status arrived
};
struct DiskLow {
  std::uint64_t free_bytes = 0;
};
// The main window gained focus.
struct Refresh {};

using HealthEvent =
    std::variant<RecordingStarted, RecordingStopped, RecordingLost, TradeWithoutFootage, DiskLow, Refresh>;

inline constexpr const char* kAlertLost = "recording stopped unexpectedly";
inline constexpr const char* kAlertNoFootage = "a trade closed with no recording";
inline constexpr const char* kAlertDiskLow = "recording disk is low";

// How long after a "Trade not captured" notice the next one waits (strictly longer).
inline constexpr std::chrono::seconds kTradeNoticeGap{60};

struct HealthState {
  std::optional<MonoInstant> last_trade_notice;
  std::uint64_t sources = 0;
  std::optional<std::string> alert;
  bool recording = false;
  bool lost_notified = false;  // since the last start
  bool disk_notified = false;  // in this run
  friend bool operator==(const HealthState&, const HealthState&) = default;
};

// The `health` member of the application state.
struct HealthCell {
  std::mutex mutex;
  HealthState state;
};

enum class TrayMark : std::uint8_t { Plain, Recording, Alert };

struct Notice {
  std::string title;
  std::string body;
  friend bool operator==(const Notice&, const Notice&) = default;
};
struct Status {
  std::string text;  // the tray tooltip
  TrayMark mark = TrayMark::Plain;
  friend bool operator==(const Status&, const Status&) = default;
};
using HealthAction = std::variant<Notice, Status>;

using Rgba = std::array<std::uint8_t, 4>;
inline constexpr Rgba kRed{0xE5, 0x48, 0x4D, 0xFF};
inline constexpr Rgba kAmber{0xE8, 0xA3, 0x3D, 0xFF};

// Applies the event to the state; answers at most one notice, first, and exactly one status, last.
std::vector<HealthAction> compose(HealthState& state, const HealthEvent& event);

// The tooltip and mark of a state.
Status status_of(const HealthState& state);

// A copy of the RGBA pixels (width x height, row-major) with a disc of radius min(w, h) / 4 in
// the colour, touching the bottom-right corner; no blending. A buffer shorter than the size says
// comes back unchanged.
std::vector<std::uint8_t> paint_dot(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                    std::uint32_t height, const Rgba& colour);

// The tray image for a mark: the icon itself, or the copy with the red or the amber dot.
shell::icon::Image marked_icon(const shell::icon::Image& icon, TrayMark mark);

// What a tick reaches. Empty members are skipped.
struct TickPort {
  HealthCell* health = nullptr;
  // Called in the caller's thread when the recording flag changed, before any tray or notice
  // work (the Tradovate connector follows the flag through it).
  std::function<void(bool recording)> recording_changed;
  // Shows a desktop notice; failures are the notifier's.
  std::function<void(const std::string& title, const std::string& body)> notify;
  // The tray icon "main", or none.
  std::function<std::shared_ptr<shell::tray::Tray>()> tray;
  // The application's default window icon, or none.
  const shell::icon::Image* icon = nullptr;
};

// Callable from any thread. The health lock is held only around compose.
void tick(const TickPort& port, const HealthEvent& event);

// The clip-status subscriber's handling of one receive: a "no_footage" status ticks a trade
// without footage at `now`; a lag is logged ("health: clip-status subscriber lagged", skipped).
// False once the channel has closed.
bool on_clip_status(const std::expected<qz_core::notify::ClipStatusEvent, velto_base::RecvError>& got,
                    const std::function<void(const HealthEvent&)>& tick, MonoInstant now);

}  // namespace app::health
