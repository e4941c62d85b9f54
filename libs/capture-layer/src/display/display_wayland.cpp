// Monitors of a Wayland compositor: its wl_output globals in the order it announced them, named
// by the output's own name (wl_output 4: "DP-1", "HEADLESS-2"), which is also what the portal's
// chooser shows. One short-lived connection per call. Windows are recorded only through the
// portal, which lists none: where it offers window sources the list holds one entry, the window
// the user picks on the desktop; where it does not, windows are unavailable and say why.

#include <wayland-client.h>

#include "xdg-output-client-protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "backends.hpp"
#include "capture/screencast.hpp"
#include "capture/wayland_outputs.hpp"
#include "velto_log/log.hpp"

namespace capture_layer {

namespace detail {

namespace {

struct Listing {
  std::vector<std::unique_ptr<WaylandOutput>> outputs;
  std::vector<wl_output*> proxies;
  zxdg_output_manager_v1* xdg_manager = nullptr;
};

void on_geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
                 std::int32_t, const char*, const char*, std::int32_t) {
  auto* out = static_cast<WaylandOutput*>(data);
  out->x = x;
  out->y = y;
}
void on_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
             std::int32_t) {
  auto* out = static_cast<WaylandOutput*>(data);
  if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  out->width = static_cast<std::uint32_t>(std::max(width, 0));
  out->height = static_cast<std::uint32_t>(std::max(height, 0));
}
void on_done(void*, wl_output*) {}
void on_scale(void* data, wl_output*, std::int32_t factor) {
  static_cast<WaylandOutput*>(data)->scale = std::max(factor, 1);
}
void on_name(void* data, wl_output*, const char* name) {
  static_cast<WaylandOutput*>(data)->name = name;
}
void on_description(void* data, wl_output*, const char* description) {
  static_cast<WaylandOutput*>(data)->description = description;
}

const wl_output_listener kOutputListener = {on_geometry, on_mode, on_done, on_scale, on_name, on_description};

// xdg-output: where the output sits in the compositor's layout, and its size there.
void on_logical_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  auto* out = static_cast<WaylandOutput*>(data);
  out->x = x;
  out->y = y;
}
void on_logical_size(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
  auto* out = static_cast<WaylandOutput*>(data);
  out->logical_width = static_cast<std::uint32_t>(std::max(width, 0));
  out->logical_height = static_cast<std::uint32_t>(std::max(height, 0));
}
void on_xdg_done(void*, zxdg_output_v1*) {}
void on_xdg_name(void* data, zxdg_output_v1*, const char* name) {
  auto* out = static_cast<WaylandOutput*>(data);
  if (out->name.empty()) out->name = name;
}
void on_xdg_description(void*, zxdg_output_v1*, const char*) {}

const zxdg_output_v1_listener kXdgOutputListener = {on_logical_position, on_logical_size, on_xdg_done,
                                                    on_xdg_name, on_xdg_description};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  auto* listing = static_cast<Listing*>(data);
  if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    listing->xdg_manager = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
        registry, name, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
    return;
  }
  if (std::strcmp(interface, wl_output_interface.name) != 0) return;
  auto* proxy = static_cast<wl_output*>(
      wl_registry_bind(registry, name, &wl_output_interface, std::min<std::uint32_t>(version, 4)));
  auto output = std::make_unique<WaylandOutput>();
  output->global = name;
  listing->outputs.push_back(std::move(output));
  listing->proxies.push_back(proxy);
  wl_output_add_listener(proxy, &kOutputListener, listing->outputs.back().get());
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

}  // namespace

velto_base::Result<std::vector<WaylandOutput>> wayland_outputs() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr)
    return velto_base::fail(
        fmt::format("cannot connect to the Wayland display {}",
                    std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "(unset)"));
  Listing listing;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &listing);
  // The globals, then what each bound output tells about itself.
  int ok = wl_display_roundtrip(display);
  std::vector<zxdg_output_v1*> xdg_outputs;
  if (listing.xdg_manager != nullptr) {
    for (std::size_t i = 0; i < listing.proxies.size(); ++i) {
      auto* xdg = zxdg_output_manager_v1_get_xdg_output(listing.xdg_manager, listing.proxies[i]);
      zxdg_output_v1_add_listener(xdg, &kXdgOutputListener, listing.outputs[i].get());
      xdg_outputs.push_back(xdg);
    }
  }
  if (ok >= 0) ok = wl_display_roundtrip(display);
  for (auto* xdg : xdg_outputs)
    zxdg_output_v1_destroy(xdg);
  if (listing.xdg_manager != nullptr) zxdg_output_manager_v1_destroy(listing.xdg_manager);
  for (auto* proxy : listing.proxies) {
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(proxy)) >= 3) {
      wl_output_release(proxy);
    } else {
      wl_output_destroy(proxy);
    }
  }
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (ok < 0) return velto_base::fail("the Wayland display failed while listing outputs");
  std::vector<WaylandOutput> out;
  for (auto& o : listing.outputs)
    out.push_back(std::move(*o));
  return out;
}

