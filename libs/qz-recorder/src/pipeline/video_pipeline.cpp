#include "qz_recorder/pipeline/video_pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "pipeline/log_target.hpp"
#include "qz_recorder/index_writer.hpp"
#include "velto_log/log.hpp"

namespace qz_recorder::pipeline {
namespace {

using Clock = std::chrono::steady_clock;

// Durations between instants never count negative: a later reading that is earlier gives 0.
Clock::duration elapsed(Clock::time_point from, Clock::time_point to) {
  return to > from ? to - from : Clock::duration::zero();
}

std::int64_t whole_seconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

velto_time::Instant plus(const velto_time::Instant& t, Clock::duration d) {
  return t.plus(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Segment numbers already taken by files of an earlier run (or of a finalisation still under way)
// are passed over, at most this many in a row.
constexpr int kMaxTakenNumbers = 10'000;

}  // namespace

VideoPipeline::VideoPipeline(CaptureSettings settings, PipelineServices services)
    : settings_(std::move(settings)),
      services_(std::move(services)),
      layout_(session_layout(settings_.root, settings_.session_id)) {}

VideoPipeline::~VideoPipeline() {
  finish_final_segment();
}

velto_base::Result<std::unique_ptr<VideoPipeline>> handler_new(CaptureSettings settings,
                                                               PipelineServices services) {
  std::unique_ptr<VideoPipeline> p(new VideoPipeline(std::move(settings), std::move(services)));
  auto writer = open_index_writer(index_path(p->layout_, p->settings_.source_id));
  if (!writer) return std::unexpected(std::move(writer.error()));
  p->index_ = std::make_shared<SharedIndex>(std::move(*writer));
  const std::uint64_t min = p->settings_.min_free_bytes;
  p->stop_threshold_ = min;
  p->warn_threshold_ = min > std::numeric_limits<std::uint64_t>::max() / 10
                           ? std::numeric_limits<std::uint64_t>::max()
                           : min * 10;
  auto finalizer = Finalizer::start(p->index_);
  if (!finalizer) return std::unexpected(std::move(finalizer.error()));
  p->finalizer_ = std::move(*finalizer);
  p->seq_ = p->settings_.start_seq;
  p->nv12_input_ = nv12_input_enabled();
  p->encode_ = EncodeState{.source_id = p->settings_.source_id,
                           .seq = p->seq_,
                           .encoder = {p->settings_.width, p->settings_.height},
                           .nv12_input = p->nv12_input_,
                           .last_logged = {}};
  // A failure drops what was built: the finaliser is closed and its worker joined.
  auto encoder = p->open_encoder();
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  p->encoder_.emplace(std::move(*encoder));
  // The clocks only now: the first segment's time starts as close to its first frame as it can,
  // not an encoder start-up (50 ms and more) before it.
  p->seg_start_ = p->last_frame_ = p->services_.monotonic_now();
  p->start_ts_ = p->services_.wall_now();
  return p;
}

capture_layer::NewHandler pipeline_handler(CaptureSettings settings, PipelineServices services) {
  return [settings = std::move(settings),
          services =
              std::move(services)]() -> velto_base::Result<std::unique_ptr<capture_layer::CaptureHandler>> {
    auto pipeline = handler_new(settings, services);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    return std::unique_ptr<capture_layer::CaptureHandler>(std::move(*pipeline));
  };
}

velto_base::Result<capture_layer::SegmentEncoder> VideoPipeline::open_encoder() {
  const std::string& source_id = settings_.source_id;
  std::filesystem::path path;
  // Segment files are created exclusively: a file already there belongs to footage of its own (an
  // indexed segment of an earlier run, or one still being finished) and is never overwritten. The
  // one exception is this run's own file of a segment whose encoder failed.
  for (int taken = 0;; ++taken) {
    path = segment_path(layout_, source_id, seq_);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return velto_base::fail(
          velto_base::os_error(ec).context(fmt::format("mkdir {}", path.parent_path().string())));
    }
    if (replaceable_seq_ == seq_) {
      // Unlinked rather than truncated: the failed encoder may still be writing to its file.
      std::filesystem::remove(path, ec);
      replaceable_seq_.reset();
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    const int err = errno;
    if (err != EEXIST || taken >= kMaxTakenNumbers) {
      return velto_base::fail(velto_base::os_error(err).context(fmt::format("create {}", path.string())));
    }
    VLOG_WARN(kLogTarget, "qz-recorder: segment file {} exists; continuing at seq {}", path.string(),
              seq_ + 1);
    ++seq_;
  }

  auto drop_file = [&] {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  };
  const capture_layer::VideoEncodingSettings video{.sub_type = capture_layer::VideoSubtype::H264,
                                                   .bitrate = settings_.bitrate,
                                                   .width = settings_.width,
                                                   .height = settings_.height,
                                                   .frame_rate = settings_.frame_rate,
                                                   .pixel_aspect_ratio = {1, 1},
                                                   .disabled = false,
                                                   .nv12_input = nv12_input_};
  const capture_layer::AudioEncodingSettings audio{.bitrate = 192'000,
                                                   .channel_count = 2,
                                                   .sample_rate = 48'000,
                                                   .bits_per_sample = 16,
                                                   .sub_type = capture_layer::AudioSubtype::AAC,
                                                   .disabled = true};
  const capture_layer::ContainerSettings container{.sub_type = capture_layer::ContainerSubtype::MPEG4};
  // One encoder serves the whole run; a new one only when it failed (same settings, same
  // parameter sets, so clips still join the segments).
  if (!run_ || run_->failed()) {
    run_.reset();
    auto run = services_.encoders != nullptr
                   ? capture_layer::EncoderRun::open(video, audio, container, *services_.encoders)
                   : capture_layer::EncoderRun::open(video, audio, container);
    if (!run) {
      drop_file();
      return std::unexpected(std::move(run.error()));
    }
    run_ = std::move(*run);
  }
  auto encoder = capture_layer::SegmentEncoder::create(run_, path);
  if (!encoder) {
    drop_file();
    return std::unexpected(std::move(encoder.error()));
  }
  using velto_log::field;
  VLOG_FIELDS(
      velto_log::Level::Info, kLogTarget,
      VLOG_FIELD_LIST(field("source_id", source_id), field("seq", seq_), field("width", settings_.width),
                      field("height", settings_.height), field("frame_rate", settings_.frame_rate),
                      field("bitrate", settings_.bitrate), field("hw_transcode", !hw_transcode_disabled()),
                      field("nv12_input", nv12_input_)),
      "qz-recorder: encoder opened (H.264)");
  return encoder;
}

void VideoPipeline::send_status(PipelineEvent event) {
  if (settings_.status_sender) settings_.status_sender->send(std::move(event));
}

void VideoPipeline::report_stopped(std::string_view reason) {
  if (stop_reported_) return;
  stop_reported_ = true;
  send_status(Stopped{settings_.source_id, fmt::format("{}{}", kStreamStoppedPrefix, reason)});
}

bool VideoPipeline::check_disk(capture_layer::CaptureControl& control) {
  auto free = services_.free_bytes(settings_.root);
  if (!free) return false;  // tried again at the next check
  using velto_log::field;
  if (*free <= stop_threshold_) {
    VLOG_FIELDS(velto_log::Level::Warn, kLogTarget,
                VLOG_FIELD_LIST(field("source_id", settings_.source_id), field("free_bytes", *free)),
                "qz-recorder: low disk space, stopping recording cleanly");
    send_status(DiskFull{settings_.source_id, *free});
    control.stop();
    return true;
  }
  if (*free > warn_threshold_) {
    low_space_warned_ = false;
  } else if (!low_space_warned_) {
    low_space_warned_ = true;
    VLOG_FIELDS(velto_log::Level::Warn, kLogTarget,
                VLOG_FIELD_LIST(field("source_id", settings_.source_id), field("free_bytes", *free)),
                "qz-recorder: free disk space is low; recording continues");
    send_status(DiskLow{settings_.source_id, *free});
  }
  return false;
}

void VideoPipeline::hand_off(velto_time::Instant end_ts) {
  FinalizeJob job{
      .encoder = std::move(*encoder_),
      .segment = qz_core::footage::Segment{.seq = seq_,
                                           .path = segment_path(layout_, settings_.source_id, seq_),
                                           .start_ts = start_ts_,
                                           .end_ts = end_ts}};
  encoder_.reset();
  finalizer_->hand_off(std::move(job));
}

velto_base::Status VideoPipeline::on_frame_arrived(capture_layer::Frame& frame,
                                                   capture_layer::CaptureControl& control) {
  ++frames_total_;
  // The open segment stays open; it is finalised when the capture closes.
  if (frames_total_ % kDiskCheckEvery == 0 && check_disk(control)) return {};

  const auto now = services_.monotonic_now();
  const std::int64_t length = std::max<std::int64_t>(settings_.segment_secs, 0);

  // A gap: no frame for longer than a segment. The segment ends at the previous frame, and the
  // time of the gap belongs to no segment.
  if (encoder_ && whole_seconds(elapsed(last_frame_, now)) > length) {
    const auto end_ts = plus(start_ts_, elapsed(seg_start_, last_frame_));
    if (frames_in_segment_ > 0) {
      hand_off(end_ts);
    } else {
      auto encoder = std::make_shared<capture_layer::SegmentEncoder>(std::move(*encoder_));
      encoder_.reset();
      run_detached(seq_,
                   [encoder = std::move(encoder), path = segment_path(layout_, settings_.source_id, seq_),
                    seq = seq_] { discard_frameless_segment(std::move(*encoder), path, seq); });
    }
    ++seq_;
    frames_in_segment_ = 0;
    start_ts_ = plus(start_ts_, elapsed(seg_start_, now));
    seg_start_ = now;
  }
  last_frame_ = now;

  // Rotation: the first frame at which a whole segment length has passed closes the segment; the
  // next one starts exactly where it ended.
  if (whole_seconds(elapsed(seg_start_, now)) >= length) {
    const auto end_ts = plus(start_ts_, elapsed(seg_start_, now));
    if (encoder_) hand_off(end_ts);
    ++seq_;
    frames_in_segment_ = 0;
    start_ts_ = end_ts;
    seg_start_ = services_.monotonic_now();
    if (auto opened = open_encoder()) {
      encoder_.emplace(std::move(*opened));
    } else {
      VLOG_WARN(kLogTarget, "qz-recorder: open_encoder seq {} failed (retrying next frame): {:#}", seq_,
                opened.error());
    }
  }

  if (!encoder_) {
    auto opened = open_encoder();
    if (!opened) {
      if (note_frame_failure(fmt::format("open_encoder seq {}: {}", seq_, opened.error().message()))) {
        control.stop();
      }
      return {};
    }
    encoder_.emplace(std::move(*opened));
  }

  encode_.seq = seq_;
  auto sent = encode_frame(encode_, *encoder_, frame);
  if (sent) {
    failures_ = 0;
    ++frames_in_segment_;
    return {};
  }
  // The encoder is dropped unfinished, away from the capture thread; its file stays unindexed
  // until a later frame of the same segment replaces it.
  auto dropped = std::make_shared<capture_layer::SegmentEncoder>(std::move(*encoder_));
  encoder_.reset();
  replaceable_seq_ = seq_;
  run_detached(seq_, [dropped = std::move(dropped)]() mutable { dropped.reset(); });
  if (note_frame_failure(fmt::format("encode_frame: {}", sent.error().message()))) control.stop();
  return {};
}

bool VideoPipeline::note_frame_failure(const std::string& message) {
  if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  if (failures_ < kMaxFrameFailures) {
    VLOG_WARN(kLogTarget, "qz-recorder: frame failure {}/{} ({}); retrying next frame", failures_,
              kMaxFrameFailures, message);
    return false;
  }
  VLOG_ERROR(kLogTarget,
             "qz-recorder: {} consecutive frame failures ({}) \u2014 stopping capture cleanly; device lost?",
             failures_, message);
  // Without a report the source would stay Running while nothing records.
  report_stopped(fmt::format("{} consecutive frame failures ({})", failures_, message));
  return true;
}

velto_base::Status VideoPipeline::on_closed() {
  finish_final_segment();
  return {};
}

velto_base::Status VideoPipeline::on_ended(std::string_view reason) {
  finish_final_segment();
  VLOG_FIELDS(velto_log::Level::Warn, kLogTarget,
              VLOG_FIELD_LIST(velto_log::field("source_id", settings_.source_id)),
              "qz-recorder: the desktop ended the capture: {}", reason);
  report_stopped(reason);
  return {};
}

void VideoPipeline::finish_final_segment() {
  if (encoder_) {
    const auto path = segment_path(layout_, settings_.source_id, seq_);
    if (frames_in_segment_ > 0) {
      // The segment ends at its last frame, not at the close.
      FinalizeJob job{
          .encoder = std::move(*encoder_),
          .segment = qz_core::footage::Segment{.seq = seq_,
                                               .path = path,
                                               .start_ts = start_ts_,
                                               .end_ts = plus(start_ts_, elapsed(seg_start_, last_frame_))}};
      encoder_.reset();
      if (finalizer_) {
        finalizer_->final_hand_off(std::move(job));
      } else {
        finalize_segment(std::move(job), *index_);
      }
    } else {
      using velto_log::field;
      VLOG_FIELDS(velto_log::Level::Info, kLogTarget,
                  VLOG_FIELD_LIST(field("source_id", settings_.source_id), field("seq", seq_)),
                  "qz-recorder: final segment had no frames (source not producing) \u2014 discarding");
      capture_layer::SegmentEncoder encoder = std::move(*encoder_);
      encoder_.reset();
      discard_frameless_segment(std::move(encoder), path, seq_);
    }
  }
  if (finalizer_) {
    finalizer_->close();
    finalizer_.reset();
  }
}

}  // namespace qz_recorder::pipeline
