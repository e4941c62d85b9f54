// The Linux video encoder: one libx264 encoder per recording run, in process. Each segment of the
// run is its own progressive MP4 whose first frame is a forced IDR frame, so rate control carries
// from segment to segment while every segment decodes alone. SPS and PPS exist once per run and
// live only in each file's sample entry.
//
// A send copies the caller's frame into a free slot and returns; the run's worker thread converts
// it (BGRA to I420 on libyuv, scaled when the picture has another size; NV12 by the fixed formulas)
// and encodes it, so neither conversion nor encoding holds up the caller. At most one frame waits
// while the worker is busy with another.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include <fmt/format.h>

extern "C" {
#include <x264.h>
}

#include "capture_layer/encoder.hpp"
#include "capture_layer/image_scale.hpp"
#include "segment_mp4.hpp"
#include "velto_base/panic.hpp"
#include "velto_base/thread.hpp"
#include "velto_log/log.hpp"

namespace capture_layer {
namespace {

constexpr const char* kEncoderLogTarget = "capture_layer::encoder";
// Media ticks per second of every segment's track; one value for all segments, so clips can join them.
constexpr std::uint32_t kTimescale = 90'000;
constexpr std::size_t kPlaneAlign = 64;
// Frames copied and waiting for the worker, besides the one it converts.
constexpr std::size_t kSlots = 2;

std::size_t align_up(std::size_t n) {
  return (n + kPlaneAlign - 1) / kPlaneAlign * kPlaneAlign;
}

void x264_log(void*, int level, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (level <= X264_LOG_ERROR) {
    VLOG_ERROR(kEncoderLogTarget, "x264: {}", line);
  } else {
    VLOG_WARN(kEncoderLogTarget, "x264: {}", line);
  }
}

// 64-byte aligned memory, so the converters take their fast paths at any width.
class AlignedBytes {
 public:
  AlignedBytes() = default;
  explicit AlignedBytes(std::size_t size) { resize(size); }
  ~AlignedBytes() { std::free(data_); }
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;

