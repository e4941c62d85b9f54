// The transforms on FFmpeg: libswresample for the resampler, the native AAC encoder and decoder of
// libavcodec.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "mft_backend.hpp"

namespace qz_recorder::audio::mft {

namespace {

using velto_base::Result;
using velto_base::Status;

constexpr int kStereo = 2;
constexpr std::size_t kStereoFrameBytes = 4;

velto_base::Error av_error(int code, std::string context) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return velto_base::Error(text, code, velto_base::ErrorDomain::Ffmpeg).context(std::move(context));
}

AVChannelLayout stereo_layout() {
  AVChannelLayout layout{};
  av_channel_layout_default(&layout, kStereo);
  return layout;
}

Chunk make_chunk(const std::uint8_t* data, std::size_t size) {
  return std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
}

std::int16_t read_i16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}
void write_i16(std::uint8_t* p, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  p[0] = static_cast<std::uint8_t>(u & 0xFF);
  p[1] = static_cast<std::uint8_t>(u >> 8);
}

// Float PCM in [-1, 1] to a 16-bit value, rounded, clamped.
std::int16_t float_to_i16(float x) {
  if (!(x == x)) return 0;  // NaN
  const float scaled = std::nearbyint(x * 32768.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FifoDeleter {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
struct SwrDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// Whole stereo frames of the bytes pushed so far; a split frame waits for its other half.
class FrameCarry {
 public:
  // The whole frames of `carry + bytes`, valid until the next call.
  std::span<const std::uint8_t> take(std::span<const std::uint8_t> bytes) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(used_));
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    used_ = buf_.size() - buf_.size() % kStereoFrameBytes;
    return {buf_.data(), used_};
  }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
};

// ---- Resampler -------------------------------------------------------------------------

class Resampler final : public Codec {
 public:
  explicit Resampler(std::unique_ptr<SwrContext, SwrDeleter> swr) : swr_(std::move(swr)) {}

  Status push(std::span<const std::uint8_t> bytes, std::int64_t, std::int64_t,
              std::vector<Chunk>& out) override {
    std::span<const std::uint8_t> whole = carry_.take(bytes);
    if (whole.empty()) return {};
    return convert(whole.data(), static_cast<int>(whole.size() / kStereoFrameBytes), out);
  }

  Status drain(std::vector<Chunk>& out) override {
    // Flushing may take more than one call when the delay exceeds one output buffer.
    for (;;) {
      const std::size_t before = out.size();
      VELTO_TRY(convert(nullptr, 0, out));
      if (out.size() == before) return {};
    }
  }

 private:
  Status convert(const std::uint8_t* in, int in_frames, std::vector<Chunk>& out) {
    const int capacity = std::max(swr_get_out_samples(swr_.get(), in_frames), 0) + 16;
    out_buf_.resize(static_cast<std::size_t>(capacity) * kStereoFrameBytes);
    std::uint8_t* out_planes[1] = {out_buf_.data()};
    const std::uint8_t* in_planes[1] = {in};
    const int n = swr_convert(swr_.get(), out_planes, capacity, in ? in_planes : nullptr, in_frames);
    if (n < 0) return velto_base::fail(av_error(n, "swr_convert"));
    if (n > 0) out.push_back(make_chunk(out_buf_.data(), static_cast<std::size_t>(n) * kStereoFrameBytes));
    return {};
  }

  std::unique_ptr<SwrContext, SwrDeleter> swr_;
  FrameCarry carry_;
  std::vector<std::uint8_t> out_buf_;
};

// ---- AAC encoder -----------------------------------------------------------------------

// FFmpeg's encoder takes exactly frame_size (1,024) samples per frame, so the PCM goes through a
// FIFO; only the very last frame, at the drain, may be shorter.
class AacEncoder final : public Codec {
 public:
  AacEncoder(CodecContextPtr ctx, std::unique_ptr<AVAudioFifo, FifoDeleter> fifo, FramePtr frame,
             PacketPtr packet)
      : ctx_(std::move(ctx)), fifo_(std::move(fifo)), frame_(std::move(frame)), packet_(std::move(packet)) {}

  Status push(std::span<const std::uint8_t> bytes, std::int64_t, std::int64_t,
              std::vector<Chunk>& out) override {
    std::span<const std::uint8_t> whole = carry_.take(bytes);
    const std::size_t frames = whole.size() / kStereoFrameBytes;
    if (frames == 0) return {};
    left_.resize(frames);
    right_.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      left_[i] = static_cast<float>(read_i16(&whole[i * 4])) / 32768.0f;
      right_[i] = static_cast<float>(read_i16(&whole[i * 4 + 2])) / 32768.0f;
    }
    void* planes[2] = {left_.data(), right_.data()};
    const int written = av_audio_fifo_write(fifo_.get(), planes, static_cast<int>(frames));
    if (written < static_cast<int>(frames)) {
      return velto_base::fail(av_error(written < 0 ? written : AVERROR(ENOMEM), "av_audio_fifo_write"));
    }
    while (av_audio_fifo_size(fifo_.get()) >= ctx_->frame_size) {
      VELTO_TRY(encode_from_fifo(ctx_->frame_size, out));
    }
    return {};
  }

  Status drain(std::vector<Chunk>& out) override {
    const int rest = av_audio_fifo_size(fifo_.get());
    if (rest > 0) VELTO_TRY(encode_from_fifo(rest, out));
    const int rc = avcodec_send_frame(ctx_.get(), nullptr);
    if (rc < 0 && rc != AVERROR_EOF) return velto_base::fail(av_error(rc, "avcodec_send_frame (drain)"));
    return receive(out);
  }

 private:
  Status encode_from_fifo(int samples, std::vector<Chunk>& out) {
    av_frame_unref(frame_.get());
    frame_->nb_samples = samples;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = static_cast<int>(kOutputRate);
    if (int rc = av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout); rc < 0)
      return velto_base::fail(av_error(rc, "av_channel_layout_copy"));
    if (int rc = av_frame_get_buffer(frame_.get(), 0); rc < 0)
      return velto_base::fail(av_error(rc, "av_frame_get_buffer"));
    const int read = av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame_->data), samples);
    if (read != samples)
      return velto_base::fail(av_error(read < 0 ? read : AVERROR_BUG, "av_audio_fifo_read"));
    frame_->pts = next_pts_;
    next_pts_ += samples;
    if (int rc = avcodec_send_frame(ctx_.get(), frame_.get()); rc < 0)
      return velto_base::fail(av_error(rc, "avcodec_send_frame"));
    return receive(out);
  }

  Status receive(std::vector<Chunk>& out) {
    for (;;) {
      const int rc = avcodec_receive_packet(ctx_.get(), packet_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return velto_base::fail(av_error(rc, "avcodec_receive_packet"));
      out.push_back(make_chunk(packet_->data, static_cast<std::size_t>(packet_->size)));
      av_packet_unref(packet_.get());
    }
  }

  CodecContextPtr ctx_;
  std::unique_ptr<AVAudioFifo, FifoDeleter> fifo_;
  FramePtr frame_;
  PacketPtr packet_;
  FrameCarry carry_;
  std::vector<float> left_, right_;
  std::int64_t next_pts_ = 0;
};

