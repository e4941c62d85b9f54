#pragma once

// Test doubles for the video pipeline: an encoder factory that records what reaches it (and fails
// or blocks on command), a frame source in virtual time, and the segment index read back.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "capture_layer/encoder.hpp"
#include "capture_layer/frame.hpp"
#include "qz_recorder/pipeline/video_pipeline.hpp"
#include "velto_testing/temp_dir.hpp"

namespace pipeline_fakes {

// What one segment received.
struct SegmentRecord {
  std::filesystem::path path;
  std::vector<std::int64_t> timestamps;
  bool finished = false;
  bool dropped = false;  // ended without finish
  std::thread::id finished_on;
};

class FakeEncoders final : public capture_layer::VideoEncoderFactory {
 public:
  // Knobs, read at each call.
  std::function<bool(int)> fail_open = [](int) { return false; };  // by segment open number (from 0)
  std::function<bool(std::size_t)> fail_send = [](std::size_t) { return false; };  // by segment number
  std::function<bool(std::size_t)> fail_finish = [](std::size_t) { return false; };
  std::function<void(std::size_t)> on_finish = [](std::size_t) {};  // runs inside finish; may block

  std::vector<SegmentRecord> segments() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  int runs_opened() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  int opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  // Waits until `n` segments were finished or dropped.
  bool wait_ended(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t ended = 0;
      for (const auto& r : records_)
        ended += (r.finished || r.dropped) ? 1 : 0;
      return ended >= n;
    });
  }

  velto_base::Result<std::shared_ptr<capture_layer::VideoEncoderBackend>> open(
      const capture_layer::VideoEncodingSettings& video, const capture_layer::AudioEncodingSettings&,
      const capture_layer::ContainerSettings&, bool) override {
    std::lock_guard lock(mutex_);
    ++runs_;
    return std::shared_ptr<capture_layer::VideoEncoderBackend>(new Run(this, video));
  }

 private:
  class Segment final : public capture_layer::SegmentBackend {
   public:
    Segment(FakeEncoders* owner, std::size_t index) : owner_(owner), index_(index) {}
    ~Segment() override {
      if (ended_) return;
      std::lock_guard lock(owner_->mutex_);
      owner_->records_[index_].dropped = true;
      owner_->changed_.notify_all();
    }
    velto_base::Status send_surface(const capture_layer::Surface&, std::int64_t ts) override {
      return take(ts);
    }
    velto_base::Status send_buffer(std::span<const std::uint8_t>, std::int64_t ts) override {
      return take(ts);
    }
    velto_base::Status send_scaled(const capture_layer::Surface&, std::int64_t ts) override {
      return take(ts);
    }
    velto_base::Status finish() override {
      owner_->on_finish(index_);  // may block, or panic (the segment then counts as dropped)
      ended_ = true;
      std::lock_guard lock(owner_->mutex_);
      auto& r = owner_->records_[index_];
      r.finished = true;
      r.finished_on = std::this_thread::get_id();
      owner_->changed_.notify_all();
      if (owner_->fail_finish(index_))
        return velto_base::fail("H.264 encoder error: injected finish failure");
      return {};
    }

   private:
    velto_base::Status take(std::int64_t ts) {
      std::lock_guard lock(owner_->mutex_);
      if (owner_->fail_send(index_)) return velto_base::fail("H.264 encoder error: injected send failure");
      owner_->records_[index_].timestamps.push_back(ts);
      return {};
    }
    FakeEncoders* owner_;
    std::size_t index_;
    bool ended_ = false;
  };

  class Run final : public capture_layer::VideoEncoderBackend {
   public:
    Run(FakeEncoders* owner, const capture_layer::VideoEncodingSettings& video)
        : owner_(owner), video_(video) {}
    velto_base::Result<std::unique_ptr<capture_layer::SegmentBackend>> open_segment(
        const std::filesystem::path& path) override {
      std::lock_guard lock(owner_->mutex_);
      if (owner_->fail_open(owner_->opens_++))
        return velto_base::fail("H.264 encoder error: injected open failure");
      std::ofstream(path, std::ios::binary | std::ios::trunc) << "segment";
      owner_->records_.push_back(SegmentRecord{
          .path = path, .timestamps = {}, .finished = false, .dropped = false, .finished_on = {}});
      return std::unique_ptr<capture_layer::SegmentBackend>(new Segment(owner_, owner_->records_.size() - 1));
    }
    bool failed() const override { return false; }

   private:
    FakeEncoders* owner_;
    capture_layer::VideoEncodingSettings video_;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SegmentRecord> records_;
  int runs_ = 0;
  int opens_ = 0;
};

