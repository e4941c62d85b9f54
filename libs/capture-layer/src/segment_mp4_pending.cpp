#include "segment_mp4.hpp"

namespace capture_layer {

velto_base::Result<std::unique_ptr<SegmentMp4Writer>> create_segment_mp4(const std::filesystem::path&,
                                                                         const SegmentTrackInfo&) {
  return velto_base::fail("MP4 box writer not available yet");
}

}  // namespace capture_layer
