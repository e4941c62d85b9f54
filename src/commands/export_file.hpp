#pragma once

// The file a CSV export is written into before it is renamed over its destination.

#include <filesystem>
#include <memory>
#include <string_view>

#include "velto_base/error.hpp"

namespace app::commands {

class ExportFile {
 public:
  virtual ~ExportFile() = default;
  // The whole text, or the system's error text.
  virtual velto_base::Status write(std::string_view bytes) = 0;
  virtual velto_base::Status close() = 0;
};

// Creates the file or truncates it, never through a symbolic link in its place (that is refused
// with the system's text). Others may read, write or delete it meanwhile.
velto_base::Result<std::unique_ptr<ExportFile>> open_export_file(const std::filesystem::path& path);

}  // namespace app::commands
