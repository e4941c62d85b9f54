#include <gtest/gtest.h>

#include <numeric>

#include "pipeline/pipeline_fakes.hpp"
#include "qz_recorder/index_writer.hpp"
#include "qz_recorder/pipeline/video_pipeline.hpp"
#include "velto_log/log.hpp"

namespace pipeline = qz_recorder::pipeline;
using pipeline_fakes::Rig;
using std::chrono::milliseconds;
using std::chrono::seconds;
using velto_log::Level;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

std::chrono::nanoseconds span(const pipeline_fakes::IndexLine& line) {
  return velto_time::difference(line.start_ts, line.end_ts);
}

std::size_t count_with_prefix(const std::vector<std::string>& messages, std::string_view prefix) {
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
                                                [&](const std::string& m) { return m.starts_with(prefix); }));
}

bool detached_done() {
  return pipeline::wait_for_detached_work(seconds(10));
}

}  // namespace

TEST(VideoPipeline, SteadyFramesMakeContiguousSegmentsOfJustOverFourSeconds) {
  Rig rig;
  const auto t0 = rig.now;
  std::vector<std::chrono::steady_clock::time_point> times;
  {
    auto p = rig.make();
    ASSERT_TRUE(p) << p.error().chain();
    for (int i = 0; i < 13 * 30; ++i) {
      EXPECT_FALSE(rig.frame(**p));
      times.push_back(rig.now);
    }
    ASSERT_TRUE((*p)->on_closed());
    EXPECT_TRUE((*p)->on_closed());  // the second close does nothing
  }
  ASSERT_TRUE(detached_done());
  const auto index = rig.index();
  ASSERT_EQ(index.size(), 4u);
  EXPECT_EQ(index[0].start_ts, rig.wall0);
  for (std::size_t k = 0; k < index.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(index[k].seq, k);
    EXPECT_EQ(index[k].path, (rig.source_dir() / pipeline::segment_file_name(k, ".mp4")).string());
    if (k + 1 < index.size()) {
      EXPECT_EQ(index[k + 1].start_ts, index[k].end_ts);
      // Closed by the first frame at which four whole seconds have passed.
      EXPECT_GE(span(index[k]), seconds(4));
      EXPECT_LT(span(index[k]), seconds(4) + Rig::kFrame);
    }
  }
  // The final segment ends at its last frame.
  EXPECT_EQ(index.back().end_ts, rig.wall_at(times.back(), t0));

  // Every frame went into exactly one segment; none was finished on the capture thread.
  const auto segments = rig.encoders.segments();
  ASSERT_EQ(segments.size(), 4u);
  std::size_t frames = 0;
  for (const auto& s : segments) {
    frames += s.timestamps.size();
    EXPECT_TRUE(s.finished);
    EXPECT_NE(s.finished_on, std::this_thread::get_id());
  }
  EXPECT_EQ(frames, times.size());
  EXPECT_EQ(segments[1].timestamps.front(), segments[0].timestamps.back() + 333'333);
  EXPECT_EQ(rig.encoders.runs_opened(), 1);  // one encoder for the whole run
}

TEST(VideoPipeline, PausesAndLateFirstFrames) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds first_after;  // of the pipeline's creation
    int frames_before_pause;
    std::chrono::nanoseconds pause;
    std::size_t lines;        // in the index at the end
    std::uint64_t first_seq;  // of the first line
  } cases[] = {
      {"a pause of 4.5 s is no gap", Rig::kFrame, 30, milliseconds(4500), 2, 0},
      {"a pause of 7 s closes the segment at the previous frame", Rig::kFrame, 30, seconds(7), 2, 0},
      {"a first frame after 6 s: the empty segment is discarded", seconds(6), 30, Rig::kFrame, 1, 1},
      {"a first frame after 4.5 s: the empty segment is rotated and indexed", milliseconds(4500), 30,
       Rig::kFrame, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const auto t0 = rig.now;
    std::chrono::steady_clock::time_point before_pause, after_pause;
    {
      auto p = rig.make();
      ASSERT_TRUE(p);
      rig.frame(**p, c.first_after);
      for (int i = 1; i < c.frames_before_pause; ++i)
        rig.frame(**p);
      before_pause = rig.now;
      rig.frame(**p, c.pause);
      after_pause = rig.now;
      for (int i = 0; i < 10; ++i)
        rig.frame(**p);
    }
    ASSERT_TRUE(detached_done());
    const auto index = rig.index();
    ASSERT_EQ(index.size(), c.lines);
    EXPECT_EQ(index[0].seq, c.first_seq);
    const auto segments = rig.encoders.segments();
    if (std::string_view(c.name).starts_with("a pause of 4.5")) {
      EXPECT_EQ(index[0].end_ts, rig.wall_at(after_pause, t0));  // the span includes the pause
      EXPECT_EQ(index[1].start_ts, index[0].end_ts);
    } else if (std::string_view(c.name).starts_with("a pause of 7")) {
      EXPECT_EQ(index[0].end_ts, rig.wall_at(before_pause, t0));
      EXPECT_EQ(index[1].start_ts, rig.wall_at(after_pause, t0));  // the 7 s belong to no segment
    } else if (c.first_seq == 1) {
      EXPECT_EQ(index[0].start_ts, rig.wall_at(rig.now - 40 * Rig::kFrame, t0));
      EXPECT_FALSE(std::filesystem::exists(segments[0].path));
      EXPECT_TRUE(segments[0].finished);
    } else {
      EXPECT_EQ(index[0].end_ts, rig.wall_at(t0 + c.first_after, t0));
      EXPECT_TRUE(segments[0].timestamps.empty());
      EXPECT_EQ(index[1].start_ts, index[0].end_ts);
    }
  }
}

