#include "recorder/recorder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qz_core/footage/segment.hpp"
#include "qz_recorder/footage_layout.hpp"
#include "qz_recorder/index_writer.hpp"
#include "recorder/source_id.hpp"
#include "rehook/watch_lists.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

using app::recorder::SourceStatus;
namespace recorder = app::recorder;

// Monitors and windows the launcher asks about, none of which can be captured.
class NoDisplays final : public capture_layer::Displays {
 public:
  explicit NoDisplays(std::vector<std::uint64_t>* asked) : asked_(asked) {}
  velto_base::Result<std::vector<capture_layer::MonitorInfo>> list_monitors() override { return {}; }
  velto_base::Result<capture_layer::MonitorTarget> monitor_target(std::uint64_t index) override {
    asked_->push_back(index);
    return velto_base::fail(capture_layer::monitor_error(capture_layer::MonitorErrorKind::NotFound));
  }
  velto_base::Result<std::vector<capture_layer::WindowInfo>> list_windows() override { return {}; }
  std::optional<capture_layer::WindowExtent> window_extent(std::int64_t hwnd) override {
    if (hwnd == 7) return capture_layer::WindowExtent{0, 300};  // an empty rectangle
    return std::nullopt;
  }
  bool is_minimized(std::int64_t) override { return false; }

 private:
  std::vector<std::uint64_t>* asked_;
};

struct Launcher {
  velto_testing::TempDir dir;
  std::vector<std::uint64_t> asked;
  std::uint64_t free = 10ull << 30;
  recorder::RecorderConfig config = recorder::recorder_config_new(dir.path());
  recorder::LaunchServices services;

  Launcher() {
    services.open_displays = [this]() -> velto_base::Result<std::unique_ptr<capture_layer::Displays>> {
      return std::make_unique<NoDisplays>(&asked);
    };
    services.free_bytes = [this](const std::filesystem::path&) -> velto_base::Result<std::uint64_t> {
      return free;
    };
  }
  std::string failure(const std::string& id) {
    auto handle = recorder::launch_source(config, id, 0, services);
    return handle ? "launched" : handle.error().message();
  }
};

TEST(LaunchSource, IdsFailWithTheirTexts) {
  const std::string unrecognized = "unrecognized source_id (expected 'monitor-<N>' or 'window:<hwnd>'): ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"monitor-0", "The monitor index must be greater than zero."},
      {"monitor-3", "Failed to find the specified monitor."},
      {"monitor--2", "invalid monitor index in source_id: monitor--2"},
      {"monitor-", "invalid monitor index in source_id: monitor-"},
      {"monitor-+", "invalid monitor index in source_id: monitor-+"},
      {"monitor-2x", "invalid monitor index in source_id: monitor-2x"},
      {"monitor-18446744073709551616", "invalid monitor index in source_id: monitor-18446744073709551616"},
      {"window:", "invalid window handle in source_id: window:"},
      {"window:-", "invalid window handle in source_id: window:-"},
      {"window:-5", "selected window is no longer available (it may have been closed)"},
      {"window:7", "selected window is no longer available (it may have been closed)"},
      {"audio-speakers", "unrecognized audio source_id: audio-speakers"},
      {"Monitor-1", unrecognized + "Monitor-1"},
      {"screen", unrecognized + "screen"},
  };
  Launcher l;
  for (const auto& [id, text] : cases)
    EXPECT_EQ(l.failure(id), text) << id;
}

TEST(LaunchSource, APlusSignedMonitorIndexIsThatMonitor) {
  Launcher l;
  EXPECT_EQ(l.failure("monitor-+2"), "Failed to find the specified monitor.");
  EXPECT_EQ(l.asked, (std::vector<std::uint64_t>{2}));
}

TEST(LaunchSource, ALowDiskRefusesEveryIdFirst) {
  Launcher l;
  l.free = 100ull << 20;
  for (const std::string id : {"screen", "monitor-1", "window:5", "audio-desktop"}) {
    const auto text = l.failure(id);
    EXPECT_NE(text.find("disk space"), std::string::npos) << id << ": " << text;
  }
  EXPECT_TRUE(l.asked.empty());
}

TEST(CaptureSettings, BitrateScalesWithThePixelCount) {
  const auto config = recorder::recorder_config_new("/footage");
  const struct {
    std::uint32_t w, h, bitrate;
  } cases[] = {{1920, 1080, 8'000'000}, {2560, 1440, 14'222'222}, {1280, 720, 3'555'556}, {0, 0, 0}};
  for (const auto& c : cases) {
    const auto s = recorder::capture_settings(config, "monitor-1", c.w, c.h, 5);
    EXPECT_EQ(s.bitrate, c.bitrate) << c.w << "x" << c.h;
    EXPECT_EQ(s.start_seq, 5u);
    EXPECT_EQ(s.segment_secs, 4);
    EXPECT_EQ(s.frame_rate, 30u);
    EXPECT_EQ(s.min_free_bytes, 209'715'200u);
    EXPECT_EQ(s.session_id, config.session_id);
  }
}

