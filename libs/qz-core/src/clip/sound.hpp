#pragma once

// A cut sound file opened to be copied into a video clip as its second track.

#include <cstdint>
#include <filesystem>

#include "qz_core/clip/mp4.hpp"
#include "velto_base/error.hpp"
#include "velto_isobmff/writer.hpp"

namespace qz_core::clip::detail {

struct SoundTrack {
  SegmentReader reader;
  std::uint32_t track_id = 0;
  std::uint32_t timescale = 0;
  std::uint32_t sample_count = 0;
  velto_isobmff::AacConfig config;
};

// Opens `path` and reads its first audio track's decoder setup; no sample is read yet.
velto_base::Result<SoundTrack> open_sound(const std::filesystem::path& path);

// Copies every sample of the sound, unchanged, to track `to` of `writer`.
velto_base::Status copy_sound(SoundTrack& sound, velto_isobmff::Writer& writer, std::uint32_t to);

}  // namespace qz_core::clip::detail
