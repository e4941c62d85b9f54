#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window/window.hpp"
#include "velto_base/error.hpp"

namespace shell::window_state {

using velto_base::Result;
using velto_base::Status;

enum StateFlags : std::uint32_t {
  Size = 1,
  Position = 2,
  Maximized = 4,
  Visible = 8,
  All = Size | Position | Maximized | Visible,
};

// The label a window's state is kept under: overlays "identify-{n}" share "identify".
std::string state_label(std::string_view label);

// The saved geometry of windows by label, in a JSON file (".window-state.json" in the data
// folder). Labels "identify-…" count as "identify", which is never saved or restored.
class WindowStateStore {
 public:
  explicit WindowStateStore(std::filesystem::path file) : file_(std::move(file)) {}

  // Writes the chosen state of the windows, keeping what the file holds of other windows. A
  // maximized or minimized window keeps the size and position it had before.
  Status save(const std::vector<std::shared_ptr<window::Window>>& windows, std::uint32_t flags);
  // Applies the saved state to a window; a position that lies on no monitor is left out.
  Status restore(window::Window& window, std::uint32_t flags);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace shell::window_state
