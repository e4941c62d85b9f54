#pragma once

#include <cstdint>
#include <filesystem>

#include "velto_base/error.hpp"
#include "velto_isobmff/reader.hpp"

namespace qz_core::clip {

// An opened footage segment or clip: its tracks, keyed by track id, and read_sample(track id,
// index), which gives one coded sample (index 1 to the track's sample count, in decode order),
// none when the tables have no entry for it, or an error. Owned by one thread at a time.
using SegmentReader = velto_isobmff::Reader;
// One track of a SegmentReader: id, handler type, timescale, sample count, picture size, first
// SPS and PPS, and the AAC values of its "mp4a" entry.
using SegmentTrack = velto_isobmff::Track;
// One coded sample: its bytes exactly as stored, decode time, duration, rendering offset, sync.
using MediaSample = velto_isobmff::Sample;

// Opens the segment (or clip) at `path` and reads its box structure, but no sample data.
velto_base::Result<SegmentReader> read_segment(const std::filesystem::path& path);

struct PickedTrack {
  std::uint32_t track_id = 0;
  const SegmentTrack* track = nullptr;  // points into the reader
};

// The first track whose handler type is "soun", else "no audio track in segment".
velto_base::Result<PickedTrack> audio_track(const SegmentReader& reader);
// The first track whose handler type is "vide", else "no video track in segment".
velto_base::Result<PickedTrack> video_track(const SegmentReader& reader);

}  // namespace qz_core::clip
