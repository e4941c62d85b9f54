#include "qz_core/clip/mp4.hpp"

namespace qz_core::clip {

velto_base::Result<SegmentReader> read_segment(const std::filesystem::path& path) {
  return SegmentReader::open(path);
}

namespace {

velto_base::Result<PickedTrack> first_with_handler(const SegmentReader& reader, velto_isobmff::FourCC handler,
                                                   const char* missing) {
  for (const auto& [id, track] : reader.tracks()) {
    if (track.handler_type() == handler) return PickedTrack{id, &track};
  }
  return velto_base::fail(missing);
}

}  // namespace

velto_base::Result<PickedTrack> audio_track(const SegmentReader& reader) {
  return first_with_handler(reader, "soun", "no audio track in segment");
}

velto_base::Result<PickedTrack> video_track(const SegmentReader& reader) {
  return first_with_handler(reader, "vide", "no video track in segment");
}

}  // namespace qz_core::clip
