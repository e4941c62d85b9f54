// Monitors and windows of the X server: RandR 1.5 monitors in the server's order, and the EWMH
// client list, top of the stacking order first. One short-lived connection per call, so every call
// sees the server as it is now and calls on different threads never share a connection.

#include <unistd.h>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <span>
#include <unordered_map>

#include "backends.hpp"
#include "capture_layer/display.hpp"
#include "display/edid.hpp"
#include "display/log_target.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"
#include "x11/xcb_x11.hpp"

namespace capture_layer {

using velto_base::Result;

namespace {

using x11::Connection;
using x11::Owned;

// ICCCM WM_STATE values.
constexpr std::uint32_t kNormalState = 1;
constexpr std::uint32_t kIconicState = 3;

struct Atoms {
  xcb_atom_t client_list_stacking, client_list, wm_name_utf8, utf8_string, wm_pid, client_machine, wm_state,
      net_wm_state, state_hidden, window_type;
  std::vector<xcb_atom_t> tool_types;

  explicit Atoms(xcb_connection_t* c) {
    auto a = x11::intern_atoms(
        c, {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_PID",
            "WM_CLIENT_MACHINE", "WM_STATE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE"});
    client_list_stacking = a[0];
    client_list = a[1];
    wm_name_utf8 = a[2];
    utf8_string = a[3];
    wm_pid = a[4];
    client_machine = a[5];
    wm_state = a[6];
    net_wm_state = a[7];
    state_hidden = a[8];
    window_type = a[9];
    // The window types that are not application windows (tool windows, panels, menus, popups).
    tool_types = x11::intern_atoms(
        c,
        {"_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR",
         "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH",
         "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP",
         "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DND"});
  }
};

velto_base::Error x_call_failed(const velto_base::Error& cause) {
  return monitor_error(MonitorErrorKind::PlatformError, fmt::format("An X11 call failed: {}", cause.chain()));
}

velto_base::Error x_window_call_failed(const velto_base::Error& cause) {
  return window_error(WindowErrorKind::PlatformError, fmt::format("An X11 call failed: {}", cause.chain()));
}

// An XID from the platform-neutral handle; nullopt for a value no window can have.
std::optional<xcb_window_t> window_id(std::int64_t hwnd) {
  if (hwnd <= 0 || hwnd > std::int64_t{UINT32_MAX}) return std::nullopt;
  return static_cast<xcb_window_t>(hwnd);
}

// ---- monitors ----

struct Enumeration {
  std::vector<x11::RandrMonitor> monitors;
  bool randr = false;  // false: the whole screen stands in for the only monitor
};

Result<Enumeration> enumerate_monitors(const Connection& conn) {
  xcb_connection_t* c = conn.get();
  auto version = x11::require_randr(c, 1, 5);
  if (!version) {
    VLOG_WARN(kDisplayLogTarget, "monitor identity: RandR 1.5 unavailable, device paths degraded: {}",
              version.error().chain());
    x11::RandrMonitor whole;
    whole.width = conn.screen().width_in_pixels;
    whole.height = conn.screen().height_in_pixels;
    return Enumeration{{whole}, false};
  }
  auto monitors = x11::get_monitors(c, conn.root());
  if (!monitors) return velto_base::fail(x_call_failed(monitors.error()));
  return Enumeration{std::move(*monitors), true};
}

struct OutputFacts {
  std::string name;
  std::optional<display::Edid> edid;
};

std::optional<OutputFacts> output_facts(xcb_connection_t* c, xcb_randr_output_t output,
                                        xcb_atom_t edid_atom) {
  xcb_generic_error_t* err = nullptr;
  Owned<xcb_randr_get_output_info_reply_t> info(
      xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME), &err));
  std::free(err);
  if (!info) return std::nullopt;
  OutputFacts facts;
  facts.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                    static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
  if (edid_atom != XCB_ATOM_NONE) {
    err = nullptr;
    Owned<xcb_randr_get_output_property_reply_t> prop(xcb_randr_get_output_property_reply(
        c, xcb_randr_get_output_property(c, output, edid_atom, XCB_ATOM_ANY, 0, 256, 0, 0), &err));
    std::free(err);
    if (prop && prop->format == 8) {
      std::span<const std::uint8_t> bytes(
          xcb_randr_get_output_property_data(prop.get()),
          static_cast<std::size_t>(xcb_randr_get_output_property_data_length(prop.get())));
      facts.edid = display::parse_edid(bytes);
    }
  }
  return facts;
}