  // Grows (never shrinks); the contents are not kept.
  void resize(std::size_t size) {
    if (size <= size_) return;
    std::free(data_);
    data_ = static_cast<std::uint8_t*>(std::aligned_alloc(kPlaneAlign, align_up(size)));
    if (data_ == nullptr) velto_base::panic("out of memory for an encoder picture");
    size_ = size;
  }
  std::uint8_t* data() { return data_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// An I420 picture of our own at any size (chroma rounded up for odd sizes).
struct I420Buffer {
  void reserve(std::uint32_t width, std::uint32_t height) {
    planes.y_stride = static_cast<std::uint32_t>(align_up(width));
    planes.u_stride = planes.v_stride = static_cast<std::uint32_t>(align_up((width + 1) / 2));
    const std::size_t luma = std::size_t{planes.y_stride} * height;
    const std::size_t chroma = std::size_t{planes.u_stride} * ((height + 1) / 2);
    bytes.resize(luma + 2 * chroma);
    planes.y = bytes.data();
    planes.u = planes.y + luma;
    planes.v = planes.u + chroma;
  }
  AlignedBytes bytes;
  I420Planes planes;
};

// The encoder's input picture.
class Picture {
 public:
  Picture(int csp, std::uint32_t width, std::uint32_t height) {
    x264_picture_init(&pic_);
    pic_.img.i_csp = csp;
    const std::size_t stride = align_up(width);
    const std::size_t luma = stride * height;
    if (csp == X264_CSP_NV12) {
      pic_.img.i_plane = 2;
      storage_.resize(luma + stride * (height / 2));
      pic_.img.plane[0] = storage_.data();
      pic_.img.plane[1] = storage_.data() + luma;
      pic_.img.i_stride[0] = pic_.img.i_stride[1] = static_cast<int>(stride);
    } else {
      pic_.img.i_plane = 3;
      const std::size_t chroma_stride = align_up(width / 2);
      const std::size_t chroma = chroma_stride * (height / 2);
      storage_.resize(luma + 2 * chroma);
      pic_.img.plane[0] = storage_.data();
      pic_.img.plane[1] = storage_.data() + luma;
      pic_.img.plane[2] = storage_.data() + luma + chroma;
      pic_.img.i_stride[0] = static_cast<int>(stride);
      pic_.img.i_stride[1] = pic_.img.i_stride[2] = static_cast<int>(chroma_stride);
    }
  }

  x264_picture_t* get() { return &pic_; }
  I420Planes i420() const {
    return {.y = pic_.img.plane[0],
            .y_stride = static_cast<std::uint32_t>(pic_.img.i_stride[0]),
            .u = pic_.img.plane[1],
            .u_stride = static_cast<std::uint32_t>(pic_.img.i_stride[1]),
            .v = pic_.img.plane[2],
            .v_stride = static_cast<std::uint32_t>(pic_.img.i_stride[2])};
  }
  Nv12Planes nv12() const {
    return {.y = pic_.img.plane[0],
            .y_stride = static_cast<std::uint32_t>(pic_.img.i_stride[0]),
            .uv = pic_.img.plane[1],
            .uv_stride = static_cast<std::uint32_t>(pic_.img.i_stride[1])};
  }

 private:
  x264_picture_t pic_{};
  AlignedBytes storage_;
};

// NAL units of x264's output, each already behind its 4-byte length (b_annexb = 0).
std::vector<std::uint8_t> nal_payload(const x264_nal_t& nal) {
  constexpr int kPrefix = 4;
  if (nal.i_payload <= kPrefix) return {};
  return {nal.p_payload + kPrefix, nal.p_payload + nal.i_payload};
}

struct HeldSample {
  std::vector<std::uint8_t> bytes;
  std::int64_t dts = 0;
  bool sync = false;
};

// One segment of the run. The counters and the error are guarded by the run's mutex; the writer and
// the held sample belong to the worker until every queued frame is done, then to the finisher.
struct SegmentState {
  std::unique_ptr<SegmentMp4Writer> writer;
  std::optional<HeldSample> held;
  bool first_sample = true;
  std::uint64_t queued = 0;
  std::uint64_t done = 0;
  std::optional<Error> error;   // a failure of this segment's file
  bool error_reported = false;  // by a send (finish reports it again)
  bool run_failure_reported = false;
  bool finished = false;
};

enum class InputKind : std::uint8_t {
  Bgra,    // BGRA8 at the encoder's size
  Nv12,    // NV12 at the encoder's size
  Scaled,  // BGRA8 at another size
};

struct Slot {
  AlignedBytes bytes;
  InputKind kind = InputKind::Bgra;
  std::uint32_t width = 0, height = 0;
};

struct Job {
  std::shared_ptr<SegmentState> segment;
  std::size_t slot = 0;
  std::int64_t pts = 0;
  bool idr = false;
};

Error write_error(const Error& e, std::string_view step) {
  return encoder_error::platform(fmt::format("{}: {}", step, e.chain()));
}

class X264Run final : public VideoEncoderBackend, public std::enable_shared_from_this<X264Run> {
 public:
  static Result<std::shared_ptr<VideoEncoderBackend>> open(const VideoEncodingSettings& video,
                                                           const AudioEncodingSettings& audio,
                                                           const ContainerSettings& container) {
    if (video.sub_type != VideoSubtype::H264) {
      return std::unexpected(encoder_error::platform(
          fmt::format("video subtype {} is not supported (only H264)", subtype_name(video.sub_type))));
    }
    if (container.sub_type != ContainerSubtype::MPEG4) {
      return std::unexpected(encoder_error::platform(
          fmt::format("container {} is not supported (only MPEG4)", subtype_name(container.sub_type))));
    }
    if (!audio.disabled) {
      return std::unexpected(
          encoder_error::platform("audio streams are not supported by the segment encoder"));
    }
    if (video.width == 0 || video.height == 0 || video.width % 2 != 0 || video.height % 2 != 0 ||
        video.width > kMaxConvertSide || video.height > kMaxConvertSide || video.frame_rate == 0) {
      return std::unexpected(encoder_error::platform(
          fmt::format("invalid picture {}x{} at {} fps (sizes must be even and not zero)", video.width,
                      video.height, video.frame_rate)));
    }
    std::shared_ptr<X264Run> run(new X264Run(video));
    VELTO_TRY(run->open_x264());
    X264Run* self = run.get();
    auto thread = velto_base::spawn_thread({.name = "video-encode"}, [self] { self->worker(); });
    if (!thread) return std::unexpected(encoder_error::platform(thread.error().chain()));
    run->worker_ = std::move(*thread);
    return std::shared_ptr<VideoEncoderBackend>(std::move(run));
  }

  ~X264Run() override {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (x264_) x264_encoder_close(x264_);
  }

  Result<std::unique_ptr<SegmentBackend>> open_segment(const std::filesystem::path& path) override;

  bool failed() const override {
    std::lock_guard lock(mutex_);
    return failure_.has_value();
  }

  const VideoEncodingSettings& video() const { return video_; }

  Status submit(const std::shared_ptr<SegmentState>& seg, InputKind kind, const Surface& picture,
                std::int64_t timestamp);
  Status finish_segment(SegmentState& seg);

 private:
  explicit X264Run(const VideoEncodingSettings& video)
      : video_(video),
        picture_(video.nv12_input ? X264_CSP_NV12 : X264_CSP_I420, video.width, video.height) {}

  Status open_x264();
  void worker();
  Status convert(Slot& slot);
  Status encode(const Job& job);
  void take_sample(SegmentState& seg, const std::uint8_t* data, std::size_t size, std::int64_t dts,
                   bool sync);
  std::int64_t next_pts(std::int64_t timestamp);
  void fail_segment(SegmentState& seg, Error error);

  VideoEncodingSettings video_;
  x264_t* x264_ = nullptr;
  std::vector<std::uint8_t> sps_, pps_, sei_;

  // Worker side only.
  Picture picture_;
  I420Buffer scratch_i420_;
  AlignedBytes scratch_bgra_;
  std::deque<std::shared_ptr<SegmentState>> in_flight_;  // frames given to x264, oldest first

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Slot slots_[kSlots];
  bool slot_busy_[kSlots] = {false, false};
  std::deque<Job> queue_;
  std::optional<Error> failure_;  // the encoder's own failure; ends the worker
  bool ending_ = false;
  bool worker_ended_ = false;
  std::optional<std::int64_t> first_timestamp_, last_pts_;
  bool warned_pts_ = false;

  velto_base::Thread worker_;
};

class X264Segment final : public SegmentBackend {
 public:
  X264Segment(std::shared_ptr<X264Run> run, std::shared_ptr<SegmentState> state)
      : run_(std::move(run)), state_(std::move(state)) {}
  ~X264Segment() override {
    if (!state_->finished) (void)run_->finish_segment(*state_);
  }

  Status send_surface(const Surface& surface, std::int64_t timestamp) override {
    const auto& v = run_->video();
    if (surface.color_format != kBgra8 || surface.width != v.width || surface.height != v.height ||
        v.nv12_input) {
      return std::unexpected(encoder_error::platform(fmt::format(
          "surface {}x{} of format {} does not match the encoder's BGRA8 input of {}x{}", surface.width,
          surface.height, static_cast<std::uint32_t>(surface.color_format), v.width, v.height)));
    }
    if (surface.row_pitch < v.width * 4u ||
        surface.bytes.size() < static_cast<std::size_t>(surface.row_pitch) * surface.height) {
      return std::unexpected(
          encoder_error::platform("surface holds fewer bytes than its size and row pitch"));
    }
    return run_->submit(state_, InputKind::Bgra, surface, timestamp);
  }

  Status send_buffer(std::span<const std::uint8_t> bytes, std::int64_t timestamp) override {
    const auto& v = run_->video();
    const std::size_t pixels = static_cast<std::size_t>(v.width) * v.height;
    const std::size_t need = v.nv12_input ? pixels * 3 / 2 : pixels * 4;
    if (bytes.size() < need) {
      return std::unexpected(encoder_error::platform(
          fmt::format("frame of {} bytes is smaller than one {}x{} {} frame ({} bytes)", bytes.size(),
                      v.width, v.height, v.nv12_input ? "NV12" : "BGRA8", need)));
    }
    const Surface frame{.bytes = bytes,
                        .width = v.width,
                        .height = v.height,
                        .row_pitch = v.nv12_input ? v.width : v.width * 4,
                        .color_format = kBgra8};
    return run_->submit(state_, v.nv12_input ? InputKind::Nv12 : InputKind::Bgra, frame, timestamp);
  }

  Status send_scaled(const Surface& picture, std::int64_t timestamp) override {
    const bool usable =
        picture.color_format == kBgra8 && picture.width > 0 && picture.height > 0 &&
        picture.width <= kMaxConvertSide && picture.height <= kMaxConvertSide &&
        picture.row_pitch >= picture.width * 4u &&
        picture.bytes.size() >=
            static_cast<std::size_t>(picture.row_pitch) * (picture.height - 1) + picture.width * 4u;
    if (!usable) {
      return std::unexpected(encoder_error::platform(
          fmt::format("picture {}x{} of format {} with a row pitch of {} cannot be scaled", picture.width,
                      picture.height, static_cast<std::uint32_t>(picture.color_format), picture.row_pitch)));
    }
    return run_->submit(state_, InputKind::Scaled, picture, timestamp);
  }

  Status finish() override { return run_->finish_segment(*state_); }

 private:
  std::shared_ptr<X264Run> run_;
  std::shared_ptr<SegmentState> state_;
};

Result<std::unique_ptr<SegmentBackend>> X264Run::open_segment(const std::filesystem::path& path) {
  {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
  }
  SegmentTrackInfo track{
      .width = video_.width, .height = video_.height, .timescale = kTimescale, .sps = sps_, .pps = pps_};
  auto writer = create_segment_mp4(path, track);
  if (!writer) {
    if (writer.error().code() != 0) return std::unexpected(encoder_error::io(writer.error().message()));
    return std::unexpected(encoder_error::platform(writer.error().chain()));
  }
  auto state = std::make_shared<SegmentState>();
  state->writer = std::move(*writer);
  return std::unique_ptr<SegmentBackend>(new X264Segment(shared_from_this(), std::move(state)));
}

Status X264Run::open_x264() {
  x264_param_t p;
  if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0) {
    return std::unexpected(encoder_error::platform("x264 rejected preset veryfast/zerolatency"));
  }
  p.i_csp = video_.nv12_input ? X264_CSP_NV12 : X264_CSP_I420;
  p.i_width = static_cast<int>(video_.width);
  p.i_height = static_cast<int>(video_.height);
  p.i_fps_num = video_.frame_rate;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = kTimescale;
  p.i_threads = X264_THREADS_AUTO;
  // IDR frames only where a segment begins (forced there); none in between.
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_scenecut_threshold = 0;
  p.i_bframe = 0;
  // SPS/PPS only in the sample entry: identical in every segment, as clips require.
  p.b_repeat_headers = 0;
  p.b_annexb = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = static_cast<int>(std::max<std::uint64_t>(1, (video_.bitrate + 500ull) / 1000));
  // A forced IDR at the same quantiser as the P frames around it, not x264's usual finer one: on
  // screen text an intra picture costs some 25 average frames, so the boost at every segment start
  // only bloats the boundary.
  p.rc.f_ip_factor = 1.0f;
  // Plain ABR spends after a still screen what the still frames saved, for a minute or more. The
  // cap bounds any 10 s to 1.25 x 10 s + 2 s of the target, under 1.5x; the buffer of 2 s still
  // holds a whole segment-start IDR (about 0.8 s of the target on text), which a smaller one
  // would starve to a picture the following frames take seconds to repair.
  p.rc.i_vbv_max_bitrate = p.rc.i_bitrate * 5 / 4;
  p.rc.i_vbv_buffer_size = p.rc.i_bitrate * 2;
  p.vui.i_sar_width = static_cast<int>(video_.pixel_aspect_ratio.first);
  p.vui.i_sar_height = static_cast<int>(video_.pixel_aspect_ratio.second);
  // What the conversions produce: BT.601 limited range from sRGB pixels.
  p.vui.b_fullrange = 0;
  p.vui.i_colorprim = 1;  // BT.709 primaries (sRGB)
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 6;  // SMPTE 170M (BT.601)
  p.i_log_level = X264_LOG_WARNING;
  p.pf_log = x264_log;
  if (x264_param_apply_profile(&p, "high") < 0) {
    return std::unexpected(encoder_error::platform("x264 rejected profile high"));
  }
  x264_ = x264_encoder_open(&p);
  if (x264_ == nullptr) {
    return std::unexpected(encoder_error::platform(fmt::format(
        "x264_encoder_open failed for {}x{} at {} bit/s", video_.width, video_.height, video_.bitrate)));
  }
  // Each frame's output must come back from its own encode call, or a segment could not end at its
  // last frame.
  if (x264_encoder_maximum_delayed_frames(x264_) != 0) {
    return std::unexpected(encoder_error::platform("x264 would delay frames"));
  }
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(x264_, &nals, &count) < 0) {
    return std::unexpected(encoder_error::platform("x264_encoder_headers failed"));
  }
  for (int i = 0; i < count; ++i) {
    switch (nals[i].i_type) {
      case NAL_SPS:
        sps_ = nal_payload(nals[i]);
        break;
      case NAL_PPS:
        pps_ = nal_payload(nals[i]);
        break;
      case NAL_SEI:
        // Kept whole (with its length) and put in front of each segment's first sample: it names
        // the settings.
        sei_.assign(nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
        break;
      default:
        break;
    }
  }
  if (sps_.size() < 4 || pps_.empty()) {
    return std::unexpected(encoder_error::platform("x264 gave no SPS or PPS"));
  }
  return {};
}

// 100 ns units to media ticks from the run's first frame, on the grid of the frame rate: tools that
// count time in frames (ffmpeg among them) would otherwise see two frames at one instant whenever a
// late grab is followed by one on time. A frame whose slot is taken goes to the next free one;
// paced captures keep that shift below one interval. Should frames come faster than the rate, a
// frame is never put more than two intervals past its own time and goes one tick after the last
// instead. Called under the mutex.
std::int64_t X264Run::next_pts(std::int64_t timestamp) {
  if (!first_timestamp_) first_timestamp_ = timestamp;
  const std::int64_t rate = video_.frame_rate;
  auto rounded = [](__int128 n, __int128 d) {
    return static_cast<std::int64_t>(n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d));
  };
  auto grid = [&](std::int64_t slot) { return rounded(static_cast<__int128>(slot) * kTimescale, rate); };
  const __int128 elapsed = static_cast<__int128>(timestamp) - *first_timestamp_;
  const std::int64_t own = rounded(elapsed * kTimescale, 10'000'000);
  std::int64_t pts = grid(rounded(elapsed * rate, 10'000'000));
  if (last_pts_ && pts <= *last_pts_) {
    if (own <= *last_pts_ && !warned_pts_) {
      warned_pts_ = true;
      VLOG_WARN(kEncoderLogTarget,
                "encoder: frame time stamp {} does not follow the previous frame; moved forward", timestamp);
    }
    const std::int64_t last_slot =
        static_cast<std::int64_t>(static_cast<__int128>(*last_pts_) * rate / kTimescale);
    const std::int64_t next = grid(last_slot + 1);
    pts = next <= own + 2 * grid(1) ? next : *last_pts_ + 1;
  }
  last_pts_ = pts;
  return pts;
}

Status X264Run::submit(const std::shared_ptr<SegmentState>& seg, InputKind kind, const Surface& picture,
                       std::int64_t timestamp) {
  std::size_t slot = 0;
  {
    std::unique_lock lock(mutex_);
    // A failure is reported by the first send that learns of it, then the stream counts as closed.
    if (seg->error) {
      if (seg->error_reported) return std::unexpected(encoder_error::frame_send());
      seg->error_reported = true;
      return std::unexpected(*seg->error);
    }
    cv_.wait(lock, [&] {
      return failure_ || worker_ended_ ||
             std::find(std::begin(slot_busy_), std::end(slot_busy_), false) != std::end(slot_busy_);
    });
    if (failure_ || worker_ended_) {
      if (failure_ && !seg->run_failure_reported) {
        seg->run_failure_reported = true;
        return std::unexpected(*failure_);
      }
      return std::unexpected(encoder_error::frame_send());
    }
    slot = static_cast<std::size_t>(std::find(std::begin(slot_busy_), std::end(slot_busy_), false) -
                                    std::begin(slot_busy_));
    slot_busy_[slot] = true;
  }

  // The copy, outside the lock: the worker may be converting or encoding meanwhile.
  Slot& s = slots_[slot];
  s.kind = kind;
  s.width = picture.width;
  s.height = picture.height;
  if (kind == InputKind::Scaled && picture.width == video_.width && picture.height == video_.height) {
    s.kind = InputKind::Bgra;
  }
  const std::uint8_t* src = picture.bytes.data();
  if (kind == InputKind::Nv12) {
    const std::size_t w = picture.width, h = picture.height;
    s.bytes.resize(w * h * 3 / 2);
    std::memcpy(s.bytes.data(), src, w * h * 3 / 2);
  } else {
    const std::size_t row = std::size_t{picture.width} * 4;
    s.bytes.resize(row * picture.height);
    if (picture.row_pitch == row) {
      std::memcpy(s.bytes.data(), src, row * picture.height);
    } else {
      for (std::size_t y = 0; y < picture.height; ++y)
        std::memcpy(s.bytes.data() + y * row, src + y * picture.row_pitch, row);
    }
  }

  {
    std::lock_guard lock(mutex_);
    const bool idr = seg->queued == 0;
    ++seg->queued;
    queue_.push_back(Job{.segment = seg, .slot = slot, .pts = next_pts(timestamp), .idr = idr});
  }
  cv_.notify_all();
  return {};
}

Status X264Run::finish_segment(SegmentState& seg) {
  {
    std::unique_lock lock(mutex_);
    seg.finished = true;
    cv_.wait(lock, [&] { return seg.done == seg.queued || failure_ || worker_ended_; });
    if (seg.done < seg.queued) {
      if (failure_) return std::unexpected(*failure_);
      velto_base::panic("Failed to join transcode thread");
    }
  }
  // The worker has let go of this segment: the rest happens here, on the finisher's thread.
  if (seg.error) return std::unexpected(*seg.error);
  if (seg.held) {
    // The last frame lasts one frame interval.
    const auto duration = std::max<std::uint32_t>(1, kTimescale / video_.frame_rate);
    auto written = seg.writer->write_sample(seg.held->bytes, duration, seg.held->sync);
    seg.held.reset();
    if (!written) return std::unexpected(write_error(written.error(), "write sample"));
  }
  auto done = seg.writer->finish();
  if (!done) return std::unexpected(write_error(done.error(), "finish MP4"));
  return {};
}

void X264Run::fail_segment(SegmentState& seg, Error error) {
  std::lock_guard lock(mutex_);
  if (!seg.error) seg.error = std::move(error);
}

Status X264Run::convert(Slot& slot) {
  const std::uint32_t w = video_.width, h = video_.height;
  switch (slot.kind) {
    case InputKind::Nv12: {
      x264_picture_t* pic = picture_.get();
      for (std::size_t y = 0; y < h; ++y)
        std::memcpy(pic->img.plane[0] + y * pic->img.i_stride[0], slot.bytes.data() + y * w, w);
      const std::uint8_t* uv = slot.bytes.data() + std::size_t{w} * h;
      for (std::size_t y = 0; y < h / 2; ++y)
        std::memcpy(pic->img.plane[1] + y * pic->img.i_stride[1], uv + y * w, w);
      return {};
    }
    case InputKind::Bgra: {
      const bool ok = video_.nv12_input ? bgra_to_nv12(slot.bytes.data(), w * 4, w, h, picture_.nv12())
                                        : bgra_to_i420(slot.bytes.data(), w * 4, w, h, picture_.i420());
      if (!ok) return std::unexpected(encoder_error::platform("BGRA conversion failed"));
      return {};
    }
    case InputKind::Scaled: {
      const std::uint32_t sw = slot.width, sh = slot.height;
      if (video_.nv12_input) {
        // The formulas are defined on BGRA at the encoder's size: resize first.
        scratch_bgra_.resize(std::size_t{w} * h * 4);
        if (!resize_bgra_into(slot.bytes.data(), sw * 4, sw, sh, scratch_bgra_.data(), w * 4, w, h) ||
            !bgra_to_nv12(scratch_bgra_.data(), w * 4, w, h, picture_.nv12())) {
          return std::unexpected(encoder_error::platform(fmt::format("scaling {}x{} failed", sw, sh)));
        }
        return {};
      }
      // Converted at its own size, then scaled as I420: 1.5 bytes per pixel to filter instead of 4.
      scratch_i420_.reserve(sw, sh);
      if (!bgra_to_i420(slot.bytes.data(), sw * 4, sw, sh, scratch_i420_.planes) ||
          !scale_i420(scratch_i420_.planes, sw, sh, picture_.i420(), w, h)) {
        return std::unexpected(encoder_error::platform(fmt::format("scaling {}x{} failed", sw, sh)));
      }
      return {};
    }
  }
  return {};
}

void X264Run::worker() {
  // Whatever way the worker ends, waiting senders and finishers must learn of it.
  struct EndMark {
    X264Run* self;
    ~EndMark() {
      {
        std::lock_guard lock(self->mutex_);
        self->worker_ended_ = true;
      }
      self->cv_.notify_all();
    }
  } end_mark{this};
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !queue_.empty() || ending_; });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    auto converted = convert(slots_[job.slot]);
    {
      std::lock_guard lock(mutex_);
      slot_busy_[job.slot] = false;
    }
    cv_.notify_all();
    if (!converted) {
      // This frame is lost to its segment; the run goes on.
      fail_segment(*job.segment, std::move(converted.error()));
    } else if (auto encoded = encode(job); !encoded) {
      std::lock_guard lock(mutex_);
      failure_ = std::move(encoded.error());
      cv_.notify_all();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      ++job.segment->done;
    }
    cv_.notify_all();
  }
}

