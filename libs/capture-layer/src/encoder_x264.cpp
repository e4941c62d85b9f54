// The Linux video encoder: libx264 in process, BGRA converted to I420 by libswscale (NV12 goes to
// x264 as it is), samples written into a progressive MP4 as they come out of the encoder.
//
// One worker thread per encoder runs x264 and the muxer, so the capture thread only converts (its
// copy of the frame) and goes back to capturing; at most one converted frame waits for the worker.

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

extern "C" {
#include <libswscale/swscale.h>
#include <x264.h>
}

#include "capture_layer/encoder.hpp"
#include "segment_mp4.hpp"
#include "velto_base/panic.hpp"
#include "velto_base/thread.hpp"
#include "velto_log/log.hpp"

namespace capture_layer {
namespace {

constexpr const char* kLogTarget = "capture_layer::encoder";
// Media ticks per second of every segment's track; one value for all segments, so clips can join them.
constexpr std::uint32_t kTimescale = 90'000;
constexpr std::size_t kPlaneAlign = 64;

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
    VLOG_ERROR(kLogTarget, "x264: {}", line);
  } else {
    VLOG_WARN(kLogTarget, "x264: {}", line);
  }
}

// A picture in memory of our own: 64-byte aligned planes, so libswscale takes its fast paths at
// any width.
class Picture {
 public:
  Picture(int csp, std::uint32_t width, std::uint32_t height) {
    x264_picture_init(&pic_);
    pic_.img.i_csp = csp;
    const std::size_t luma_stride = align_up(width);
    const std::size_t chroma_rows = height / 2;
    if (csp == X264_CSP_NV12) {
      pic_.img.i_plane = 2;
      strides_[0] = luma_stride;
      strides_[1] = align_up(width);
      sizes_[0] = luma_stride * height;
      sizes_[1] = strides_[1] * chroma_rows;
    } else {
      pic_.img.i_plane = 3;
      strides_[0] = luma_stride;
      strides_[1] = strides_[2] = align_up(width / 2);
      sizes_[0] = luma_stride * height;
      sizes_[1] = sizes_[2] = strides_[1] * chroma_rows;
    }
    const std::size_t total = sizes_[0] + sizes_[1] + sizes_[2];
    storage_ = static_cast<std::uint8_t*>(std::aligned_alloc(kPlaneAlign, total));
    if (storage_ == nullptr) velto_base::panic("out of memory for an encoder picture");
    std::memset(storage_, 0, total);
    std::size_t offset = 0;
    for (int i = 0; i < pic_.img.i_plane; ++i) {
      pic_.img.plane[i] = storage_ + offset;
      pic_.img.i_stride[i] = static_cast<int>(strides_[i]);
      offset += sizes_[i];
    }
  }
  ~Picture() { std::free(storage_); }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  x264_picture_t* get() { return &pic_; }

 private:
  x264_picture_t pic_{};
  std::size_t strides_[3] = {0, 0, 0};
  std::size_t sizes_[3] = {0, 0, 0};
  std::uint8_t* storage_ = nullptr;
};

// NAL units of x264's output, each already behind its 4-byte length (b_annexb = 0).
std::vector<std::uint8_t> nal_payload(const x264_nal_t& nal) {
  constexpr int kPrefix = 4;
  if (nal.i_payload <= kPrefix) return {};
  return {nal.p_payload + kPrefix, nal.p_payload + nal.i_payload};
}

class X264Encoder final : public VideoEncoderBackend {
 public:
  static Result<std::unique_ptr<VideoEncoderBackend>> open(const VideoEncodingSettings& video,
                                                           const AudioEncodingSettings& audio,
                                                           const ContainerSettings& container,
                                                           const std::filesystem::path& path) {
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
        video.frame_rate == 0) {
      return std::unexpected(encoder_error::platform(
          fmt::format("invalid picture {}x{} at {} fps (sizes must be even and not zero)", video.width,
                      video.height, video.frame_rate)));
    }

