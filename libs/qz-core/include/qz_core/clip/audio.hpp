#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "qz_core/footage/segment.hpp"
#include "velto_base/error.hpp"
#include "velto_time/time.hpp"

namespace qz_core::clip {

// How a cut reaches its place: a clip is synced before and after its rename so that it survives a
// power cut; a scratch file that the same job muxes and deletes needs neither.
enum class Durability { Synced, Scratch };

// Cuts the sound of one audio source for the half-open window [start, end) out of its M4A
// segments into one M4A at `output`, copying every AAC frame that overlaps the window whole and
// laying the frames end to end. A frame's instant is its segment's start_ts plus its decode time.
//
// Returns the instant of the first copied frame; nothing when no segment is usable or no frame
// overlaps the window (then no file is left at `output`). The file is written to a temporary
// beside `output` and renamed over it only on success, synced unless it is a scratch file.
velto_base::Result<std::optional<velto_time::Instant>> extract_audio_clip(
    std::span<const footage::Segment> segments, velto_time::Instant start, velto_time::Instant end,
    const std::filesystem::path& output, Durability durability = Durability::Synced);

// Rewrites the video clip at `video_clip` with the AAC track of `audio_file` added as track 2:
// the movie box first (a player reading from the start has every table before any media), then
// the samples of both tracks interleaved in chunks of up to a second, in time order, each sample
// unchanged and neither track trimmed. The
// result is written to the clip's path with the extension "mux.tmp" and renamed over the clip;
// on failure the clip is untouched. The audio file is left for the caller to delete.
velto_base::Status mux_audio(const std::filesystem::path& video_clip,
                             const std::filesystem::path& audio_file);

}  // namespace qz_core::clip