std::optional<std::string> identify_output(const std::vector<WaylandOutput>& outputs,
                                           std::optional<std::pair<std::int32_t, std::int32_t>> position,
                                           std::optional<std::pair<std::int32_t, std::int32_t>> size) {
  if (!size) return std::nullopt;
  std::vector<const WaylandOutput*> fits;
  for (const auto& o : outputs) {
    const auto [w, h] = o.logical_size();
    if (static_cast<std::int32_t>(w) == size->first && static_cast<std::int32_t>(h) == size->second)
      fits.push_back(&o);
  }
  // Some portals put every stream at 0,0: the position only settles what the size leaves open.
  if (fits.size() > 1 && position) {
    std::erase_if(
        fits, [&](const WaylandOutput* o) { return o->x != position->first || o->y != position->second; });
  }
  if (fits.size() != 1 || fits[0]->name.empty()) return std::nullopt;
  return fits[0]->name;
}

std::string output_device_path(const WaylandOutput& output) {
  return "wayland:" + output.name;
}

class WaylandDisplays final : public Displays {
 public:
  Result<std::vector<MonitorInfo>> list_monitors() override {
    auto outputs = wayland_outputs();
    if (!outputs)
      return velto_base::fail(monitor_error(MonitorErrorKind::PlatformError, outputs.error().chain()));
    std::vector<MonitorInfo> out;
    for (std::size_t i = 0; i < outputs->size(); ++i) {
      const auto& o = (*outputs)[i];
      MonitorInfo m;
      m.index = i + 1;
      m.name = o.name.empty() ? fmt::format("Monitor {}", m.index) : o.name;
      if (!o.name.empty()) m.device_path = output_device_path(o);
      m.width = o.width;
      m.height = o.height;
      m.x = o.x;
      m.y = o.y;
      out.push_back(std::move(m));
    }
    return out;
  }

  Result<MonitorTarget> monitor_target(std::uint64_t index) override {
    if (index == 0) return velto_base::fail(monitor_error(MonitorErrorKind::IndexIsLowerThanOne));
    auto outputs = wayland_outputs();
    if (!outputs)
      return velto_base::fail(monitor_error(MonitorErrorKind::PlatformError, outputs.error().chain()));
    if (index > outputs->size()) return velto_base::fail(monitor_error(MonitorErrorKind::NotFound));
    const auto& o = (*outputs)[index - 1];
    return MonitorTarget{static_cast<std::int64_t>(o.global), o.width, o.height};
  }

  Result<std::vector<WindowInfo>> list_windows() override {
    if (windows_unavailable()) return std::vector<WindowInfo>{};
    // One entry: the window the user picks in the desktop's chooser (its grant restores it).
    auto outputs = wayland_outputs();
    WindowInfo chosen;
    chosen.title = kChosenWindowTitle;
    chosen.hwnd = kChosenWindowHandle;
    if (outputs && !outputs->empty()) {
      chosen.width = outputs->front().width;
      chosen.height = outputs->front().height;
    } else {
      chosen.width = 1920;
      chosen.height = 1080;
    }
    return std::vector<WindowInfo>{chosen};
  }

  std::optional<WindowExtent> window_extent(std::int64_t hwnd) override {
    if (hwnd != kChosenWindowHandle || windows_unavailable()) return std::nullopt;
    auto windows = list_windows();
    if (!windows || windows->empty()) return std::nullopt;
    return WindowExtent{static_cast<std::int32_t>(windows->front().width),
                        static_cast<std::int32_t>(windows->front().height)};
  }

  bool is_minimized(std::int64_t) override { return false; }

  std::optional<std::string> windows_unavailable() override {
    auto offer = portal_offer();
    if (!offer) return std::string(kNoPortalText);
    if ((offer->source_types & kSourceWindow) == 0) return std::string(kNoWindowSourcesText);
    return std::nullopt;
  }
};

}  // namespace detail

Result<std::unique_ptr<Displays>> detail::open_wayland_displays() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return velto_base::fail("open Wayland displays: cannot connect to the compositor");
  wl_display_disconnect(display);
  return std::make_unique<WaylandDisplays>();
}

}  // namespace capture_layer