TEST(VideoPipeline, ASourceThatNeverDeliversAFrameLeavesNothing) {
  Rig rig;
  velto_log::testing::Capture cap;
  {
    auto p = rig.make();
    ASSERT_TRUE(p);
    ASSERT_TRUE((*p)->on_closed());
  }
  EXPECT_TRUE(cap.contains(
      Level::Info, "qz-recorder: final segment had no frames (source not producing) \u2014 discarding"));
  EXPECT_TRUE(rig.index().empty());
  EXPECT_TRUE(std::filesystem::exists(rig.source_dir() / "index.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(rig.source_dir() / "seg_000000.mp4"));
}

TEST(VideoPipeline, ASegmentLengthOfZeroRotatesAtEveryFrame) {
  Rig rig;
  auto s = rig.settings();
  s.segment_secs = -3;  // counts as 0
  {
    auto p = rig.make(s);
    ASSERT_TRUE(p);
    for (int i = 0; i < 5; ++i)
      rig.frame(**p);
  }
  const auto index = rig.index();
  ASSERT_EQ(index.size(), 6u);  // the empty first segment too, then one per frame
  const auto segments = rig.encoders.segments();
  ASSERT_EQ(segments.size(), 6u);
  EXPECT_TRUE(segments[0].timestamps.empty());
  for (std::size_t k = 1; k < segments.size(); ++k)
    EXPECT_EQ(segments[k].timestamps.size(), 1u) << k;
}

TEST(VideoPipeline, DiskRulesOnEveryHundredTwentiethFrame) {
  // What the free-space query answers at each check, and what follows.
  struct Check {
    velto_base::Result<std::uint64_t> free;
    std::optional<pipeline::PipelineEvent> event;
    bool stops;
  };
  const std::vector<Check> checks = {
      {1024 * kMiB, pipeline::DiskLow{"monitor-1", 1024 * kMiB}, false},
      {1024 * kMiB, std::nullopt, false},  // one warning per low spell
      {velto_base::fail("statvfs: Input/output error"), std::nullopt, false},
      {2001 * kMiB, std::nullopt, false},  // above the warning threshold: armed again
      {2000 * kMiB, pipeline::DiskLow{"monitor-1", 2000 * kMiB}, false},  // at the threshold counts as low
      {201 * kMiB, std::nullopt, false},
      {200 * kMiB, pipeline::DiskFull{"monitor-1", 200 * kMiB}, true},  // at the minimum: stop
  };
  Rig rig;
  auto [sender, receiver] = pipeline::pipeline_event_channel();
  auto s = rig.settings();
  s.status_sender = sender;
  velto_log::testing::Capture cap;
  {
    auto p = rig.make(s);
    ASSERT_TRUE(p);
    int frame = 0;
    for (const auto& check : checks) {
      for (int i = 0; i < 119; ++i, ++frame)
        ASSERT_FALSE(rig.frame(**p));
      EXPECT_EQ(rig.free_queries, frame / 120);
      rig.free = check.free;
      EXPECT_EQ(rig.frame(**p), check.stops);
      ++frame;
      EXPECT_EQ(receiver.try_recv(), check.event);
    }
    // The stopping frame was not encoded; the open segment is indexed at the close.
    const auto segments = rig.encoders.segments();
    std::size_t frames = 0;
    for (const auto& seg : segments)
      frames += seg.timestamps.size();
    EXPECT_EQ(frames, checks.size() * 120 - 1);
  }
  const auto warnings = cap.messages(Level::Warn, "qz_recorder::pipeline");
  EXPECT_EQ(count_with_prefix(warnings, "qz-recorder: free disk space is low; recording continues"), 2u);
  EXPECT_EQ(count_with_prefix(warnings, "qz-recorder: low disk space, stopping recording cleanly"), 1u);
  const auto index = rig.index();
  ASSERT_FALSE(index.empty());
  EXPECT_EQ(index.back().seq, rig.encoders.segments().size() - 1);
}

TEST(VideoPipeline, OneHundredTwentyConsecutiveFailuresStopTheCaptureAndReportIt) {
  Rig rig;
  // The first segment opens, then its frames fail; after that no encoder opens at all.
  rig.encoders.fail_send = [](std::size_t seg) { return seg == 0; };
  bool opens_fail = true;
  rig.encoders.fail_open = [&](int n) { return n >= 1 && opens_fail; };
  auto [sender, receiver] = pipeline::pipeline_event_channel();
  auto settings = rig.settings();
  settings.status_sender = sender;
  velto_log::testing::Capture cap;
  auto p = rig.make(settings);
  ASSERT_TRUE(p);
  for (int i = 1; i < 120; ++i)
    ASSERT_FALSE(rig.frame(**p)) << i;
  EXPECT_EQ(receiver.try_recv(), std::nullopt) << "nothing reported while it retries";
  EXPECT_TRUE(rig.frame(**p));
  // The source is reported stopped with its reason, which the application relaunches.
  EXPECT_EQ(receiver.try_recv(),
            pipeline::PipelineEvent(pipeline::Stopped{
                "monitor-1",
                "stream-stopped: 120 consecutive frame failures (open_encoder seq 0: H.264 encoder error: "
                "injected open failure)"}));
  EXPECT_EQ(receiver.try_recv(), std::nullopt) << "reported once";
  const auto warnings = cap.messages(Level::Warn, "qz_recorder::pipeline");
  ASSERT_EQ(count_with_prefix(warnings, "qz-recorder: frame failure "), 119u);
  EXPECT_EQ(
      warnings.front(),
      "qz-recorder: frame failure 1/120 (encode_frame: H.264 encoder error: injected send failure); retrying "
      "next frame");
  EXPECT_EQ(
      warnings.back(),
      "qz-recorder: frame failure 119/120 (open_encoder seq 0: H.264 encoder error: injected open failure); "
      "retrying next frame");
  const auto errors = cap.messages(Level::Error, "qz_recorder::pipeline");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(
      errors[0],
      "qz-recorder: 120 consecutive frame failures (open_encoder seq 0: H.264 encoder error: injected open "
      "failure) \u2014 stopping capture cleanly; device lost?");
  // The failed segment was dropped off the capture thread and never indexed.
  ASSERT_TRUE(detached_done());
  EXPECT_TRUE(rig.encoders.segments()[0].dropped);

  // A frame that is encoded clears the count.
  opens_fail = false;
  cap.clear();
  EXPECT_FALSE(rig.frame(**p));
  rig.encoders.fail_send = [](std::size_t seg) { return seg == 1; };
  EXPECT_FALSE(rig.frame(**p));
  EXPECT_TRUE(
      cap.contains(Level::Warn,
                   "qz-recorder: frame failure 1/120 (encode_frame: H.264 encoder error: injected send "
                   "failure); retrying next frame"));
}

// A capture whose stream the system ended: the segment it had is indexed before the report goes,
// so the application's stop and relaunch find it finished.
TEST(VideoPipeline, AStreamThatEndedIsIndexedThenReportedStopped) {
  Rig rig;
  auto [sender, receiver] = pipeline::pipeline_event_channel();
  auto settings = rig.settings();
  settings.status_sender = sender;
  auto p = rig.make(settings);
  ASSERT_TRUE(p);
  for (int i = 0; i < 30; ++i)
    ASSERT_FALSE(rig.frame(**p));
  ASSERT_TRUE((*p)->on_ended("the portal ended the stream"));
  EXPECT_EQ(rig.index().size(), 1u);
  EXPECT_EQ(receiver.try_recv(), pipeline::PipelineEvent(pipeline::Stopped{
                                     "monitor-1", "stream-stopped: the portal ended the stream"}));
  p->reset();
  EXPECT_EQ(rig.index().size(), 1u);
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
}

TEST(VideoPipeline, AFailedSegmentIsMadeAgainUnderItsNumber) {
  Rig rig;
  rig.encoders.fail_send = [](std::size_t seg) { return seg == 0; };
  {
    auto p = rig.make();
    ASSERT_TRUE(p);
    for (int i = 0; i < 30; ++i)
      ASSERT_FALSE(rig.frame(**p));
  }
  ASSERT_TRUE(detached_done());  // the failed encoder is dropped on a thread of its own
  const auto segments = rig.encoders.segments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_TRUE(segments[0].dropped);
  EXPECT_EQ(segments[1].path, segments[0].path);  // this run's own unindexed file is replaced
  EXPECT_EQ(segments[1].timestamps.size(), 29u);
  const auto index = rig.index();
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].seq, 0u);
  EXPECT_EQ(index[0].start_ts, rig.wall0);  // the segment's time did not move with the failure
}

