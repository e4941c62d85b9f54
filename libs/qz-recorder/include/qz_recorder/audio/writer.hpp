#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "qz_recorder/audio/mft.hpp"
#include "qz_recorder/index_writer.hpp"
#include "velto_base/error.hpp"
#include "velto_isobmff/writer.hpp"
#include "velto_time/time.hpp"

// M4A files of raw AAC frames: the run of footage segments of one audio source with their index
// lines, and a whole single-track file in one call.
namespace qz_recorder::audio::writer {

// A segment is closed before the frame that would enter it once it holds this many samples, so
// every full segment holds 469 frames (480,256 samples, 10.005333 s).
inline constexpr std::uint64_t kSegmentSamples = 480'000;

// `start` plus floor(samples * 1,000,000 / 48,000) microseconds.
velto_time::Instant sample_instant(velto_time::Instant start, std::uint64_t samples);

// Owned by one audio capture thread. Every AAC frame counts as 1,024 samples at 48 kHz, and the
// index time stamps follow that count from the instant the writer was opened, never the wall clock.
class AudioSegmentWriter {
 public:
  // Creates the source folder ("mkdir {}"), opens its index.jsonl and the first segment
  // seg_{start_seq}.m4a ("create {}").
  static velto_base::Result<AudioSegmentWriter> open(const std::filesystem::path& root,
                                                     std::string_view session_id, std::string_view source_id,
                                                     std::uint64_t start_seq, velto_time::Instant start_time);

  AudioSegmentWriter(AudioSegmentWriter&&) noexcept = default;
  AudioSegmentWriter& operator=(AudioSegmentWriter&&) noexcept = default;

  // Writes one AAC frame (any length, 0 bytes included) as one 1,024-tick sample, first finishing
  // the segment and opening the next one when the segment is full.
  velto_base::Status write_frame(std::span<const std::uint8_t> frame);
  // Finishes the current segment (indexed when it holds a frame, removed otherwise) and closes the
  // index. The writer is finished afterwards, also when this fails.
  velto_base::Status finish();

  std::uint64_t seq() const { return seq_; }
  const std::filesystem::path& source_dir() const { return source_dir_; }

 private:
  AudioSegmentWriter(std::filesystem::path source_dir, pipeline::IndexWriter index, std::uint64_t seq,
                     velto_time::Instant start_time);
  velto_base::Status open_segment();
  velto_base::Status finalize_segment();

  std::filesystem::path source_dir_;
  std::optional<pipeline::IndexWriter> index_;
  std::filesystem::path segment_path_;
  std::optional<velto_isobmff::Writer> mp4_;
  std::uint64_t seq_ = 0;
  std::uint64_t samples_before_ = 0;
  std::uint64_t samples_in_segment_ = 0;
  std::uint64_t frames_in_segment_ = 0;
  velto_time::Instant start_time_;
  // The segment `seq_` is still to be opened: a rotation whose open failed repeats only the open,
  // so the samples already counted in samples_before_ are not counted again.
  bool open_pending_ = false;
};

// Writes one complete M4A: frame i at decode time i x 1,024. An empty list gives a file with an
// empty track.
velto_base::Status write_m4a(std::span<const mft::Chunk> frames, const std::filesystem::path& path);

}  // namespace qz_recorder::audio::writer