struct IndexLine {
  std::uint64_t seq = 0;
  std::string path;
  velto_time::Instant start_ts, end_ts;
};

inline std::vector<IndexLine> read_index(const std::filesystem::path& file) {
  std::vector<IndexLine> out;
  std::ifstream in(file);
  static const std::regex kLine(
      R"re(\{"seq":(\d+),"path":"([^"]*)","start_ts":"([^"]*)","end_ts":"([^"]*)"\})re");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      out.push_back(IndexLine{.seq = UINT64_MAX, .path = line, .start_ts = {}, .end_ts = {}});
      continue;
    }
    out.push_back(IndexLine{.seq = std::stoull(m[1]),
                            .path = m[2],
                            .start_ts = velto_time::parse_rfc3339(m[3].str())->utc,
                            .end_ts = velto_time::parse_rfc3339(m[4].str())->utc});
  }
  return out;
}

// A source of frames in virtual time: the pipeline's monotonic clock is `now`, its wall clock
// stands still at `wall0`, and free space is whatever `free` says.
class Rig {
 public:
  static constexpr std::uint32_t kWidth = 64, kHeight = 36;
  static constexpr auto kFrame = std::chrono::nanoseconds(33'333'333);  // 30 fps

  // Detached finalisations may still hold segments of the fake encoder.
  ~Rig() { qz_recorder::pipeline::wait_for_detached_work(std::chrono::seconds(10)); }

  velto_testing::TempDir dir;
  FakeEncoders encoders;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  velto_time::Instant wall0{velto_time::civil_to_unix(2025, 3, 5, 14, 7, 9), 0};
  std::optional<velto_base::Result<std::uint64_t>> free;  // nullopt: plenty
  int free_queries = 0;

  qz_recorder::pipeline::CaptureSettings settings() const {
    return qz_recorder::pipeline::CaptureSettings{.status_sender = std::nullopt,
                                                  .session_id = "5f0c1d2e-3a4b-4c5d-8e6f-708192a3b4c5",
                                                  .source_id = "monitor-1",
                                                  .root = dir.path(),
                                                  .segment_secs = 4,
                                                  .min_free_bytes = 209'715'200,
                                                  .start_seq = 0,
                                                  .width = kWidth,
                                                  .height = kHeight,
                                                  .frame_rate = 30,
                                                  .bitrate = 1'000'000};
  }

  qz_recorder::pipeline::PipelineServices services() {
    return qz_recorder::pipeline::PipelineServices{
        .monotonic_now = [this] { return now; },
        .wall_now = [this] { return wall0; },
        .free_bytes = [this](const std::filesystem::path&) -> velto_base::Result<std::uint64_t> {
          ++free_queries;
          return free ? *free : velto_base::Result<std::uint64_t>(std::uint64_t{1} << 40);
        },
        .encoders = &encoders};
  }

  velto_base::Result<std::unique_ptr<qz_recorder::pipeline::VideoPipeline>> make(
      const qz_recorder::pipeline::CaptureSettings& s) {
    return qz_recorder::pipeline::handler_new(s, services());
  }
  velto_base::Result<std::unique_ptr<qz_recorder::pipeline::VideoPipeline>> make() {
    return make(settings());
  }

  // Moves the clock on by `after`, then delivers one frame; true when the pipeline asked to stop.
  bool frame(qz_recorder::pipeline::VideoPipeline& p, std::chrono::nanoseconds after = kFrame) {
    now += after;
    const auto ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / 100;
    capture_layer::Frame f(
        capture_layer::Surface{.bytes = pixels_, .width = kWidth, .height = kHeight, .row_pitch = kWidth * 4},
        ticks, std::nullopt, session_);
    capture_layer::CaptureControl control;
    EXPECT_TRUE(p.on_frame_arrived(f, control));
    return control.stop_requested();
  }

  std::filesystem::path source_dir() const { return dir / "sessions" / settings().session_id / "monitor-1"; }
  // In seq order, once every detached finalisation is done (one-off threads may append out of order).
  std::vector<IndexLine> index() const {
    EXPECT_TRUE(qz_recorder::pipeline::wait_for_detached_work(std::chrono::seconds(10)));
    auto lines = read_index(source_dir() / "index.jsonl");
    std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    return lines;
  }
  // The wall-clock instant of monotonic time `t`, by the pipeline's rule.
  velto_time::Instant wall_at(std::chrono::steady_clock::time_point t,
                              std::chrono::steady_clock::time_point t0) const {
    return wall0.plus(std::chrono::duration_cast<std::chrono::nanoseconds>(t - t0));
  }

 private:
  std::vector<std::uint8_t> pixels_ = std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4, 90);
  std::vector<std::uint8_t> session_;
};

}  // namespace pipeline_fakes
