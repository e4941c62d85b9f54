#include "pipeline/pipeline_status.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "qz_core/store/settings.hpp"
#include "velto_json/writer.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
namespace ps = qz_recorder::pipeline;
namespace health = app::health;
using app::recorder::SourceStatus;
using Statuses = std::map<std::string, SourceStatus>;

constexpr const char* kPermissionText =
    "macOS revoked Velto's screen recording permission (or the monthly confirmation was declined). Recording "
    "stopped — footage up to now is saved. Re-enable Velto in System Settings ▸ Privacy & Security ▸ Screen "
    "& "
    "System Audio Recording, then start recording again.";
constexpr const char* kUserStopText =
    "Screen capture was stopped from the macOS menu-bar recording indicator. Recording stopped — footage up "
    "to "
    "now is saved. Start recording again when you're ready.";

std::string warning(const std::string& kind, const std::string& detail) {
  return "recording://warning " +
         velto_json::to_string(velto_json::Value::object({{"kind", kind}, {"detail", detail}}));
}
std::string source_down(const std::string& id, const std::string& label) {
  return "recording://source-down " +
         velto_json::to_string(velto_json::Value::object({{"source_id", id}, {"label", label}}));
}
const std::string kStopped = "recording://stopped null";

std::string disk_low_text(const std::string& mb) {
  return mb +
         " MB free on the recording drive. Recording stops automatically below 200 MB — free up space soon.";
}
std::string disk_full_text(const std::string& mb) {
  return "Recording stopped — the recording drive is out of space (" + mb +
         " MB free). Footage up to this point is saved. Free up space, then start recording again (a stopped "
         "monitor resumes automatically).";
}

std::string health_name(const health::HealthEvent& e) {
  if (std::holds_alternative<health::RecordingLost>(e)) return "health lost";
  if (const auto* d = std::get_if<health::DiskLow>(&e))
    return "health disk-low " + std::to_string(d->free_bytes);
  return "health other";
}

velto_time::Instant kNow = velto_time::Instant::from_unix_millis(1'700'000'000'000);

// A recording whose statuses are set by hand (no captures run), two watch lists, a journal with
// saved resume sources, and everything the loop sends, in order.
struct Rig {
  velto_testing::TempDir dir;
  app::pipeline::LoopEnv env;
  std::vector<std::string> seen;

  explicit Rig(Statuses statuses) {
    env.ctx.core.recorder = std::make_shared<app::recorder::SharedRecorder>();
    env.ctx.core.recorder->recorder.statuses = std::move(statuses);
    auto store = qz_core::store::open(dir / "app.db");
    if (!store) throw std::runtime_error(store.error().chain());
    env.ctx.core.store = std::make_shared<qz_core::store::Store>(std::move(*store));
    qz_core::settings::SavedSource saved;
    saved.label = "Main";
    saved.monitor_index = 1;
    (void)qz_core::store::set_resume_sources(*env.ctx.core.store, {saved});
    env.ctx.live->replace({{"monitor-1", dir / "m1" / "index.jsonl"}});
    app::rehook::set_monitor_watch(env.ctx.watch, {{"monitor-1", "DELL U2720Q", std::nullopt, 1, 0, false},
                                                   {"monitor-2", "Monitor 2", std::nullopt, 2, 0, false}});
    app::rehook::WindowTarget target;
    target.source_id = "window:77";
    target.label = "NinjaTrader (at start)";
    target.title = "Chart - ES 03-27";
    target.hwnd = 77;
    app::rehook::set_window_targets(env.ctx.watch, {target});
    env.ctx.events = [this](std::string_view event, const velto_json::Value& payload) -> velto_base::Status {
      seen.push_back(std::string(event) + " " + velto_json::to_string(payload));
      return {};
    };
    env.health = [this](const health::HealthEvent& e) { seen.push_back(health_name(e)); };
    env.now = [] { return kNow; };
  }

  Statuses statuses() { return env.ctx.core.recorder->recorder.statuses; }
  std::size_t resume_sources() {
    auto s = qz_core::store::load_settings(*env.ctx.core.store);
    return s ? s->resume_sources.size() : 99;
  }
  bool monitor_lost(const std::string& id) {
    for (const auto& m : app::rehook::monitor_watch(env.ctx.watch))
      if (m.source_id == id) return m.lost;
    return false;
  }
  bool window_lost(const std::string& id) {
    for (const auto& t : app::rehook::window_targets(env.ctx.watch))
      if (t.source_id == id) return std::holds_alternative<app::rehook::TargetLost>(t.state);
    return false;
  }
};

const Statuses kTwoMonitors = {{"monitor-1", SourceStatus::Running}, {"monitor-2", SourceStatus::Running}};