TEST(RecorderConfig, NewSessionsAreFreshVersion4Uuids) {
  auto config = recorder::recorder_config_new("/footage");
  const auto first = config.session_id;
  const auto second = recorder::new_session(config);
  EXPECT_EQ(second, config.session_id);
  EXPECT_NE(first, second);
  EXPECT_EQ(second.size(), 36u);
  EXPECT_EQ(second[14], '4');
  EXPECT_EQ(config.min_free_bytes, 209'715'200u);
  EXPECT_FALSE(config.status_sender.has_value());
  EXPECT_FALSE(config.mic_device_id.has_value());
}

TEST(RecorderConfig, ARelaunchKeepsTheSessionsFirstEncoderSize) {
  auto config = recorder::recorder_config_new("/footage");
  EXPECT_EQ(config.encoder_sizes->size_for("window:1", {1280, 720}),
            (qz_recorder::pipeline::EncoderSize{1280, 720}));
  EXPECT_EQ(config.encoder_sizes->size_for("window:1", {800, 600}),
            (qz_recorder::pipeline::EncoderSize{1280, 720}));
  recorder::new_session(config);
  EXPECT_EQ(config.encoder_sizes->size_for("window:1", {800, 600}),
            (qz_recorder::pipeline::EncoderSize{800, 600}));
}

// A recorder whose captures are stand-ins that have nothing left to stop.
recorder::Recorder with_statuses(std::map<std::string, SourceStatus> statuses) {
  recorder::Recorder r;
  r.config = recorder::recorder_config_new("/footage");
  r.statuses = std::move(statuses);
  return r;
}

TEST(RecorderStatus, OnlyActiveSourcesRefuseANewStart) {
  auto idle = with_statuses({{"monitor-1", SourceStatus::Lost},
                             {"monitor-2", SourceStatus::Stopped},
                             {"window:5", SourceStatus::Suspended}});
  const std::vector<std::string> ids = {"monitor-1", "audio-desktop"};
  ASSERT_TRUE(recorder::ensure_not_recording(idle, ids));
  EXPECT_EQ(idle.statuses.at("monitor-1"), SourceStatus::Starting);
  EXPECT_EQ(idle.statuses.at("audio-desktop"), SourceStatus::Starting);
  EXPECT_EQ(idle.statuses.at("monitor-2"), SourceStatus::Stopped);

  for (auto active : {SourceStatus::Starting, SourceStatus::Running}) {
    auto busy = with_statuses({{"monitor-1", active}});
    auto refused = recorder::ensure_not_recording(busy, ids);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "recording already in progress");
    EXPECT_FALSE(busy.statuses.contains("audio-desktop"));
  }
}

TEST(RecorderStatus, RegisterHandsBackWhatAStopOvertook) {
  auto r = with_statuses({});
  const std::vector<std::string> ids = {"monitor-1", "monitor-2"};
  ASSERT_TRUE(recorder::ensure_not_recording(r, ids));
  recorder::stop_all(r);  // a stop lands while the sources launch
  recorder::LaunchedCaptures launched;
  for (const auto& id : ids)
    launched.emplace_back(id, recorder::video_handle(std::nullopt));
  const auto back = recorder::register_captures(r, std::move(launched));
  EXPECT_EQ(back.size(), 2u);
  EXPECT_TRUE(r.captures.empty());
  EXPECT_EQ(r.statuses.at("monitor-1"), SourceStatus::Stopped);

  auto fresh = with_statuses({});
  ASSERT_TRUE(recorder::ensure_not_recording(fresh, ids));
  recorder::LaunchedCaptures ok;
  for (const auto& id : ids)
    ok.emplace_back(id, recorder::video_handle(std::nullopt));
  EXPECT_TRUE(recorder::register_captures(fresh, std::move(ok)).empty());
  EXPECT_EQ(fresh.captures.size(), 2u);
  EXPECT_EQ(fresh.statuses.at("monitor-2"), SourceStatus::Running);
  EXPECT_TRUE(recorder::register_captures(fresh, {}).empty());
}

TEST(RecorderStatus, StopsSuspendsAndClears) {
  auto r = with_statuses({{"monitor-1", SourceStatus::Running},
                          {"monitor-2", SourceStatus::Starting},
                          {"window:9", SourceStatus::Lost}});
  r.captures.emplace("monitor-1", recorder::video_handle(std::nullopt));
  recorder::suspend_captures(r);
  EXPECT_EQ(r.statuses.at("monitor-1"), SourceStatus::Suspended);
  EXPECT_EQ(r.statuses.at("monitor-2"), SourceStatus::Starting);  // a launch in flight is left alone
  EXPECT_TRUE(r.captures.empty());

  recorder::stop_source(r, "audio-mic");  // unknown: entered as Lost
  EXPECT_EQ(r.statuses.at("audio-mic"), SourceStatus::Lost);

  recorder::stop_all(r);
  for (const auto& [id, status] : r.statuses)
    EXPECT_EQ(status, SourceStatus::Stopped) << id;
  EXPECT_EQ(r.statuses.size(), 4u);

  const std::vector<std::string> gone = {"monitor-1", "nothing"};
  recorder::clear_source_status(r, gone);
  EXPECT_FALSE(r.statuses.contains("monitor-1"));
  EXPECT_EQ(r.statuses.size(), 3u);
}