    std::unique_ptr<X264Encoder> enc(new X264Encoder(video));
    VELTO_TRY(enc->open_x264());
    if (!video.nv12_input) VELTO_TRY(enc->open_swscale());

    SegmentTrackInfo track{.width = video.width,
                           .height = video.height,
                           .timescale = kTimescale,
                           .sps = enc->sps_,
                           .pps = enc->pps_};
    auto writer = create_segment_mp4(path, track);
    if (!writer) {
      if (writer.error().code() != 0) return std::unexpected(encoder_error::io(writer.error().message()));
      return std::unexpected(encoder_error::platform(writer.error().chain()));
    }
    enc->writer_ = std::move(*writer);

    X264Encoder* self = enc.get();
    auto thread = velto_base::spawn_thread({}, [self] { self->worker(); });
    if (!thread) return std::unexpected(encoder_error::platform(thread.error().chain()));
    enc->worker_ = std::move(*thread);
    return std::unique_ptr<VideoEncoderBackend>(std::move(enc));
  }

  ~X264Encoder() override {
    end_stream();
    if (x264_) x264_encoder_close(x264_);
    if (sws_) sws_freeContext(sws_);
  }

  Status send_surface(const Surface& surface, std::int64_t timestamp) override {
    if (surface.color_format != kBgra8 || surface.width != video_.width || surface.height != video_.height ||
        video_.nv12_input) {
      return std::unexpected(encoder_error::platform(fmt::format(
          "surface {}x{} of format {} does not match the encoder's BGRA8 input of {}x{}", surface.width,
          surface.height, static_cast<std::uint32_t>(surface.color_format), video_.width, video_.height)));
    }
    if (surface.row_pitch < video_.width * 4u ||
        surface.bytes.size() < static_cast<std::size_t>(surface.row_pitch) * surface.height) {
      return std::unexpected(
          encoder_error::platform("surface holds fewer bytes than its size and row pitch"));
    }
    return hand_over(surface.bytes.data(), surface.row_pitch, timestamp);
  }

  Status send_buffer(std::span<const std::uint8_t> bytes, std::int64_t timestamp) override {
    const std::size_t pixels = static_cast<std::size_t>(video_.width) * video_.height;
    const std::size_t need = video_.nv12_input ? pixels * 3 / 2 : pixels * 4;
    if (bytes.size() < need) {
      return std::unexpected(encoder_error::platform(
          fmt::format("frame of {} bytes is smaller than one {}x{} {} frame ({} bytes)", bytes.size(),
                      video_.width, video_.height, video_.nv12_input ? "NV12" : "BGRA8", need)));
    }
    return hand_over(bytes.data(), video_.nv12_input ? video_.width : video_.width * 4, timestamp);
  }

  Status finish() override {
    end_stream();
    std::lock_guard lock(mutex_);
    if (!result_) velto_base::panic("Failed to join transcode thread");
    return *result_;
  }

 private:
  explicit X264Encoder(const VideoEncodingSettings& video)
      : video_(video),
        pictures_{Picture(video.nv12_input ? X264_CSP_NV12 : X264_CSP_I420, video.width, video.height),
                  Picture(video.nv12_input ? X264_CSP_NV12 : X264_CSP_I420, video.width, video.height)} {}

  Status open_x264() {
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
    // One IDR at the start of the segment and none after it; the segment is the random-access unit.
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.i_scenecut_threshold = 0;
    p.i_bframe = 0;
    // SPS/PPS only in the sample entry: identical in every segment, as clips require.
    p.b_repeat_headers = 0;
    p.b_annexb = 0;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = static_cast<int>(std::max<std::uint64_t>(1, (video_.bitrate + 500ull) / 1000));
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
          // Kept whole (with its length) and put in front of the first sample: it names the settings.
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

  Status open_swscale() {
    const int w = static_cast<int>(video_.width);
    const int h = static_cast<int>(video_.height);
    sws_ = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                          nullptr);
    if (sws_ == nullptr)
      return std::unexpected(encoder_error::platform("sws_getContext BGRA to I420 failed"));
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(sws_, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
    return {};
  }

  // Converts (BGRA) or copies (NV12) the caller's frame into a free picture and queues it for the
  // worker. Waits first until the worker has taken the frame queued before.
  Status hand_over(const std::uint8_t* data, std::uint32_t stride, std::int64_t timestamp) {
    int slot = 0;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return pending_ < 0 || worker_ended_; });
      if (worker_ended_) {
        if (!failure_reported_ && result_ && !*result_) {
          failure_reported_ = true;
          return *result_;
        }
        return std::unexpected(encoder_error::frame_send());
      }
      slot = encoding_ == 0 ? 1 : 0;
    }
    x264_picture_t* pic = pictures_[slot].get();
    if (video_.nv12_input) {
      copy_nv12(data, pic);
    } else {
      const std::uint8_t* src[1] = {data};
      const int src_stride[1] = {static_cast<int>(stride)};
      sws_scale(sws_, src, src_stride, 0, static_cast<int>(video_.height), pic->img.plane, pic->img.i_stride);
    }
    pic->i_pts = next_pts(timestamp);
    pic->i_type = X264_TYPE_AUTO;
    {
      std::lock_guard lock(mutex_);
      pending_ = slot;
    }
    cv_.notify_all();
    return {};
  }

  void copy_nv12(const std::uint8_t* data, x264_picture_t* pic) const {
    const std::size_t w = video_.width;
    const std::size_t h = video_.height;
    for (std::size_t y = 0; y < h; ++y)
      std::memcpy(pic->img.plane[0] + y * pic->img.i_stride[0], data + y * w, w);
    const std::uint8_t* uv = data + w * h;
    for (std::size_t y = 0; y < h / 2; ++y) {
      std::memcpy(pic->img.plane[1] + y * pic->img.i_stride[1], uv + y * w, w);
    }
  }

  // 100 ns units to media ticks; a stamp that does not move forward is moved one tick past the last.
  std::int64_t next_pts(std::int64_t timestamp) {
    const __int128 scaled = static_cast<__int128>(timestamp) * kTimescale;
    std::int64_t pts = static_cast<std::int64_t>(scaled >= 0 ? (scaled + 5'000'000) / 10'000'000
                                                             : -((-scaled + 5'000'000) / 10'000'000));
    if (last_pts_ && pts <= *last_pts_) {
      if (!warned_pts_) {
        warned_pts_ = true;
        VLOG_WARN(kLogTarget,
                  "encoder: frame time stamp {} does not follow the previous frame; moved forward",
                  timestamp);
      }
      pts = *last_pts_ + 1;
    }
    last_pts_ = pts;
    return pts;
  }

  void worker() {
    // Whatever way the worker ends, waiting senders must learn of it; a result left unset means it
    // died by a panic.
    struct EndMark {
      X264Encoder* self;
      ~EndMark() {
        {
          std::lock_guard lock(self->mutex_);
          self->worker_ended_ = true;
        }
        self->cv_.notify_all();
      }
    } end_mark{this};
    Status status;
    while (true) {
      int slot = -1;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return pending_ >= 0 || ending_; });
        if (pending_ < 0) break;
        slot = encoding_ = pending_;
        pending_ = -1;
      }
      cv_.notify_all();
      status = encode(pictures_[slot].get());
      {
        std::lock_guard lock(mutex_);
        encoding_ = -1;
      }
      if (!status) break;
    }
    if (status) status = drain_and_close();
    std::lock_guard lock(mutex_);
    result_ = std::move(status);
  }

  Status encode(x264_picture_t* pic) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    x264_picture_init(&out);
    const int size = x264_encoder_encode(x264_, &nals, &count, pic, &out);
    if (size < 0) return std::unexpected(encoder_error::platform("x264_encoder_encode failed"));
    if (size == 0) return {};
    return take_sample(nals[0].p_payload, static_cast<std::size_t>(size), out.i_dts, out.b_keyframe != 0);
  }

  // Each sample is written when the next one arrives, because its duration is the distance to it.
  Status take_sample(const std::uint8_t* data, std::size_t size, std::int64_t dts, bool sync) {
    if (held_) {
      const std::int64_t delta = std::max<std::int64_t>(1, dts - held_->dts);
      VELTO_TRY(write_held(static_cast<std::uint32_t>(std::min<std::int64_t>(delta, UINT32_MAX))));
    }
    HeldSample next{.bytes = {}, .dts = dts, .sync = sync};
    if (first_sample_) {
      next.bytes = sei_;
      first_sample_ = false;
    }
    next.bytes.insert(next.bytes.end(), data, data + size);
    held_ = std::move(next);
    return {};
  }

  Status write_held(std::uint32_t duration) {
    auto written = writer_->write_sample(held_->bytes, duration, held_->sync);
    held_.reset();
    if (!written)
      return std::unexpected(
          encoder_error::platform(fmt::format("write sample: {}", written.error().chain())));
    return {};
  }

  Status drain_and_close() {
    while (x264_encoder_delayed_frames(x264_) > 0) {
      x264_nal_t* nals = nullptr;
      int count = 0;
      x264_picture_t out;
      x264_picture_init(&out);
      const int size = x264_encoder_encode(x264_, &nals, &count, nullptr, &out);
      if (size < 0) return std::unexpected(encoder_error::platform("x264_encoder_encode (flush) failed"));
      if (size > 0)
        VELTO_TRY(
            take_sample(nals[0].p_payload, static_cast<std::size_t>(size), out.i_dts, out.b_keyframe != 0));
    }
    // The last frame lasts one frame interval.
    if (held_) VELTO_TRY(write_held(std::max<std::uint32_t>(1, kTimescale / video_.frame_rate)));
    auto done = writer_->finish();
    if (!done)
      return std::unexpected(encoder_error::platform(fmt::format("finish MP4: {}", done.error().chain())));
    return {};
  }

  // Ends the stream once and waits for the worker; safe to call again.
  void end_stream() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  struct HeldSample {
    std::vector<std::uint8_t> bytes;
    std::int64_t dts = 0;
    bool sync = false;
  };

  VideoEncodingSettings video_;
  x264_t* x264_ = nullptr;
  SwsContext* sws_ = nullptr;
  std::vector<std::uint8_t> sps_, pps_, sei_;
  std::unique_ptr<SegmentMp4Writer> writer_;
  Picture pictures_[2];

  // Caller side only.
  std::optional<std::int64_t> last_pts_;
  bool warned_pts_ = false;
  bool failure_reported_ = false;

  // Worker side only.
  std::optional<HeldSample> held_;
  bool first_sample_ = true;

  // The hand-off between the caller and the worker.
  std::mutex mutex_;
  std::condition_variable cv_;
  int pending_ = -1;   // picture queued for the worker
  int encoding_ = -1;  // picture the worker is encoding
  bool ending_ = false;
  bool worker_ended_ = false;
  std::optional<Status> result_;  // set when the worker ends
  velto_base::Thread worker_;
};

class X264Factory final : public VideoEncoderFactory {
 public:
  // libx264 has no hardware path here, so `hardware_allowed` changes nothing.
  Result<std::unique_ptr<VideoEncoderBackend>> open(const VideoEncodingSettings& video,
                                                    const AudioEncodingSettings& audio,
                                                    const ContainerSettings& container,
                                                    const std::filesystem::path& path, bool) override {
    return X264Encoder::open(video, audio, container, path);
  }
};

}  // namespace

VideoEncoderFactory& platform_video_encoder_factory() {
  static X264Factory factory;
  return factory;
}

}  // namespace capture_layer