// ---- AAC decoder -----------------------------------------------------------------------

class AacDecoder final : public Codec {
 public:
  AacDecoder(CodecContextPtr ctx, FramePtr frame, PacketPtr packet)
      : ctx_(std::move(ctx)), frame_(std::move(frame)), packet_(std::move(packet)) {}

  Status push(std::span<const std::uint8_t> bytes, std::int64_t, std::int64_t,
              std::vector<Chunk>& out) override {
    av_packet_unref(packet_.get());
    if (int rc = av_new_packet(packet_.get(), static_cast<int>(bytes.size())); rc < 0)
      return velto_base::fail(av_error(rc, "av_new_packet"));
    std::memcpy(packet_->data, bytes.data(), bytes.size());
    const int rc = avcodec_send_packet(ctx_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (rc < 0) return velto_base::fail(av_error(rc, "avcodec_send_packet"));
    return receive(out);
  }

  Status drain(std::vector<Chunk>& out) override {
    const int rc = avcodec_send_packet(ctx_.get(), nullptr);
    if (rc < 0 && rc != AVERROR_EOF) return velto_base::fail(av_error(rc, "avcodec_send_packet (drain)"));
    return receive(out);
  }

 private:
  Status receive(std::vector<Chunk>& out) {
    for (;;) {
      const int rc = avcodec_receive_frame(ctx_.get(), frame_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return velto_base::fail(av_error(rc, "avcodec_receive_frame"));
      auto chunk = to_stereo_s16(*frame_);
      av_frame_unref(frame_.get());
      if (!chunk) return std::unexpected(std::move(chunk.error()));
      if (!(*chunk)->empty()) out.push_back(std::move(*chunk));
    }
  }

  // Interleaved 16-bit stereo: a mono stream on both sides, channels beyond two dropped.
  static Result<Chunk> to_stereo_s16(const AVFrame& f) {
    const int channels = f.ch_layout.nb_channels;
    if (channels < 1) return velto_base::fail("AAC decoder gave a frame without channels");
    const auto n = static_cast<std::size_t>(std::max(f.nb_samples, 0));
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(n * kStereoFrameBytes);
    auto sample = [&](int ch, std::size_t i) -> std::int16_t {
      switch (f.format) {
        case AV_SAMPLE_FMT_FLTP:
          return float_to_i16(reinterpret_cast<const float*>(f.extended_data[ch])[i]);
        case AV_SAMPLE_FMT_FLT:
          return float_to_i16(reinterpret_cast<const float*>(f.extended_data[0])[i * channels + ch]);
        case AV_SAMPLE_FMT_S16P:
          return reinterpret_cast<const std::int16_t*>(f.extended_data[ch])[i];
        case AV_SAMPLE_FMT_S16:
          return reinterpret_cast<const std::int16_t*>(f.extended_data[0])[i * channels + ch];
        default:
          return 0;
      }
    };
    if (f.format != AV_SAMPLE_FMT_FLTP && f.format != AV_SAMPLE_FMT_FLT && f.format != AV_SAMPLE_FMT_S16P &&
        f.format != AV_SAMPLE_FMT_S16) {
      return velto_base::fail(fmt::format("AAC decoder gave the unexpected sample format {}", f.format));
    }
    const int right = channels >= 2 ? 1 : 0;
    for (std::size_t i = 0; i < n; ++i) {
      write_i16(&(*bytes)[i * 4], sample(0, i));
      write_i16(&(*bytes)[i * 4 + 2], sample(right, i));
    }
    return Chunk(std::move(bytes));
  }

  CodecContextPtr ctx_;
  FramePtr frame_;
  PacketPtr packet_;
};

// Once per process, before the first codec: FFmpeg's own notices (encoder statistics, queue
// sizes) would otherwise go to standard error; its errors are still printed.
void startup_once() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

Result<FramePtr> new_frame() {
  FramePtr f(av_frame_alloc());
  if (!f) return velto_base::fail(av_error(AVERROR(ENOMEM), "av_frame_alloc"));
  return f;
}
Result<PacketPtr> new_packet() {
  PacketPtr p(av_packet_alloc());
  if (!p) return velto_base::fail(av_error(AVERROR(ENOMEM), "av_packet_alloc"));
  return p;
}

}  // namespace

Result<std::unique_ptr<Codec>> open_resampler_codec(std::uint32_t input_rate) {
  startup_once();
  SwrContext* raw = nullptr;
  AVChannelLayout stereo = stereo_layout();
  int rc = swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_S16, static_cast<int>(kOutputRate), &stereo,
                               AV_SAMPLE_FMT_S16, static_cast<int>(input_rate), 0, nullptr);
  std::unique_ptr<SwrContext, SwrDeleter> swr(raw);
  if (rc < 0) return velto_base::fail(av_error(rc, fmt::format("swr_alloc_set_opts2 ({} Hz)", input_rate)));
  if (rc = swr_init(swr.get()); rc < 0)
    return velto_base::fail(av_error(rc, fmt::format("swr_init ({} Hz)", input_rate)));
  return std::unique_ptr<Codec>(new Resampler(std::move(swr)));
}