TEST(PipelineStatus, ReasonsByTheirFirstBytes) {
  using C = app::pipeline::StopClass;
  const std::pair<const char*, C> cases[] = {
      {"screen-permission-lost:", C::PermissionLost},
      {"screen-permission-lost: revoked", C::PermissionLost},
      {"user-stopped-capture:anything", C::UserStopped},
      {"stream-stopped: no frames", C::Recoverable},
      {"screen-permission-lost", C::TrackLoss},
      {"Stream-stopped: x", C::TrackLoss},
      {" user-stopped-capture:", C::TrackLoss},
      {"", C::TrackLoss},
      {"audio device lost", C::TrackLoss},
  };
  for (const auto& [reason, want] : cases)
    EXPECT_EQ(app::pipeline::classify(reason), want) << reason;
}

// Every report of one kind: what reaches the page and the health mark, in order, and what
// becomes of the recorder, the lists and the saved resume sources.
TEST(PipelineStatus, Reports) {
  struct Case {
    const char* name;
    Statuses statuses;
    ps::PipelineEvent event;
    std::vector<std::string> seen;
    Statuses after;
  } cases[] = {
      {"disk low, 150 MB",
       kTwoMonitors,
       ps::DiskLow{"monitor-1", 157'286'400},
       {warning("disk-low", disk_low_text("150")), "health disk-low 157286400"},
       kTwoMonitors},
      {"disk low, under one MB",
       kTwoMonitors,
       ps::DiskLow{"audio-mic", 1'048'575},
       {warning("disk-low", disk_low_text("0")), "health disk-low 1048575"},
       kTwoMonitors},
      {"disk full while another monitor records",
       kTwoMonitors,
       ps::DiskFull{"monitor-1", 52'428'800},
       {warning("disk-low", disk_full_text("50"))},
       {{"monitor-1", SourceStatus::Lost}, {"monitor-2", SourceStatus::Running}}},
      {"disk full for the last active source",
       {{"monitor-1", SourceStatus::Running}, {"monitor-2", SourceStatus::Lost}},
       ps::DiskFull{"monitor-1", 0},
       {warning("disk-low", disk_full_text("0")), "health lost"},
       {{"monitor-1", SourceStatus::Lost}, {"monitor-2", SourceStatus::Lost}}},
      {"user stop",
       kTwoMonitors,
       ps::Stopped{"monitor-2", "user-stopped-capture:menu bar"},
       {kStopped, "health lost", warning("user-stopped-capture", kUserStopText)},
       {{"monitor-1", SourceStatus::Stopped}, {"monitor-2", SourceStatus::Stopped}}},
      {"permission lost",
       kTwoMonitors,
       ps::Stopped{"monitor-1", "screen-permission-lost:"},
       {kStopped, "health lost", warning("screen-permission-lost", kPermissionText)},
       {{"monitor-1", SourceStatus::Stopped}, {"monitor-2", SourceStatus::Stopped}}},
      {"a monitor stream stopped, the last active source",
       {{"monitor-1", SourceStatus::Running}},
       ps::Stopped{"monitor-1", "stream-stopped: timeout"},
       {source_down("monitor-1", "DELL U2720Q"),
        warning("source-lost",
                "Monitor \"DELL U2720Q\" stopped delivering frames — recording of it is paused and resumes "
                "automatically when it returns. Footage up to this point is saved.")},
       {{"monitor-1", SourceStatus::Lost}}},
      {"a window stream stopped, the last active source",
       {{"window:77", SourceStatus::Running}, {"audio-mic", SourceStatus::Lost}},
       ps::Stopped{"window:77", "stream-stopped: gone"},
       {source_down("window:77", "Chart - ES 03-27"), kStopped, "health lost"},
       {{"audio-mic", SourceStatus::Lost}, {"window:77", SourceStatus::Lost}}},
      {"a window stream stopped, a monitor still records",
       {{"window:77", SourceStatus::Running}, {"monitor-1", SourceStatus::Running}},
       ps::Stopped{"window:77", "stream-stopped: gone"},
       {source_down("window:77", "Chart - ES 03-27")},
       {{"monitor-1", SourceStatus::Running}, {"window:77", SourceStatus::Lost}}},
      {"a stream stopped for a source in neither list",
       {{"window:5", SourceStatus::Running}, {"monitor-1", SourceStatus::Running}},
       ps::Stopped{"window:5", "stream-stopped:"},
       {source_down("window:5", "window:5")},
       {{"monitor-1", SourceStatus::Running}, {"window:5", SourceStatus::Lost}}},
      {"a monitor in neither list",
       kTwoMonitors,
       ps::Stopped{"monitor-9", "stream-stopped:"},
       {source_down("monitor-9", "monitor-9"),
        warning("source-lost",
                "Monitor \"monitor-9\" stopped delivering frames — recording of it is paused and resumes "
                "automatically when it returns. Footage up to this point is saved.")},
       {{"monitor-1", SourceStatus::Running},
        {"monitor-2", SourceStatus::Running},
        {"monitor-9", SourceStatus::Lost}}},
      {"the microphone lost",
       {{"monitor-1", SourceStatus::Running}, {"audio-mic", SourceStatus::Running}},
       ps::Stopped{"audio-mic", "audio device lost"},
       {warning("source-lost",
                "Microphone stopped recording (audio device lost). Video keeps recording; the track resumes "
                "automatically if the device returns.")},
       {{"audio-mic", SourceStatus::Lost}, {"monitor-1", SourceStatus::Running}}},
      {"the desktop audio lost, the last source: no health event",
       {{"audio-desktop", SourceStatus::Running}},
       ps::Stopped{"audio-desktop", "audio device lost"},
       {warning(
           "source-lost",
           "Desktop audio stopped recording (audio device lost). Video keeps recording; the track resumes "
           "automatically if the device returns.")},
       {{"audio-desktop", SourceStatus::Lost}}},
      {"a permission text without its colon is a track loss",
       kTwoMonitors,
       ps::Stopped{"monitor-1", "screen-permission-lost"},
       {warning("source-lost",
                "Desktop audio stopped recording (screen-permission-lost). Video keeps recording; the track "
                "resumes automatically if the device returns.")},
       {{"monitor-1", SourceStatus::Lost}, {"monitor-2", SourceStatus::Running}}},
  };
  for (const auto& c : cases) {
    Rig rig(c.statuses);
    app::pipeline::handle_event(rig.env, c.event);
    EXPECT_EQ(rig.seen, c.seen) << c.name;
    EXPECT_EQ(rig.statuses(), c.after) << c.name;
  }
}

