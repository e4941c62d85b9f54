#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "capture_layer/frame.hpp"
#include "velto_base/error.hpp"

namespace capture_layer {

using velto_base::Error;
using velto_base::Result;
using velto_base::Status;

// Compressed and uncompressed formats a profile may name; each maps to the platform's subtype name.
enum class VideoSubtype : std::uint8_t {
  ARGB32,
  BGRA8,
  D16,
  H263,
  H264,
  H264ES,
  HEVC,
  HEVCES,
  IYUV,
  L8,
  L16,
  MJPG,
  NV12,
  MPEG1,
  MPEG2,
  RGB24,
  RGB32,
  WMV3,
  WVC1,
  VP9,
  YUY2,
  YV12,
};
enum class AudioSubtype : std::uint8_t {
  AAC,
  AC3,
  AACADTS,
  AACHDCP,
  AC3SPDIF,
  AC3HDCP,
  ADTS,
  ALAC,
  AMRNB,
  AMRWB,
  DTS,
  EAC3,
  FLAC,
  Float,
  MP3,
  MPEG,
  OPUS,
  PCM,
  WMA8,
  WMA9,
  Vorbis,
};
enum class ContainerSubtype : std::uint8_t {
  ASF,
  MP3,
  MPEG4,
  AVI,
  MPEG2,
  WAVE,
  AACADTS,
  ADTS,
  ThreeGP,
  AMR,
  FLAC
};

std::string_view subtype_name(VideoSubtype subtype);      // "H264", "NV12", ...
std::string_view subtype_name(AudioSubtype subtype);      // "AAC", ...
std::string_view subtype_name(ContainerSubtype subtype);  // "MPEG4", "3GP", ...

struct VideoEncodingSettings {
  VideoSubtype sub_type = VideoSubtype::H264;
  std::uint32_t bitrate = 0;  // bits per second
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 30;  // frames per second, as frame_rate/1
  std::pair<std::uint32_t, std::uint32_t> pixel_aspect_ratio{1, 1};
  bool disabled = false;    // the video stream carries no samples
  bool nv12_input = false;  // frames sent are NV12; otherwise BGRA8
};

struct AudioEncodingSettings {
  std::uint32_t bitrate = 192'000;
  std::uint32_t channel_count = 2;
  std::uint32_t sample_rate = 48'000;
  std::uint32_t bits_per_sample = 16;
  AudioSubtype sub_type = AudioSubtype::AAC;
  bool disabled = true;  // footage sound is recorded apart
};

struct ContainerSettings {
  ContainerSubtype sub_type = ContainerSubtype::MPEG4;
};

// The kinds of encoder error, carried as the code of the Error; its message is the display text.
enum class EncoderErrorKind : int {
  Platform = 1,   // "H.264 encoder error: {}" (the platform encoder or muxer failed)
  FrameSend,      // "Failed to send frame: sending on a closed channel"
  AudioSend,      // "Failed to send audio: sending on a closed channel"
  VideoDisabled,  // "Video encoding is disabled"
  AudioDisabled,  // "Audio encoding is disabled"
  Io,             // "I/O error: {}"
};

namespace encoder_error {
Error platform(std::string_view detail);
Error frame_send();
Error audio_send();
Error video_disabled();
Error audio_disabled();
Error io(std::string_view system_text);
}  // namespace encoder_error

// Whether the platform encoder may use hardware acceleration: read from
// BRINDLEX_DISABLE_HW_TRANSCODE at every call (each encoder creation). Allowed when the variable is
// missing, empty, exactly "0" or not valid Unicode.
bool hardware_transcode_allowed();

// A switch from the environment: nullopt when unset, empty or not valid UTF-8; false for "0"; true
// for anything else.
std::optional<bool> env_switch(const char* name);

// One segment of a run in the platform encoder: frames in, one MP4 file out. Time stamps are the
// caller's capture times in 100 ns units; the file's first frame is at 0. A send returns once the
// encoder holds its own copy of the frame; converting, scaling and encoding happen on the
// encoder's own thread. Dropping an unfinished segment ends it as finish does, reporting nothing.
class SegmentBackend {
 public:
  virtual ~SegmentBackend() = default;
  // A BGRA8 image of exactly the encoder's size, taken without a readback.
  virtual Status send_surface(const Surface& surface, std::int64_t timestamp) = 0;
  // One whole frame of the encoder's size in its input format (NV12 or BGRA8), rows top to bottom.
  virtual Status send_buffer(std::span<const std::uint8_t> bytes, std::int64_t timestamp) = 0;
  // A BGRA8 picture of any size, resized to the encoder's size on the encoder's thread.
  virtual Status send_scaled(const Surface& picture, std::int64_t timestamp) = 0;
  // Returns once every frame sent is encoded and the MP4 file is complete and on disk.
  virtual Status finish() = 0;
};

// The platform encoder of one source's recording run: one picture size, one rate control and one
// pair of parameter sets for all of the run's segments, each of which starts with an IDR frame.
class VideoEncoderBackend {
 public:
  virtual ~VideoEncoderBackend() = default;
  // Creates or truncates the file of the next segment; the first frame sent to it is coded as an
  // IDR frame. Segments may be finished while later ones receive frames.
  virtual Result<std::unique_ptr<SegmentBackend>> open_segment(const std::filesystem::path& path) = 0;
  // True once the encoder itself failed: no later frame of the run can be encoded.
  virtual bool failed() const = 0;
};

// The platform's video encoder factory (encoder_x264.cpp on Linux).
class VideoEncoderFactory {
 public:
  virtual ~VideoEncoderFactory() = default;
  virtual Result<std::shared_ptr<VideoEncoderBackend>> open(const VideoEncodingSettings& video,
                                                            const AudioEncodingSettings& audio,
                                                            const ContainerSettings& container,
                                                            bool hardware_allowed) = 0;
};

VideoEncoderFactory& platform_video_encoder_factory();

// One encoder for the whole recording run of a source, shared by the SegmentEncoders of the run,
// so rate control carries from segment to segment and opening a segment costs only its file.
// Its settings are fixed for the run (the encoder size of a source does not change).
class EncoderRun {
 public:
  // Opens the platform encoder; reads BRINDLEX_DISABLE_HW_TRANSCODE.
  static Result<std::shared_ptr<EncoderRun>> open(const VideoEncodingSettings& video,
                                                  const AudioEncodingSettings& audio,
                                                  const ContainerSettings& container);
  static Result<std::shared_ptr<EncoderRun>> open(const VideoEncodingSettings& video,
                                                  const AudioEncodingSettings& audio,
                                                  const ContainerSettings& container,
                                                  VideoEncoderFactory& factory);