Result<std::unique_ptr<Codec>> open_aac_encoder_codec() {
  startup_once();
  // The native encoder: "aac" by name, so that no other AAC encoder that may be installed is used.
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return velto_base::fail("FFmpeg has no native AAC encoder");
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return velto_base::fail(av_error(AVERROR(ENOMEM), "avcodec_alloc_context3 (AAC encoder)"));
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->sample_rate = static_cast<int>(kOutputRate);
  ctx->ch_layout = stereo_layout();
  ctx->bit_rate = kAacBitrate;
  ctx->profile = FF_PROFILE_AAC_LOW;
  ctx->time_base = AVRational{1, static_cast<int>(kOutputRate)};
  if (int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0)
    return velto_base::fail(av_error(rc, "avcodec_open2 (AAC encoder)"));
  if (ctx->frame_size <= 0) return velto_base::fail("AAC encoder has no frame size");
  std::unique_ptr<AVAudioFifo, FifoDeleter> fifo(
      av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, kStereo, ctx->frame_size * 4));
  if (!fifo) return velto_base::fail(av_error(AVERROR(ENOMEM), "av_audio_fifo_alloc"));
  auto frame = VELTO_TRY(new_frame());
  auto packet = VELTO_TRY(new_packet());
  return std::unique_ptr<Codec>(
      new AacEncoder(std::move(ctx), std::move(fifo), std::move(frame), std::move(packet)));
}

Result<std::unique_ptr<Codec>> open_aac_decoder_codec() {
  startup_once();
  const AVCodec* codec = avcodec_find_decoder_by_name("aac");
  if (!codec) return velto_base::fail("FFmpeg has no native AAC decoder");
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return velto_base::fail(av_error(AVERROR(ENOMEM), "avcodec_alloc_context3 (AAC decoder)"));
  // AudioSpecificConfig: AAC LC, 48 kHz, stereo.
  static constexpr std::uint8_t kAsc[2] = {0x11, 0x90};
  ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(sizeof kAsc + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!ctx->extradata) return velto_base::fail(av_error(AVERROR(ENOMEM), "av_mallocz"));
  std::memcpy(ctx->extradata, kAsc, sizeof kAsc);
  ctx->extradata_size = sizeof kAsc;
  ctx->sample_rate = static_cast<int>(kOutputRate);
  ctx->ch_layout = stereo_layout();
  ctx->time_base = AVRational{1, static_cast<int>(kOutputRate)};
  if (int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0)
    return velto_base::fail(av_error(rc, "avcodec_open2 (AAC decoder)"));
  auto frame = VELTO_TRY(new_frame());
  auto packet = VELTO_TRY(new_packet());
  return std::unique_ptr<Codec>(new AacDecoder(std::move(ctx), std::move(frame), std::move(packet)));
}

}  // namespace qz_recorder::audio::mft
