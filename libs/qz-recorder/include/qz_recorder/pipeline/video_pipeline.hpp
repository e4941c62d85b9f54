#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture_layer/capture.hpp"
#include "capture_layer/encoder.hpp"
#include "qz_recorder/disk.hpp"
#include "qz_recorder/encode_path.hpp"
#include "qz_recorder/footage_layout.hpp"
#include "qz_recorder/pipeline/finalizer.hpp"
#include "qz_recorder/pipeline/status.hpp"
#include "velto_base/error.hpp"
#include "velto_time/time.hpp"

// The video recording pipeline: the capture handler of one monitor or window. It cuts the frame
// stream into segments, encodes every frame, hands each closed segment to its finaliser, watches
// the free disk space and counts frame failures.
namespace qz_recorder::pipeline {

// Built per source by the launcher and handed to the pipeline when the capture starts.
struct CaptureSettings {
  std::optional<PipelineEventSender> status_sender;  // absent: no status messages
  std::string session_id;
  std::string source_id;          // monitor-1, window:1312, ...
  std::filesystem::path root;     // the raw-footage root
  std::int64_t segment_secs = 4;  // 0 or less counts as 0
  std::uint64_t min_free_bytes = disk::kDefaultMinFreeBytes;
  std::uint64_t start_seq = 0;  // 0 for a new session, the next free number for a relaunch
  std::uint32_t width = 0;      // the encoder size of the source
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 30;
  std::uint32_t bitrate = 0;
};

// What the pipeline takes from its surroundings; tests put fakes here.
struct PipelineServices {
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<velto_time::Instant()> wall_now = [] { return velto_time::Instant::now(); };
  disk::FreeBytesQuery free_bytes = disk::free_bytes;
  capture_layer::VideoEncoderFactory* encoders = nullptr;  // null: the platform's
};

inline constexpr std::uint32_t kMaxFrameFailures = 120;
// What a Stopped report's reason starts with: the application relaunches such a source.
inline constexpr std::string_view kStreamStoppedPrefix = "stream-stopped: ";
inline constexpr std::uint64_t kDiskCheckEvery = 120;  // frame calls

class VideoPipeline final : public capture_layer::CaptureHandler {
 public:
  // Finishes the final segment (if on_closed did not) and waits for the finaliser.
  ~VideoPipeline() override;
  VideoPipeline(const VideoPipeline&) = delete;
  VideoPipeline& operator=(const VideoPipeline&) = delete;

  // Always succeeds; a stop request (disk full, too many failures) goes through `control`.
  velto_base::Status on_frame_arrived(capture_layer::Frame& frame,
                                      capture_layer::CaptureControl& control) override;
  // The captured item closed: finishes the final segment.
  velto_base::Status on_closed() override;
  // The desktop ended the capture (a screen cast revoked): the final segment is finished, and the
  // source is reported stopped ("stream-stopped: {reason}") for the watchdog to start it again.
  velto_base::Status on_ended(std::string_view reason) override;

 private:
  friend velto_base::Result<std::unique_ptr<VideoPipeline>> handler_new(CaptureSettings settings,
                                                                        PipelineServices services);
  VideoPipeline(CaptureSettings settings, PipelineServices services);

  velto_base::Result<capture_layer::SegmentEncoder> open_encoder();
  bool note_frame_failure(const std::string& message);
  void finish_final_segment();
  bool check_disk(capture_layer::CaptureControl& control);
  void hand_off(velto_time::Instant end_ts);
  void send_status(PipelineEvent event);
  // Tells the application, once, that this source no longer records and why ("stream-stopped: "
  // and the reason), so that it is stopped, shown as down and relaunched.
  void report_stopped(std::string_view reason);

  CaptureSettings settings_;
  PipelineServices services_;
  SessionLayout layout_;
  std::shared_ptr<SharedIndex> index_;
  std::unique_ptr<Finalizer> finalizer_;
  std::shared_ptr<capture_layer::EncoderRun> run_;
  std::optional<capture_layer::SegmentEncoder> encoder_;
  std::chrono::steady_clock::time_point seg_start_, last_frame_;
  velto_time::Instant start_ts_;
  std::uint64_t stop_threshold_ = 0;
  std::uint64_t warn_threshold_ = 0;
  bool low_space_warned_ = false;
  bool stop_reported_ = false;
  std::uint64_t seq_ = 0;
  std::uint64_t frames_total_ = 0;
  std::uint64_t frames_in_segment_ = 0;
  std::uint32_t failures_ = 0;
  bool nv12_input_ = false;
  EncodeState encode_;
  // The segment whose file this run created and whose encoder was dropped unindexed after a
  // failure: the only existing segment file the pipeline may replace.
  std::optional<std::uint64_t> replaceable_seq_;
};

// Creates the pipeline: opens the source's index, starts the finaliser, reads the clocks and opens
// the first segment's encoder. Its error makes the capture fail to start.
velto_base::Result<std::unique_ptr<VideoPipeline>> handler_new(CaptureSettings settings,
                                                               PipelineServices services = {});

// The capture thread's handler factory for one source: handler_new on the capture thread.
capture_layer::NewHandler pipeline_handler(CaptureSettings settings, PipelineServices services = {});

}  // namespace qz_recorder::pipeline
