#include "segment_mp4.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "velto_isobmff/writer.hpp"

namespace capture_layer {
namespace {

// Syncs the file's data to disk through a descriptor of its own (fdatasync acts on the file), so a
// segment that is about to be indexed survives a crash of the machine.
velto_base::Status sync_to_disk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return velto_base::fail(velto_base::os_error(err).context(fmt::format("open {}", path.string())));
  }
  int rc = 0;
  while ((rc = ::fdatasync(fd)) != 0 && errno == EINTR) {
  }
  const int err = errno;
  ::close(fd);
  if (rc != 0) {
    return velto_base::fail(velto_base::os_error(err).context(fmt::format("sync {}", path.string())));
  }
  return {};
}

class IsobmffSegmentWriter final : public SegmentMp4Writer {
 public:
  IsobmffSegmentWriter(velto_isobmff::Writer writer, std::uint32_t track, std::filesystem::path path)
      : writer_(std::move(writer)), track_(track), path_(std::move(path)) {}

  velto_base::Status write_sample(std::span<const std::uint8_t> bytes, std::uint32_t duration,
                                  bool sync) override {
    return writer_.write_sample(
        track_, bytes,
        velto_isobmff::SampleInfo{.duration = duration, .composition_offset = 0, .is_sync = sync});
  }

  velto_base::Status finish() override {
    VELTO_TRY(writer_.finish());
    return sync_to_disk(path_);
  }

 private:
  velto_isobmff::Writer writer_;
  std::uint32_t track_;
  std::filesystem::path path_;
};

}  // namespace

velto_base::Result<std::unique_ptr<SegmentMp4Writer>> create_segment_mp4(const std::filesystem::path& path,
                                                                         const SegmentTrackInfo& track) {
  constexpr std::uint32_t kMaxSide = std::numeric_limits<std::uint16_t>::max();
  if (track.width > kMaxSide || track.height > kMaxSide) {
    return velto_base::fail(
        fmt::format("picture {}x{} is too large for an MP4 sample entry", track.width, track.height));
  }
  auto file = VELTO_TRY(velto_isobmff::OutputFile::create(path));

  const velto_isobmff::FileType file_type{
      .major_brand = "isom", .minor_version = 512, .compatible_brands = {"isom", "avc1", "mp41"}};
  auto writer =
      VELTO_TRY_CTX(velto_isobmff::Writer::start(std::move(file), file_type, track.timescale), "start MP4");
  velto_isobmff::TrackConfig config{
      .timescale = track.timescale,
      .language = "und",
      .sample_entry = velto_isobmff::AvcTrackConfig{.width = static_cast<std::uint16_t>(track.width),
                                                    .height = static_cast<std::uint16_t>(track.height),
                                                    .sps = track.sps,
                                                    .pps = track.pps}};
  auto id = VELTO_TRY_CTX(writer.add_track(config), "add video track");
  return std::unique_ptr<SegmentMp4Writer>(new IsobmffSegmentWriter(std::move(writer), id, path));
}

}  // namespace capture_layer
