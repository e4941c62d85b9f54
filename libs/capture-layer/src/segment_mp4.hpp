#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "velto_base/error.hpp"

namespace capture_layer {

// The video track of one footage segment.
struct SegmentTrackInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t timescale = 0;  // ticks per second of every duration below
  std::vector<std::uint8_t> sps;
  std::vector<std::uint8_t> pps;
};

// A progressive MP4 with one H.264 track: ftyp, then the samples in one mdat as they arrive, then
// the moov with the sample tables at finish. Samples are NAL units behind 4-byte lengths.
class SegmentMp4Writer {
 public:
  virtual ~SegmentMp4Writer() = default;
  virtual velto_base::Status write_sample(std::span<const std::uint8_t> bytes, std::uint32_t duration,
                                          bool sync) = 0;
  // Writes the movie box, flushes and syncs the file to disk, and closes it.
  virtual velto_base::Status finish() = 0;
};

// Creates or truncates the file at `path`. Failures to create the file carry the system's text as
// their message and the errno as their code.
velto_base::Result<std::unique_ptr<SegmentMp4Writer>> create_segment_mp4(const std::filesystem::path& path,
                                                                         const SegmentTrackInfo& track);

}  // namespace capture_layer
