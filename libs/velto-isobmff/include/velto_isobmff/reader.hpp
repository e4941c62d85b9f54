#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velto_base/error.hpp"
#include "velto_isobmff/file.hpp"
#include "velto_isobmff/types.hpp"

namespace velto_isobmff {

// The "avcC" record of an "avc1" sample entry.
struct AvcDecoderConfig {
  std::uint8_t version = 0;
  std::uint8_t profile = 0;
  std::uint8_t compatibility = 0;
  std::uint8_t level = 0;
  std::uint8_t length_size = 0;  // bytes of each NAL unit length prefix
  std::vector<std::vector<std::uint8_t>> sps;
  std::vector<std::vector<std::uint8_t>> pps;
};

struct AvcSampleEntry {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::optional<AvcDecoderConfig> config;
};

// The values read from an AudioSpecificConfig, unchecked.
struct AudioSpecificConfig {
  std::uint8_t object_type = 0;
  std::uint8_t freq_index = 0;
  std::uint32_t explicit_frequency = 0;  // when freq_index is 15
  std::uint8_t channel_config = 0;
};

// The elementary stream descriptor of an "esds" box.
struct EsDescriptor {
  std::uint8_t object_type_indication = 0;
  std::uint8_t stream_type = 0;
  std::uint32_t buffer_size = 0;
  std::uint32_t max_bitrate = 0;
  std::uint32_t avg_bitrate = 0;
  std::optional<AudioSpecificConfig> audio_config;
};

struct Mp4aSampleEntry {
  std::uint16_t channel_count = 0;
  std::uint16_t sample_size = 0;
  std::uint32_t sample_rate = 0;  // integer part of the 16.16 field
  std::optional<EsDescriptor> esds;
};

// "trex": the defaults of one track's fragments.
struct TrackExtends {
  std::uint32_t track_id = 0;
  std::uint32_t default_sample_description_index = 0;
  std::uint32_t default_sample_duration = 0;
  std::uint32_t default_sample_size = 0;
  std::uint32_t default_sample_flags = 0;
};

struct TrackRun {
  std::uint32_t sample_count = 0;
  std::optional<std::int32_t> data_offset;
};

struct TrackFragment {
  std::uint32_t track_id = 0;
  std::optional<std::uint64_t> base_data_offset;
  std::optional<std::uint32_t> default_sample_duration;
  std::optional<std::uint32_t> default_sample_size;
  std::optional<std::uint32_t> default_sample_flags;
  std::optional<std::uint64_t> base_media_decode_time;  // "tfdt"
  std::vector<TrackRun> runs;
};

struct MovieFragment {
  std::uint64_t offset = 0;  // of the "moof" box in the file
  std::uint32_t sequence_number = 0;
  std::vector<TrackFragment> track_fragments;
};

// "emsg".
struct EventMessage {
  std::uint8_t version = 0;
  std::string scheme_id_uri;
  std::string value;
  std::uint32_t timescale = 0;
  std::uint64_t presentation_time = 0;  // the delta for version 0
  std::uint32_t event_duration = 0;
  std::uint32_t id = 0;
  std::vector<std::uint8_t> message_data;
};

// Where a sample lies in the file, and its timing: what read_sample() gives but for the bytes.
struct SampleEntry {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::uint64_t start_time = 0;
  std::uint32_t duration = 0;
  std::int32_t rendering_offset = 0;
  bool is_sync = false;
};

namespace detail {
// A track's sample tables, checked against their boxes when read.
struct SampleTables {
  struct ChunkRun {
    std::uint32_t first_chunk;  // 1-based
    std::uint32_t last_chunk;
    std::uint32_t samples_per_chunk;
    std::uint64_t first_sample;  // 0-based
  };
  struct TimeRun {
    std::uint64_t first_sample;
    std::uint32_t count;
    std::uint32_t delta;
    std::uint64_t first_time;  // saturates at the largest value
  };
  struct OffsetRun {
    std::uint64_t first_sample;
    std::uint32_t count;
    std::int32_t offset;
  };
  std::uint32_t common_size = 0;
  std::uint32_t size_count = 0;
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint64_t> size_prefix;  // size_prefix[i]: bytes of samples 0..i-1
  std::vector<std::uint64_t> chunk_offsets;
  std::vector<ChunkRun> chunk_runs;
  std::vector<TimeRun> time_runs;
  std::uint64_t timed_samples = 0;
  bool has_offsets = false;
  std::vector<OffsetRun> offset_runs;
  std::uint64_t offset_samples = 0;
  bool has_sync_table = false;
  std::vector<std::uint32_t> sync;  // sorted, 1-based
};
}  // namespace detail

// A read-only view of one track of the movie.
class Track {
 public:
  std::uint32_t track_id() const { return track_id_; }
  FourCC handler_type() const { return handler_type_; }
  std::uint32_t timescale() const { return timescale_; }
  std::uint64_t media_duration() const { return media_duration_; }
  const std::string& language() const { return language_; }
  // From the sample size table, or for a track with fragments the sum of its runs' counts.
  std::uint32_t sample_count() const { return sample_count_; }
  // From the "avc1" entry when there is one, else the integer part of the track header's values.
  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }
  // The "trex" default for this track, 0 without one.
  std::uint32_t default_sample_duration() const { return default_sample_duration_; }
  bool has_fragments() const { return has_fragments_; }