// The identity that survives renumbering: the output's name and its EDID ids for a monitor the
// server made from an output, the monitor's own name for one a client set (xrandr --setmonitor).
MonitorInfo describe_monitor(xcb_connection_t* c, const x11::RandrMonitor& m, std::uint64_t index,
                             xcb_atom_t edid_atom) {
  MonitorInfo info;
  info.index = index;
  info.width = m.width;
  info.height = m.height;
  info.x = m.x;
  info.y = m.y;
  info.name = fmt::format("Monitor {}", index);
  if (m.name == XCB_ATOM_NONE) return info;  // no RandR: nothing identifies the screen

  std::optional<OutputFacts> first_output;
  if (!m.outputs.empty()) first_output = output_facts(c, m.outputs.front(), edid_atom);
  // A monitor with an EDID keeps its name as the EDID gives it, also an empty one.
  if (first_output && first_output->edid) info.name = first_output->edid->name.value_or("");

  if (m.automatic && first_output) {
    const auto edid = first_output->edid.value_or(display::Edid{});
    info.device_path =
        fmt::format("randr:{}#edid{:04x}:{:04x}", first_output->name, edid.manufacturer, edid.product);
  } else if (std::string name = x11::atom_name(c, m.name); !name.empty()) {
    info.device_path = "randr-monitor:" + name;
  }
  return info;
}

// ---- windows ----

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes)
    velto_unicode::append_utf8(out, b);
  return out;
}

std::string strip_nuls(std::string text) {
  while (!text.empty() && text.back() == '\0')
    text.pop_back();
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

// _NET_WM_NAME, else WM_NAME; nullopt when neither is usable text.
std::optional<std::string> window_title(xcb_connection_t* c, const Atoms& atoms, xcb_window_t w) {
  if (auto p = x11::get_property(c, w, atoms.wm_name_utf8, atoms.utf8_string); p && p->format == 8) {
    std::string text = strip_nuls(p->text());
    if (!velto_unicode::is_valid_utf8(text)) return std::nullopt;
    if (!text.empty()) return text;
  }
  auto p = x11::get_property(c, w, XCB_ATOM_WM_NAME);
  if (!p || p->format != 8) return std::nullopt;
  std::string text = strip_nuls(p->text());
  if (p->type == atoms.utf8_string) {
    if (!velto_unicode::is_valid_utf8(text)) return std::nullopt;
    return text;
  }
  // STRING is Latin-1; COMPOUND_TEXT agrees with it outside its escape sequences.
  return latin1_to_utf8(text);
}

std::string local_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// The pid a window's client gave, when that client runs on this machine.
std::optional<std::uint32_t> local_pid(xcb_connection_t* c, const Atoms& atoms, xcb_window_t w,
                                       const std::string& host) {
  auto pid = x11::get_property(c, w, atoms.wm_pid, XCB_ATOM_CARDINAL);
  if (!pid) return std::nullopt;
  auto values = pid->card32s();
  if (values.empty() || values[0] == 0) return std::nullopt;
  if (auto machine = x11::get_property(c, w, atoms.client_machine); machine && machine->format == 8) {
    if (strip_nuls(machine->text()) != host) return std::nullopt;
  }
  return values[0];
}

// Base name of the process's executable; empty when it cannot be read (another user's process).
std::string process_name(std::uint32_t pid) {
  char target[PATH_MAX];
  const std::string link = fmt::format("/proc/{}/exe", pid);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::uint32_t> wm_state(xcb_connection_t* c, const Atoms& atoms, xcb_window_t w) {
  auto p = x11::get_property(c, w, atoms.wm_state, atoms.wm_state);
  if (!p) return std::nullopt;
  auto v = p->card32s();
  if (v.empty()) return std::nullopt;
  return v[0];
}

bool has_atom(const std::optional<x11::Property>& p, xcb_atom_t atom) {
  if (!p || atom == XCB_ATOM_NONE) return false;
  auto v = p->card32s();
  return std::find(v.begin(), v.end(), atom) != v.end();
}

bool is_tool_window(xcb_connection_t* c, const Atoms& atoms, xcb_window_t w) {
  auto types = x11::get_property(c, w, atoms.window_type, XCB_ATOM_ATOM);
  return std::any_of(atoms.tool_types.begin(), atoms.tool_types.end(),
                     [&](xcb_atom_t t) { return has_atom(types, t); });
}

Result<Owned<xcb_get_geometry_reply_t>> geometry(xcb_connection_t* c, xcb_window_t w) {
  xcb_generic_error_t* err = nullptr;
  auto* reply = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), &err);
  return x11::take_reply("GetGeometry", reply, err);
}