TEST(VideoPipeline, ARotationWhoseOpeningFailsRetriesAtOnce) {
  Rig rig;
  rig.encoders.fail_open = [](int n) { return n == 1; };
  velto_log::testing::Capture cap;
  {
    auto p = rig.make();
    ASSERT_TRUE(p);
    for (int i = 0; i < 5 * 30; ++i)
      ASSERT_FALSE(rig.frame(**p));
  }
  EXPECT_TRUE(
      cap.contains(Level::Warn,
                   "qz-recorder: open_encoder seq 1 failed (retrying next frame): H.264 encoder error: "
                   "injected open failure"));
  EXPECT_EQ(count_with_prefix(cap.messages(Level::Warn), "qz-recorder: frame failure"), 0u);
  const auto index = rig.index();
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[1].start_ts, index[0].end_ts);
  std::size_t frames = 0;
  for (const auto& seg : rig.encoders.segments())
    frames += seg.timestamps.size();
  EXPECT_EQ(frames, 150u);  // the frame at the rotation went into seq 1
}

TEST(VideoPipeline, CreationFailsWhenTheFirstEncoderCannotOpen) {
  Rig rig;
  rig.encoders.fail_open = [](int) { return true; };
  auto p = rig.make();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "H.264 encoder error: injected open failure");
  EXPECT_FALSE(std::filesystem::exists(rig.source_dir() / "seg_000000.mp4"));

  // An index that cannot be opened fails it too, before anything starts.
  Rig blocked;
  std::filesystem::create_directories(blocked.source_dir() / "index.jsonl");
  auto q = blocked.make();
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().message().starts_with("open ")) << q.error().chain();
  EXPECT_EQ(blocked.encoders.opens(), 0);
}

