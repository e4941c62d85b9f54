#pragma once

// Real media for tests: H.264 from libx264, AAC from FFmpeg's native encoder, written into MP4
// files by our own writer; and libavformat/libavcodec as an independent oracle that demuxes and
// decodes what we wrote. Test code only.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "velto_isobmff/types.hpp"

namespace velto_isobmff_testing {

struct H264Options {
  int width = 160;
  int height = 96;
  int fps = 30;
  int frames = 30;
  int bframes = 0;       // > 0 gives composition offsets
  int keyint = 250;      // a longer GOP than any fixture: one IDR at the start
  int pattern_seed = 0;  // shifts the moving picture, so two streams differ in content
};

struct H264Frame {
  std::vector<std::uint8_t> bytes;  // NAL units behind 4-byte lengths
  bool keyframe = false;
  std::int64_t pts = 0;  // in frames
  std::int64_t dts = 0;
};

struct H264Stream {
  std::vector<std::uint8_t> sps;
  std::vector<std::uint8_t> pps;
  std::vector<H264Frame> frames;  // in decode order
  int width = 0;
  int height = 0;
};

H264Stream encode_h264(const H264Options& options);

// A progressive video segment as the recorder writes it: one "vide" track at `timescale`, each
// frame lasting timescale / fps ticks, composition offsets from pts - dts.
void write_h264_segment(const std::filesystem::path& path, const H264Stream& stream, std::uint32_t timescale,
                        int fps);

struct AacOptions {
  int sample_rate = 48000;
  int channels = 2;
  int frames = 50;  // input frames of 1024 samples
  int bitrate = 128000;
  bool main_profile = false;  // AAC Main instead of AAC LC
  double tone_hz = 440.0;
};

struct AacStream {
  velto_isobmff::AacConfig config;
  std::vector<std::uint8_t> extradata;  // the encoder's AudioSpecificConfig
  std::vector<std::vector<std::uint8_t>> frames;
  std::uint32_t sample_rate = 0;
};

AacStream encode_aac(const AacOptions& options);

// An audio segment as the recorder writes it: ftyp isom/512/[isom, mp41], one "soun" track at the
// sample rate, 1024 ticks per frame, every sample sync.
void write_aac_segment(const std::filesystem::path& path, const AacStream& stream);

// What libavformat sees in a file.
struct ProbedPacket {
  std::int64_t pos = -1;
  int size = 0;
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  std::int64_t duration = 0;
  bool keyframe = false;
};

struct ProbedStream {
  std::string codec;       // "h264", "aac"
  std::string media_type;  // "video", "audio"
  int time_base_num = 0;
  int time_base_den = 0;
  int width = 0;
  int height = 0;
  int sample_rate = 0;
  int channels = 0;
  std::vector<ProbedPacket> packets;
};

struct Probe {
  std::string error;  // empty when the file opened and every packet was read
  std::vector<ProbedStream> streams;
};

Probe probe(const std::filesystem::path& path);

// Stream-copies every stream of `in` into `out` with FFmpeg's own MP4 muxer (which adds "free",
// edit lists and "udta"), so that tests can read a file that another writer made. Throws on failure.
void remux_with_ffmpeg(const std::filesystem::path& in, const std::filesystem::path& out);

// Copies an MP4 of one video and one AAC track, samples and tables unchanged, into `out` with
// its movie box after the media, as the progressive writer lays a file out: a clip with sound as
// it was written before its movie box moved to the front. Throws on failure.
void rewrite_movie_last(const std::filesystem::path& in, const std::filesystem::path& out);
// The same with its movie box first, every video sample before every sound sample: a clip with
// sound as it was written before its tracks were interleaved. Throws on failure.
void rewrite_tracks_apart(const std::filesystem::path& in, const std::filesystem::path& out);

struct DecodeResult {
  std::string error;  // empty when opening and decoding succeeded
  std::int64_t frames = 0;
  std::int64_t failed_packets = 0;
};

// Decodes every packet of the file's first stream of the type and counts the frames.
DecodeResult decode(const std::filesystem::path& path, const std::string& media_type);

}  // namespace velto_isobmff_testing
