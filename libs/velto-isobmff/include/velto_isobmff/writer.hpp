#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "velto_base/error.hpp"
#include "velto_isobmff/file.hpp"
#include "velto_isobmff/types.hpp"

namespace velto_isobmff {

// An "avc1" sample entry: picture size and the parameter sets (NAL units without start code or
// length prefix). Samples must carry their NAL units behind 4-byte length prefixes.
struct AvcTrackConfig {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint8_t> sps;
  std::vector<std::uint8_t> pps;
};

// An "mp4a" sample entry with its "esds"; samples are raw AAC frames (no ADTS header).
using AacTrackConfig = AacConfig;

// One track: a video track for an AVC entry, an audio track for an AAC entry.
struct TrackConfig {
  std::uint32_t timescale = 0;   // ticks per second of the media
  std::string language = "und";  // ISO 639-2/T, three lower-case letters
  std::variant<AvcTrackConfig, AacTrackConfig> sample_entry;
};

struct SampleInfo {
  std::uint32_t duration = 0;           // in ticks of the track's timescale
  std::int32_t composition_offset = 0;  // composition time minus decode time
  bool is_sync = true;
};

// Whether a chunk that holds `held` ticks of a track at `timescale` is closed before the track's
// next sample: a chunk is a run of one track's samples that lie back to back, closed once it
// holds a second. A caller that plans several tracks a chunk at a time closes its runs the same
// way, so that its runs are the chunks.
constexpr bool chunk_is_full(std::uint64_t held, std::uint32_t timescale) {
  return held >= timescale;
}

// An MP4 writer. Started with start(), it is progressive: "ftyp", then the media data as
// samples arrive, then on finish() the "moov" with every track's sample tables. Started with
// start_movie_first(), it writes "ftyp", "moov", "mdat", so that a player reading from the start
// of the file has every table before any media: each sample is first planned (its size and
// timing), then write_movie() writes the movie box, then the samples are written in the planned
// order with the planned sizes. The boxes carry no clock: the same calls give the same bytes.
// Track ids are 1, 2, ... in the order the tracks are added; a sample's decode time is the sum of
// the durations of the track's samples before it. Either way the samples lie in the media data
// in the order written, and the tables are the same.
//
// Dropping a writer that was not finished closes the file without a complete movie.
class Writer {
 public:
  // Writes the file-type box and opens the media data box.
  static velto_base::Result<Writer> start(OutputFile file, const FileType& file_type,
                                          std::uint32_t movie_timescale);
  // Writes the file-type box; the movie box comes once every sample is planned.
  static velto_base::Result<Writer> start_movie_first(OutputFile file, const FileType& file_type,
                                                      std::uint32_t movie_timescale);

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  // Returns the new track's id.
  velto_base::Result<std::uint32_t> add_track(const TrackConfig& config);
  velto_base::Status write_sample(std::uint32_t track_id, std::span<const std::uint8_t> bytes,
                                  const SampleInfo& info);
  // The sample's bytes, duration, rendering offset and sync flag; its start time is not used.
  velto_base::Status write_sample(std::uint32_t track_id, const Sample& sample);
  // A writer that puts the movie first: the next sample of the media, before any is written.
  // Its bytes are then written with write_sample(), whose timing is not looked at again.
  velto_base::Status plan_sample(std::uint32_t track_id, std::uint32_t size, const SampleInfo& info);
  // A writer that puts the movie first: the movie box, once every sample is planned.
  velto_base::Status write_movie();
  // Writes the movie box (or checks that every planned sample was written), sets the media data
  // size, flushes and closes the file.
  velto_base::Status finish();

  // Media bytes written so far.
  std::uint64_t media_bytes() const;

 private:
  struct State;
  explicit Writer(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace velto_isobmff