TEST(VideoPipeline, ARelaunchNeverOverwritesASegmentFile) {
  Rig rig;
  // An earlier run indexed 0 to 41; its segment 42 was left unindexed (it was open at a crash).
  const auto dir = rig.source_dir();
  std::filesystem::create_directories(dir);
  {
    auto writer = pipeline::open_index_writer(dir / "index.jsonl");
    ASSERT_TRUE(writer);
    for (std::uint64_t k = 0; k < 42; ++k) {
      velto_testing::write_file(dir / pipeline::segment_file_name(k, ".mp4"), "indexed");
      ASSERT_TRUE(pipeline::append_index_line(
          *writer,
          qz_core::footage::Segment{k, dir / pipeline::segment_file_name(k, ".mp4"), rig.wall0, rig.wall0}));
    }
  }
  velto_testing::write_file(dir / "seg_000042.mp4", "left over");
  auto s = rig.settings();
  s.start_seq = 42;
  velto_log::testing::Capture cap;
  {
    auto p = rig.make(s);
    ASSERT_TRUE(p);
    for (int i = 0; i < 30 * 5; ++i)
      rig.frame(**p);
  }
  EXPECT_EQ(velto_testing::read_file(dir / "seg_000042.mp4"), "left over");
  EXPECT_TRUE(cap.contains(Level::Warn, "qz-recorder: segment file " + (dir / "seg_000042.mp4").string() +
                                            " exists; continuing at seq 43"));
  const auto index = rig.index();
  ASSERT_EQ(index.size(), 44u);
  EXPECT_EQ(index[42].seq, 43u);
  EXPECT_EQ(index[43].seq, 44u);
  for (std::uint64_t k = 0; k < 42; ++k)
    EXPECT_EQ(velto_testing::read_file(dir / pipeline::segment_file_name(k, ".mp4")), "indexed");
}

TEST(PipelineEvents, ManySendersOneReceiver) {
  auto [sender, receiver] = pipeline::pipeline_event_channel();
  {
    auto copy = sender;
    std::thread a([copy] {
      for (int i = 0; i < 100; ++i)
        copy.send(pipeline::Stopped{"audio-mic", std::to_string(i)});
    });
    std::thread b([&] {
      for (int i = 0; i < 100; ++i)
        sender.send(pipeline::DiskLow{"monitor-1", static_cast<std::uint64_t>(i)});
    });
    a.join();
    b.join();
  }
  int stopped = 0, low = 0;
  std::uint64_t next_low = 0;
  while (auto e = receiver.try_recv()) {
    if (auto* l = std::get_if<pipeline::DiskLow>(&*e)) {
      EXPECT_EQ(l->free_bytes, next_low++);  // in the order sent
      ++low;
    } else {
      ++stopped;
    }
  }
  EXPECT_EQ(stopped, 100);
  EXPECT_EQ(low, 100);
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.recv(), std::nullopt);  // every sender gone: no wait
}