std::optional<WindowExtent> outer_extent(xcb_connection_t* c, xcb_window_t w) {
  auto top = x11::toplevel_of(c, w);
  if (!top) return std::nullopt;
  auto g = geometry(c, *top);
  if (!g) return std::nullopt;
  return WindowExtent{(*g)->width, (*g)->height};
}

// A client window inside a frame of a window manager that keeps no client list: the first
// descendant, two levels deep at most, that carries WM_STATE.
std::optional<xcb_window_t> client_inside(xcb_connection_t* c, const Atoms& atoms, xcb_window_t frame,
                                          int depth) {
  if (wm_state(c, atoms, frame)) return frame;
  if (depth == 0) return std::nullopt;
  xcb_generic_error_t* err = nullptr;
  Owned<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, frame), &err));
  std::free(err);
  if (!tree) return std::nullopt;
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
    if (auto found = client_inside(c, atoms, kids[i], depth - 1)) return found;
  }
  return std::nullopt;
}

// The candidate windows, top first: the window manager's stacking list; else its client list in
// the stacking order of their frames; else, with no window manager, the root's children.
Result<std::vector<xcb_window_t>> candidate_windows(xcb_connection_t* c, xcb_window_t root,
                                                    const Atoms& atoms) {
  if (auto stacking = x11::get_property(c, root, atoms.client_list_stacking, XCB_ATOM_WINDOW)) {
    auto ids = stacking->card32s();
    return std::vector<xcb_window_t>(ids.rbegin(), ids.rend());
  }
  xcb_generic_error_t* err = nullptr;
  auto* reply = xcb_query_tree_reply(c, xcb_query_tree(c, root), &err);
  auto tree = x11::take_reply("QueryTree", reply, err);
  if (!tree) return velto_base::fail(x_window_call_failed(tree.error()));
  const xcb_window_t* kids = xcb_query_tree_children(tree->get());
  const std::vector<xcb_window_t> bottom_up(kids, kids + xcb_query_tree_children_length(tree->get()));

  if (auto list = x11::get_property(c, root, atoms.client_list, XCB_ATOM_WINDOW)) {
    std::unordered_map<xcb_window_t, std::size_t> level;
    for (std::size_t i = 0; i < bottom_up.size(); ++i)
      level[bottom_up[i]] = i + 1;
    std::vector<std::pair<std::size_t, xcb_window_t>> keyed;
    for (std::uint32_t id : list->card32s()) {
      auto top = x11::toplevel_of(c, id);
      if (!top) continue;
      auto it = level.find(*top);
      keyed.emplace_back(it == level.end() ? 0 : it->second, id);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<xcb_window_t> out;
    for (const auto& [key, id] : keyed)
      out.push_back(id);
    return out;
  }

  std::vector<xcb_window_t> out;
  for (auto it = bottom_up.rbegin(); it != bottom_up.rend(); ++it) {
    if (auto client = client_inside(c, atoms, *it, 2)) {
      out.push_back(*client);
    } else {
      out.push_back(*it);
    }
  }
  return out;
}

std::optional<WindowInfo> describe_window(xcb_connection_t* c, const Atoms& atoms, xcb_window_t w,
                                          const std::string& host) {
  xcb_generic_error_t* err = nullptr;
  Owned<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), &err));
  std::free(err);
  if (!attrs || attrs->override_redirect || attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return std::nullopt;

  // Visible: shown, or iconified (a minimised window is still one the user can pick).
  const auto state = wm_state(c, atoms, w);
  const bool visible = attrs->map_state == XCB_MAP_STATE_VIEWABLE ||
                       (state && (*state == kNormalState || *state == kIconicState));
  if (!visible) return std::nullopt;

  const auto pid = local_pid(c, atoms, w, host);
  if (pid && *pid == static_cast<std::uint32_t>(::getpid())) return std::nullopt;
  if (is_tool_window(c, atoms, w)) return std::nullopt;

  auto title = window_title(c, atoms, w);
  if (!title || title->empty()) return std::nullopt;
  auto extent = outer_extent(c, w);
  if (!extent) return std::nullopt;
  WindowInfo info;
  info.title = std::move(*title);
  info.hwnd = w;
  info.width = static_cast<std::uint32_t>(std::max(extent->width, 0));
  info.height = static_cast<std::uint32_t>(std::max(extent->height, 0));
  if (info.width == 0 && info.height == 0) return std::nullopt;
  if (pid) info.process_name = process_name(*pid);
  return info;
}