TEST(RecorderStatus, StoppingAHandleTwiceStopsItOnce) {
  const auto handle = recorder::video_handle(std::nullopt);
  recorder::stop_capture(handle);
  recorder::stop_capture(handle);
  const auto empty = recorder::CaptureHandle(std::shared_ptr<recorder::VideoCapture>());
  recorder::stop_capture(empty);
}

// A relaunch's launch may wait minutes for the desktop's chooser: it runs without the recorder's
// lock, and what happened meanwhile decides whether its capture is kept.
TEST(RecorderStatus, ARelaunchLaunchesOutsideTheLockAndKeepsOnlyWhatNoStopOvertook) {
  struct Case {
    const char* name;
    SourceStatus before;
    std::function<void(recorder::Recorder&)> meanwhile;  // under the lock, during the launch
    bool launch_fails;
    std::optional<bool> answer;  // none: the launch's error
    std::optional<SourceStatus> after;
    bool stored;
  };
  const auto stop_all = [](recorder::Recorder& r) { recorder::stop_all(r); };
  const auto new_session = [](recorder::Recorder& r) {
    recorder::stop_all(r);
    recorder::new_session(r.config);
    r.statuses["monitor-2"] = SourceStatus::Starting;
  };
  const std::vector<Case> cases = {
      {"lost, launched", SourceStatus::Lost, {}, false, true, SourceStatus::Running, true},
      {"running: left alone", SourceStatus::Running, {}, false, false, SourceStatus::Running, false},
      {"stopped: left alone", SourceStatus::Stopped, {}, false, false, SourceStatus::Stopped, false},
      {"launch failed", SourceStatus::Lost, {}, true, std::nullopt, SourceStatus::Lost, false},
      {"stopped meanwhile", SourceStatus::Lost, stop_all, false, false, SourceStatus::Stopped, false},
      {"failed after a stop", SourceStatus::Lost, stop_all, true, std::nullopt, SourceStatus::Stopped, false},
      {"a new session meanwhile", SourceStatus::Lost, new_session, false, false, SourceStatus::Starting,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder::SharedRecorder shared;
    shared.recorder = with_statuses({{"monitor-2", c.before}, {"monitor-1", SourceStatus::Running}});
    int launches = 0;
    const auto answer = recorder::relaunch_unlocked(
        shared, "monitor-2", SourceStatus::Lost,
        [&](const recorder::RecorderConfig&) -> velto_base::Result<recorder::CaptureHandle> {
          ++launches;
          EXPECT_EQ(shared.recorder.statuses.at("monitor-2"), SourceStatus::Starting);
          std::unique_lock lock(shared.mutex, std::defer_lock);
          EXPECT_TRUE(lock.try_lock()) << "the launch runs without the recorder's lock";
          if (lock.owns_lock() && c.meanwhile) c.meanwhile(shared.recorder);
          if (c.launch_fails) return velto_base::fail("Failed to find the specified monitor.");
          return recorder::video_handle(std::nullopt);
        });
    EXPECT_EQ(launches, c.before == SourceStatus::Lost ? 1 : 0);
    if (c.answer) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, *c.answer);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), "Failed to find the specified monitor.");
    }
    EXPECT_EQ(shared.recorder.statuses.at("monitor-2"), c.after);
    EXPECT_EQ(shared.recorder.captures.contains("monitor-2"), c.stored);
  }
}

TEST(RecorderStatus, AFailedWakeRelaunchIsLost) {
  Launcher l;
  recorder::SharedRecorder shared;
  shared.recorder =
      with_statuses({{"monitor-3", SourceStatus::Suspended}, {"monitor-1", SourceStatus::Stopped}});
  shared.recorder.config = l.config;
  const auto failures = recorder::relaunch_suspended(shared, l.services);
  ASSERT_TRUE(failures);
  ASSERT_EQ(failures->size(), 1u);
  EXPECT_EQ((*failures)[0].first, "monitor-3");
  EXPECT_EQ((*failures)[0].second.message(), "Failed to find the specified monitor.");
  EXPECT_EQ(shared.recorder.statuses.at("monitor-3"), SourceStatus::Lost);
  EXPECT_EQ(shared.recorder.statuses.at("monitor-1"), SourceStatus::Stopped);
}

TEST(SourceIds, ParseAsTheIdsCarryThem) {
  EXPECT_EQ(recorder::monitor_index_of("monitor-+2"), 2u);
  EXPECT_EQ(recorder::monitor_index_of("monitor-18446744073709551615"), 18446744073709551615u);
  EXPECT_FALSE(recorder::monitor_index_of("monitor- 2"));
  EXPECT_EQ(recorder::window_handle_of("window:-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(recorder::window_handle_of("window:9223372036854775808"));
  EXPECT_EQ(recorder::window_handle_of("window:+5"), 5);
  EXPECT_TRUE(recorder::is_audio_source_id("audio-"));
  EXPECT_FALSE(recorder::is_audio_source_id("Audio-mic"));
}

}  // namespace
