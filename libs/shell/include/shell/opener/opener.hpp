#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "velto_base/error.hpp"

namespace shell::opener {

using velto_base::Result;
using velto_base::Status;

// The addresses the opener opens: those of the grant's opener scope ("mailto:*", "tel:*",
// "http://*", "https://*").
bool url_allowed(std::string_view url);

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens an address with the system's default handler; refused outside url_allowed() with
  // "Not allowed to open url {url}".
  virtual Status open_url(std::string_view url) = 0;
  // Shows a file or folder in the file manager: org.freedesktop.FileManager1 (ShowItems for a
  // file, ShowFolders for a folder), else the folder's default handler (for a file, the folder
  // that holds it). The item itself is never opened or run. May block for a few seconds: not for
  // the GTK main thread.
  virtual Status reveal(const std::filesystem::path& path) = 0;
};

// GIO's default handlers and the file manager over the session bus (GDBus).
Result<std::unique_ptr<Opener>> open_opener();

}  // namespace shell::opener