class X11Displays final : public Displays {
 public:
  Result<std::vector<MonitorInfo>> list_monitors() override {
    auto conn = Connection::open();
    if (!conn) return velto_base::fail(x_call_failed(conn.error()));
    auto found = VELTO_TRY(enumerate_monitors(*conn));
    xcb_atom_t edid_atom = XCB_ATOM_NONE;
    if (found.randr) edid_atom = x11::intern_atoms(conn->get(), {"EDID"})[0];
    std::vector<MonitorInfo> out;
    out.reserve(found.monitors.size());
    for (std::size_t i = 0; i < found.monitors.size(); ++i)
      out.push_back(describe_monitor(conn->get(), found.monitors[i], i + 1, edid_atom));
    return out;
  }

  Result<MonitorTarget> monitor_target(std::uint64_t index) override {
    if (index == 0) return velto_base::fail(monitor_error(MonitorErrorKind::IndexIsLowerThanOne));
    auto conn = Connection::open();
    if (!conn) return velto_base::fail(x_call_failed(conn.error()));
    auto found = VELTO_TRY(enumerate_monitors(*conn));
    if (index > found.monitors.size()) return velto_base::fail(monitor_error(MonitorErrorKind::NotFound));
    const auto& m = found.monitors[index - 1];
    return MonitorTarget{static_cast<std::int64_t>(m.name), m.width, m.height};
  }

  Result<std::vector<WindowInfo>> list_windows() override {
    auto conn = Connection::open();
    if (!conn) return velto_base::fail(x_window_call_failed(conn.error()));
    xcb_connection_t* c = conn->get();
    const Atoms atoms(c);
    const std::string host = local_host_name();
    auto candidates = VELTO_TRY(candidate_windows(c, conn->root(), atoms));
    std::vector<WindowInfo> out;
    for (xcb_window_t w : candidates) {
      // A listed window may close at any moment; it then simply drops out.
      if (auto info = describe_window(c, atoms, w, host)) out.push_back(std::move(*info));
    }
    return out;
  }

  std::optional<WindowExtent> window_extent(std::int64_t hwnd) override {
    auto id = window_id(hwnd);
    if (!id) return std::nullopt;
    auto conn = Connection::open();
    if (!conn) return std::nullopt;
    return outer_extent(conn->get(), *id);
  }

  bool is_minimized(std::int64_t hwnd) override {
    auto id = window_id(hwnd);
    if (!id) return false;
    auto conn = Connection::open();
    if (!conn) return false;
    xcb_connection_t* c = conn->get();
    const Atoms atoms(c);
    if (wm_state(c, atoms, *id) == kIconicState) return true;
    return has_atom(x11::get_property(c, *id, atoms.net_wm_state, XCB_ATOM_ATOM), atoms.state_hidden);
  }
};

}  // namespace

Result<std::unique_ptr<Displays>> detail::open_x11_displays() {
  auto conn = Connection::open();
  if (!conn) return velto_base::fail(conn.error().context("open X11 displays"));
  return std::make_unique<X11Displays>();
}

}  // namespace capture_layer
