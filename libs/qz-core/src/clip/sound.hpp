#pragma once

// A cut sound file opened to be copied into a video clip as its second track, and the copy of the
// clip's tracks into a writer that puts the movie first, interleaved.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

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

// One track of the clip as it will be planned: its samples' sizes and timing, in decode order.
struct TrackPlan {
  explicit TrackPlan(std::uint32_t ticks_per_second = 0) : timescale(ticks_per_second) {}

  std::uint32_t timescale;
  std::vector<std::uint32_t> sizes;
  std::vector<velto_isobmff::SampleInfo> infos;

  void add(std::uint32_t size, const velto_isobmff::SampleInfo& info) {
    sizes.push_back(size);
    infos.push_back(info);
  }
};

// Adds every sample of track `from` of `reader` (`count` of them), unchanged, to `plan`; reads no
// sample. A sample the tables have no entry for is left out, as samples_of() leaves it out.
velto_base::Status list_track(const SegmentReader& reader, std::uint32_t from, std::uint32_t count,
                              TrackPlan& plan);

// A run of samples of one track (1-based, the writer's ids) that lie back to back.
struct Run {
  std::uint32_t track = 0;
  std::uint32_t count = 0;
};

// Plans the tracks (track i + 1 is tracks[i]) in the writer a chunk at a time, in time order: each
// next chunk comes from the track whose next sample starts earliest and runs until it is full. A
// player reading the clip from its start then has every track's media at about the same time
// together, instead of crossing the whole video to reach the sound. Returns the runs planned.
velto_base::Result<std::vector<Run>> plan_interleaved(velto_isobmff::Writer& writer,
                                                      std::span<const TrackPlan> tracks);

// The next sample of one track, in decode order.
using NextSample = std::move_only_function<velto_base::Result<MediaSample>()>;

// The samples of track `from` of `reader` in decode order, leaving out those its tables have no
// entry for; `count` is the track's sample count.
NextSample samples_of(SegmentReader& reader, std::uint32_t from, std::uint32_t count);

// Writes the planned runs, each track's samples taken from its source (track i + 1 from
// sources[i]).
velto_base::Status write_interleaved(velto_isobmff::Writer& writer, std::span<const Run> runs,
                                     std::span<NextSample> sources);

}  // namespace qz_core::clip::detail
