#pragma once

#include <filesystem>

#include "shell/icon/image.hpp"
#include "velto_base/error.hpp"

namespace shell::icon {

// PNG files of RGBA images (tray icons, screenshots).
velto_base::Status write_png(const Image& image, const std::filesystem::path& path);
velto_base::Result<Image> read_png(const std::filesystem::path& path);

}  // namespace shell::icon
