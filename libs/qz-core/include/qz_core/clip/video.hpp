#pragma once

#include <filesystem>
#include <span>

#include "qz_core/footage/segment.hpp"
#include "velto_base/error.hpp"

namespace qz_core::clip {

// Joins the H.264 samples of whole footage segments into one MP4 clip at `output`, copying the
// coded samples without re-encoding. `segments` are one source's index records that overlap the
// clip window, in ascending seq; they are copied in the order given. Every segment is stretched
// to its index span (start_ts to end_ts) with one duration for all its samples, and segments
// follow each other without gaps.
//
// The clip is written to a temporary file beside `output` and renamed over it only when it is
// complete, so a failed cut leaves an older clip at `output` as it was. Unreadable segments and
// segments without video are skipped with a warning; errors concerning the choice of the
// reference or the uniformity of the segments come before any file is created.
velto_base::Status extract_clip(std::span<const footage::Segment> segments,
                                const std::filesystem::path& output);

// The same cut with the AAC track of the cut sound file `sound` added as track 2, written once
// (the same bytes as a cut followed by mux_audio): the movie box first, then the video and the
// sound interleaved, every sample unchanged and untrimmed. Each segment's samples are planned from its
// tables and copied once the movie box is out. A sound file that cannot be opened or has no
// usable audio track fails before any file is created.
velto_base::Status extract_clip(std::span<const footage::Segment> segments,
                                const std::filesystem::path& output, const std::filesystem::path& sound);

}  // namespace qz_core::clip
