#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/window/window.hpp"
#include "velto_base/error.hpp"

namespace shell::dialog {

struct FileFilter {
  std::string name;                     // "CSV"
  std::vector<std::string> extensions;  // {"csv"}
};

struct OpenOptions {
  std::optional<std::string> title;
  bool directory = false;  // choose a folder
  bool multiple = false;
  std::optional<std::filesystem::path> default_path;  // a folder to start in
  std::vector<FileFilter> filters;
};

struct SaveOptions {
  std::optional<std::string> title;
  // A file name ("velto-trades-2026-12-15.csv") or a path whose folder exists.
  std::optional<std::filesystem::path> default_path;
  std::vector<FileFilter> filters;
};

// The system's open and save dialogs, modal to their window but never blocking the loop: the
// answer comes to `done` on the main thread. May be called from any thread.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The chosen paths; empty when the user cancelled.
  virtual void pick_open(OpenOptions options,
                         std::function<void(std::vector<std::filesystem::path>)> done) = 0;
  // The chosen path; none when the user cancelled. Choosing an existing file asks first.
  virtual void pick_save(SaveOptions options,
                         std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

// GTK's native file chooser (the desktop portal where there is one), parented to `parent`.
velto_base::Result<std::unique_ptr<FileDialogs>> open_file_dialogs(std::shared_ptr<window::Window> parent);

}  // namespace shell::dialog