  const std::optional<AvcSampleEntry>& avc() const { return avc_; }
  const std::optional<Mp4aSampleEntry>& mp4a() const { return mp4a_; }

  // The first SPS and PPS of the "avc1" entry's "avcC".
  velto_base::Result<std::span<const std::uint8_t>> first_sps() const;
  velto_base::Result<std::span<const std::uint8_t>> first_pps() const;

  // The AudioSpecificConfig values of the "mp4a" entry, each checked: an object type this reader
  // knows, a frequency index 0-12, a channel configuration 1-7.
  velto_base::Result<std::uint8_t> audio_object_type() const;
  velto_base::Result<std::uint8_t> sampling_frequency_index() const;
  velto_base::Result<std::uint8_t> channel_configuration() const;
  // The average bitrate of the elementary stream descriptor; 0 without one.
  std::uint32_t bitrate() const;

 private:
  friend class Reader;
  friend struct ReaderAccess;
  velto_base::Result<const AudioSpecificConfig*> audio_config() const;

  std::uint32_t track_id_ = 0;
  FourCC handler_type_;
  std::uint32_t timescale_ = 0;
  std::uint64_t media_duration_ = 0;
  std::string language_;
  std::uint32_t sample_count_ = 0;
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::uint32_t default_sample_duration_ = 0;
  bool has_fragments_ = false;
  std::optional<AvcSampleEntry> avc_;
  std::optional<Mp4aSampleEntry> mp4a_;
  detail::SampleTables tables_;
};

// An opened MP4 file: its box structure, read and checked when opened, and its samples, read on
// demand. Opening reads no media data: the media data box is skipped by seeking. Sizes and entry
// counts are never trusted: every box is checked against its parent and the file, every table
// against its box.
class Reader {
 public:
  static velto_base::Result<Reader> open(const std::filesystem::path& path);

  std::uint64_t size() const { return size_; }
  const FileType& file_type() const { return file_type_; }
  std::uint32_t movie_timescale() const { return movie_timescale_; }
  std::uint64_t movie_duration() const { return movie_duration_; }
  const std::map<std::uint32_t, Track>& tracks() const { return tracks_; }
  const Track* track(std::uint32_t track_id) const;
  const std::vector<TrackExtends>& track_extends() const { return trex_; }
  const std::vector<MovieFragment>& fragments() const { return fragments_; }
  const std::vector<EventMessage>& event_messages() const { return emsgs_; }

  // Sample `index` (1 to the sample count, in decode order) of a track: none when the sample
  // tables have no entry for it, an error when they cannot be resolved or the read fails.
  velto_base::Result<std::optional<Sample>> read_sample(std::uint32_t track_id, std::uint32_t index);
  // The same sample's place and timing, without reading it.
  velto_base::Result<std::optional<SampleEntry>> sample_entry(std::uint32_t track_id,
                                                              std::uint32_t index) const;
  // Samples are read ahead `bytes` at a time from now on (opening reads through a small buffer),
  // so that a copy of a file's samples in order takes few reads.
  void set_read_buffer(std::size_t bytes) { file_.set_buffer_size(bytes); }

 private:
  friend struct ReaderAccess;
  explicit Reader(InputFile file) : file_(std::move(file)) {}

  InputFile file_;
  std::uint64_t size_ = 0;
  FileType file_type_;
  std::uint32_t movie_timescale_ = 0;
  std::uint64_t movie_duration_ = 0;
  std::map<std::uint32_t, Track> tracks_;
  std::vector<TrackExtends> trex_;
  std::vector<MovieFragment> fragments_;
  std::vector<EventMessage> emsgs_;
};

}  // namespace velto_isobmff