TEST(PipelineStatus, TheTerminalStopsEmptyTheListsAndOnlyTheUserStopClearsTheResumeSources) {
  for (const char* reason : {"user-stopped-capture:x", "screen-permission-lost:y"}) {
    Rig rig(kTwoMonitors);
    app::pipeline::handle_event(rig.env, ps::Stopped{"monitor-1", reason});
    EXPECT_TRUE(rig.env.ctx.live->sources().empty()) << reason;
    EXPECT_EQ(rig.env.ctx.live->last_sources().size(), 1u) << reason;
    EXPECT_TRUE(app::rehook::window_targets(rig.env.ctx.watch).empty()) << reason;
    EXPECT_TRUE(app::rehook::monitor_watch(rig.env.ctx.watch).empty()) << reason;
    EXPECT_EQ(rig.resume_sources(), std::string_view(reason).starts_with("user") ? 0u : 1u) << reason;
  }
}

TEST(PipelineStatus, WhichSourcesAreMarkedLost) {
  {
    Rig rig(kTwoMonitors);
    app::pipeline::handle_event(rig.env, ps::DiskFull{"monitor-2", 0});
    EXPECT_TRUE(rig.monitor_lost("monitor-2"));
    EXPECT_FALSE(rig.monitor_lost("monitor-1"));
  }
  {
    Rig rig({{"window:77", SourceStatus::Running}, {"monitor-1", SourceStatus::Running}});
    app::pipeline::handle_event(rig.env, ps::DiskFull{"window:77", 0});
    EXPECT_FALSE(rig.window_lost("window:77")) << "a window stopped by a full drive is not re-hooked";
    EXPECT_EQ(rig.statuses().at("window:77"), SourceStatus::Lost);
  }
  {
    Rig rig({{"window:77", SourceStatus::Running}, {"monitor-1", SourceStatus::Running}});
    app::pipeline::handle_event(rig.env, ps::Stopped{"window:77", "stream-stopped:"});
    EXPECT_TRUE(rig.window_lost("window:77"));
    const auto targets = app::rehook::window_targets(rig.env.ctx.watch);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(std::get<app::rehook::TargetLost>(targets[0].state).since, kNow);
    app::pipeline::handle_event(rig.env, ps::Stopped{"monitor-1", "stream-stopped:"});
    EXPECT_TRUE(rig.monitor_lost("monitor-1"));
  }
}

// The loop takes the reports in order until the last sender is gone.
TEST(PipelineStatus, TheLoopHandlesReportsInOrderAndEndsWhenTheSendersAreGone) {
  Rig rig(kTwoMonitors);
  auto [sender, receiver] = ps::pipeline_event_channel();
  std::thread loop([&, rx = std::move(receiver)]() mutable {
    app::pipeline::pipeline_status_loop(std::move(rx), rig.env);
  });
  sender.send(ps::DiskLow{"monitor-1", 157'286'400});
  sender.send(ps::Stopped{"audio-mic", "gone"});
  { auto dropped = std::move(sender); }
  loop.join();
  ASSERT_EQ(rig.seen.size(), 3u);
  EXPECT_EQ(rig.seen[1], "health disk-low 157286400");
  EXPECT_TRUE(rig.seen[2].find("Microphone stopped recording (gone)") != std::string::npos) << rig.seen[2];
}

}  // namespace
