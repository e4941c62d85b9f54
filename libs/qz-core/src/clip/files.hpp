#pragma once

// What the clip cutters share: the temporary file a cut is written to, and moving it into place.

#include <filesystem>
#include <string>
#include <system_error>

#include "velto_base/error.hpp"
#include "velto_isobmff/file.hpp"
#include "velto_isobmff/types.hpp"

namespace qz_core::clip::detail {

inline constexpr const char* kLogTarget = "qz_core::clip";

// Cuts and muxes read segments ahead and write clips through buffers of this size, so that a
// clip of many megabytes takes a few hundred system calls, not one or two per sample.
inline constexpr std::size_t kCopyBufferSize = 1 << 20;

// The file types of a video clip (with or without its sound) and of a cut sound file.
inline const velto_isobmff::FileType kClipFileType{"isom", 512, {"isom", "avc1", "mp41"}};
inline const velto_isobmff::FileType kSoundFileType{"isom", 512, {"isom", "mp41"}};

// The temporary beside a cut's output: its file name with ".cut.tmp" added, so that a video and
// an audio clip of the same name never share one.
inline std::filesystem::path cut_temporary(const std::filesystem::path& output) {
  std::filesystem::path tmp = output;
  tmp += ".cut.tmp";
  return tmp;
}

// Removes the temporary when it goes out of scope, unless it was moved into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!kept_) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

// Renames `from` over `to`, replacing it in one step.
inline velto_base::Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) {
    return velto_base::fail(
        velto_base::os_error(ec).context("rename " + from.string() + " -> " + to.string()));
  }
  return {};
}

// Moves a finished clip into place so that it survives a power cut: its bytes reach the disk
// before the rename, and the folder's entry after it, all before the caller records the clip.
inline velto_base::Status move_into_place(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  VELTO_TRY(velto_isobmff::sync_to_disk(from));
  VELTO_TRY(rename_over(from, to));
  const std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  return velto_isobmff::sync_folder_to_disk(folder);
}

}  // namespace qz_core::clip::detail
