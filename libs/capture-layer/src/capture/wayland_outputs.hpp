#pragma once

// The compositor's outputs as the Wayland backends see them (display_wayland.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velto_base/error.hpp"

namespace capture_layer::detail {

struct WaylandOutput {
  std::uint32_t global = 0;  // the registry name: the monitor handle of a capture item
  std::string name;          // "DP-1"; empty before wl_output 4
  std::string description;
  std::int32_t x = 0, y = 0;            // in the compositor's layout (xdg-output)
  std::uint32_t width = 0, height = 0;  // the current mode, in pixels
  std::int32_t scale = 1;
  std::uint32_t logical_width = 0, logical_height = 0;  // xdg-output's, where the compositor tells

  // What a portal stream of the whole output measures.
  std::pair<std::uint32_t, std::uint32_t> logical_size() const {
    if (logical_width > 0 && logical_height > 0) return {logical_width, logical_height};
    const auto s = static_cast<std::uint32_t>(scale);
    return {width / s, height / s};
  }
};

// The outputs in the order the compositor announced them.
velto_base::Result<std::vector<WaylandOutput>> wayland_outputs();

// The name of the one output a portal stream of this size (and position, where the size leaves
// several) shows; nullopt when the portal's figures fit none or several.
std::optional<std::string> identify_output(const std::vector<WaylandOutput>& outputs,
                                           std::optional<std::pair<std::int32_t, std::int32_t>> position,
                                           std::optional<std::pair<std::int32_t, std::int32_t>> size);

std::string output_device_path(const WaylandOutput& output);

// The one window entry of a portal that offers window sources: the window the user picks.
inline constexpr std::int64_t kChosenWindowHandle = -1;
inline constexpr std::string_view kChosenWindowTitle = "A window you choose on the desktop";

// Shown in place of the window list.
inline constexpr std::string_view kNoWindowSourcesText =
    "Windows can't be recorded on this desktop: its screen sharing offers whole monitors only.";
inline constexpr std::string_view kNoPortalText =
    "Windows can't be recorded on this desktop: no screen-sharing portal is running.";

}  // namespace capture_layer::detail
