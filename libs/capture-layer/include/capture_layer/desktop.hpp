#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capture_layer {

// Which desktop this process records: an X server, or a Wayland compositor through the
// desktop portal. Chosen from the environment at start (WAYLAND_DISPLAY set or
// XDG_SESSION_TYPE=wayland: Wayland), and the same for the whole run.
enum class DesktopSession { X11, Wayland };

// From the two variables' values (absent or empty counts as unset).
DesktopSession desktop_session_of(std::optional<std::string_view> wayland_display,
                                  std::optional<std::string_view> session_type);
// This process's, read once.
DesktopSession desktop_session();

// The grants a desktop portal gave for recorded sources: one restore token per source, kept in a
// file (mode 0600) so a source chosen once records again at the next start with no chooser. Reads
// and writes may come from any thread; every change is written through at once.
class RestoreTokens {
 public:
  explicit RestoreTokens(std::filesystem::path file) : file_(std::move(file)) {}

  std::optional<std::string> get(std::string_view key);
  void put(std::string_view key, std::string_view token);
  void drop(std::string_view key);

  // The portal did not take a stored grant and asked again: `label` names the source to the user.
  void note_asked_again(std::string label);
  // The sources asked again in this run, oldest first, once each.
  std::vector<std::string> asked_again();

  const std::filesystem::path& file() const { return file_; }

 private:
  void load();
  void save();

  std::filesystem::path file_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::map<std::string, std::string, std::less<>> tokens_;
  std::vector<std::string> asked_again_;
};

}  // namespace capture_layer