Status X264Run::encode(const Job& job) {
  x264_picture_t* pic = picture_.get();
  pic->i_pts = job.pts;
  pic->i_type = job.idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
  in_flight_.push_back(job.segment);
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  x264_picture_init(&out);
  const int size = x264_encoder_encode(x264_, &nals, &count, pic, &out);
  if (size < 0) return std::unexpected(encoder_error::platform("x264_encoder_encode failed"));
  if (size == 0) return {};
  std::shared_ptr<SegmentState> seg = std::move(in_flight_.front());
  in_flight_.pop_front();
  take_sample(*seg, nals[0].p_payload, static_cast<std::size_t>(size), out.i_dts, out.b_keyframe != 0);
  return {};
}

// Each sample is written when the next one of its segment arrives, because its duration is the
// distance to it. A segment whose file failed takes no more samples.
void X264Run::take_sample(SegmentState& seg, const std::uint8_t* data, std::size_t size, std::int64_t dts,
                          bool sync) {
  {
    std::lock_guard lock(mutex_);
    if (seg.error) return;
  }
  if (seg.held) {
    const std::int64_t delta = std::max<std::int64_t>(1, dts - seg.held->dts);
    auto written = seg.writer->write_sample(
        seg.held->bytes, static_cast<std::uint32_t>(std::min<std::int64_t>(delta, UINT32_MAX)),
        seg.held->sync);
    seg.held.reset();
    if (!written) {
      fail_segment(seg, write_error(written.error(), "write sample"));
      return;
    }
  }
  HeldSample next{.bytes = {}, .dts = dts, .sync = sync};
  if (seg.first_sample) {
    next.bytes = sei_;
    seg.first_sample = false;
  }
  next.bytes.insert(next.bytes.end(), data, data + size);
  seg.held = std::move(next);
}

class X264Factory final : public VideoEncoderFactory {
 public:
  // libx264 has no hardware path here, so `hardware_allowed` changes nothing.
  Result<std::shared_ptr<VideoEncoderBackend>> open(const VideoEncodingSettings& video,
                                                    const AudioEncodingSettings& audio,
                                                    const ContainerSettings& container, bool) override {
    return X264Run::open(video, audio, container);
  }
};

}  // namespace

VideoEncoderFactory& platform_video_encoder_factory() {
  static X264Factory factory;
  return factory;
}

}  // namespace capture_layer