  const VideoEncodingSettings& video() const { return video_; }
  const AudioEncodingSettings& audio() const { return audio_; }
  // True once the encoder failed; a new run with the same settings writes the same parameter sets.
  bool failed() const { return backend_->failed(); }

 private:
  friend class SegmentEncoder;
  EncoderRun(std::shared_ptr<VideoEncoderBackend> backend, const VideoEncodingSettings& video,
             const AudioEncodingSettings& audio)
      : backend_(std::move(backend)), video_(video), audio_(audio) {}

  std::shared_ptr<VideoEncoderBackend> backend_;
  VideoEncodingSettings video_;
  AudioEncodingSettings audio_;
};

// Turns the frames of one footage segment into one H.264 video in one MP4 file. Owned by one
// thread at a time; the capture thread sends, the finaliser finishes.
class SegmentEncoder {
 public:
  // A segment of a run of its own.
  static Result<SegmentEncoder> create(const VideoEncodingSettings& video, const AudioEncodingSettings& audio,
                                       const ContainerSettings& container, const std::filesystem::path& path);
  static Result<SegmentEncoder> create(const VideoEncodingSettings& video, const AudioEncodingSettings& audio,
                                       const ContainerSettings& container, const std::filesystem::path& path,
                                       VideoEncoderFactory& factory);
  // The next segment of `run`: creates (or truncates) the file at `path`.
  static Result<SegmentEncoder> create(std::shared_ptr<EncoderRun> run, const std::filesystem::path& path);

  SegmentEncoder(SegmentEncoder&&) noexcept = default;
  SegmentEncoder& operator=(SegmentEncoder&&) noexcept = default;
  // Dropping an unfinished encoder ends its stream and waits for its work; errors are ignored.
  ~SegmentEncoder() = default;

  // The zero-copy path: a BGRA8 surface of the encoder's size. `timestamp` is the capture time in
  // 100 ns units; the segment's first frame is stamped 0, later ones relative to it.
  Status send_frame(const Surface& surface, std::int64_t timestamp);
  // The CPU path: one whole frame in the input format; copied before this returns.
  Status send_frame_buffer(std::span<const std::uint8_t> bytes, std::int64_t timestamp);
  // The CPU path for a picture of another size: BGRA8, copied before this returns, then scaled to
  // the encoder's size (and converted to NV12 when that is the input format) off the calling thread.
  Status send_frame_scaled(const Surface& picture, std::int64_t timestamp);
  // Ends the stream and waits until the MP4 file is complete.
  Status finish() &&;

  const std::shared_ptr<EncoderRun>& run() const { return run_; }

 private:
  SegmentEncoder(std::shared_ptr<EncoderRun> run, std::unique_ptr<SegmentBackend> backend)
      : run_(std::move(run)),
        backend_(std::move(backend)),
        video_disabled_(run_->video().disabled),
        audio_disabled_(run_->audio().disabled) {}

  std::shared_ptr<EncoderRun> run_;  // outlives the segment's backend
  std::unique_ptr<SegmentBackend> backend_;
  bool video_disabled_ = false;
  bool audio_disabled_ = true;
};

}  // namespace capture_layer
