#include "capture_layer/encoder.hpp"

#include <array>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "velto_unicode/unicode.hpp"

namespace capture_layer {
namespace {

constexpr std::array<std::string_view, 22> kVideoNames = {
    "ARGB32", "BGRA8", "D16",   "H263",  "H264",  "H264ES", "HEVC", "HEVCES", "IYUV", "L8",   "L16",
    "MJPG",   "NV12",  "MPEG1", "MPEG2", "RGB24", "RGB32",  "WMV3", "WVC1",   "VP9",  "YUY2", "YV12"};
constexpr std::array<std::string_view, 21> kAudioNames = {
    "AAC",  "AC3",  "AACADTS", "AACHDCP", "AC3SPDIF", "AC3HDCP", "ADTS", "ALAC", "AMRNB", "AMRWB", "DTS",
    "EAC3", "FLAC", "Float",   "MP3",     "MPEG",     "OPUS",    "PCM",  "WMA8", "WMA9",  "Vorbis"};
constexpr std::array<std::string_view, 11> kContainerNames = {
    "ASF", "MP3", "MPEG4", "AVI", "MPEG2", "WAVE", "AACADTS", "ADTS", "3GP", "AMR", "FLAC"};

Error with_kind(std::string text, EncoderErrorKind kind) {
  return Error(std::move(text), static_cast<int>(kind), velto_base::ErrorDomain::Kind);
}

}  // namespace

std::string_view subtype_name(VideoSubtype s) {
  return kVideoNames.at(static_cast<std::size_t>(s));
}
std::string_view subtype_name(AudioSubtype s) {
  return kAudioNames.at(static_cast<std::size_t>(s));
}
std::string_view subtype_name(ContainerSubtype s) {
  return kContainerNames.at(static_cast<std::size_t>(s));
}

namespace encoder_error {
Error platform(std::string_view detail) {
  return with_kind(fmt::format("H.264 encoder error: {}", detail), EncoderErrorKind::Platform);
}
Error frame_send() {
  return with_kind("Failed to send frame: sending on a closed channel", EncoderErrorKind::FrameSend);
}
Error audio_send() {
  return with_kind("Failed to send audio: sending on a closed channel", EncoderErrorKind::AudioSend);
}
Error video_disabled() {
  return with_kind("Video encoding is disabled", EncoderErrorKind::VideoDisabled);
}
Error audio_disabled() {
  return with_kind("Audio encoding is disabled", EncoderErrorKind::AudioDisabled);
}
Error io(std::string_view system_text) {
  return with_kind(fmt::format("I/O error: {}", system_text), EncoderErrorKind::Io);
}
}  // namespace encoder_error

std::optional<bool> env_switch(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !velto_unicode::is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value) != "0";
}

bool hardware_transcode_allowed() {
  return !env_switch("BRINDLEX_DISABLE_HW_TRANSCODE").value_or(false);
}

Result<std::shared_ptr<EncoderRun>> EncoderRun::open(const VideoEncodingSettings& video,
                                                     const AudioEncodingSettings& audio,
                                                     const ContainerSettings& container) {
  return open(video, audio, container, platform_video_encoder_factory());
}

Result<std::shared_ptr<EncoderRun>> EncoderRun::open(const VideoEncodingSettings& video,
                                                     const AudioEncodingSettings& audio,
                                                     const ContainerSettings& container,
                                                     VideoEncoderFactory& factory) {
  auto backend = VELTO_TRY(factory.open(video, audio, container, hardware_transcode_allowed()));
  return std::shared_ptr<EncoderRun>(new EncoderRun(std::move(backend), video, audio));
}

Result<SegmentEncoder> SegmentEncoder::create(const VideoEncodingSettings& video,
                                              const AudioEncodingSettings& audio,
                                              const ContainerSettings& container,
                                              const std::filesystem::path& path) {
  return create(video, audio, container, path, platform_video_encoder_factory());
}

Result<SegmentEncoder> SegmentEncoder::create(const VideoEncodingSettings& video,
                                              const AudioEncodingSettings& audio,
                                              const ContainerSettings& container,
                                              const std::filesystem::path& path,
                                              VideoEncoderFactory& factory) {
  auto run = VELTO_TRY(EncoderRun::open(video, audio, container, factory));
  return create(std::move(run), path);
}

Result<SegmentEncoder> SegmentEncoder::create(std::shared_ptr<EncoderRun> run,
                                              const std::filesystem::path& path) {
  auto backend = VELTO_TRY(run->backend_->open_segment(path));
  return SegmentEncoder(std::move(run), std::move(backend));
}

Status SegmentEncoder::send_frame(const Surface& surface, std::int64_t timestamp) {
  if (video_disabled_) return std::unexpected(encoder_error::video_disabled());
  if (!backend_) return std::unexpected(encoder_error::frame_send());
  return backend_->send_surface(surface, timestamp);
}

Status SegmentEncoder::send_frame_buffer(std::span<const std::uint8_t> bytes, std::int64_t timestamp) {
  if (video_disabled_) return std::unexpected(encoder_error::video_disabled());
  if (!backend_) return std::unexpected(encoder_error::frame_send());
  return backend_->send_buffer(bytes, timestamp);
}

Status SegmentEncoder::send_frame_scaled(const Surface& picture, std::int64_t timestamp) {
  if (video_disabled_) return std::unexpected(encoder_error::video_disabled());
  if (!backend_) return std::unexpected(encoder_error::frame_send());
  return backend_->send_scaled(picture, timestamp);
}

Status SegmentEncoder::finish() && {
  if (!backend_) return std::unexpected(encoder_error::frame_send());
  auto backend = std::move(backend_);
  return backend->finish();
}

}  // namespace capture_layer
