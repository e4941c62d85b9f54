#pragma once

// A cut sound file opened to be copied into a video clip as its second track, and the copy of a
// track's samples into a clip.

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

// Plans every sample of track `from` of `reader` (`count` of them), unchanged, as the next samples
// of track `to` of a writer that puts the movie first; reads no sample.
velto_base::Status plan_track(const SegmentReader& reader, std::uint32_t from, std::uint32_t count,
                              velto_isobmff::Writer& writer, std::uint32_t to);
// Copies the same samples, unchanged, to track `to` of `writer`.
velto_base::Status copy_track(SegmentReader& reader, std::uint32_t from, std::uint32_t count,
                              velto_isobmff::Writer& writer, std::uint32_t to);

}  // namespace qz_core::clip::detail
