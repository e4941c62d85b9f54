#include "x11/xcb_x11.hpp"

#include <fmt/format.h>

#include <cstring>

namespace capture_layer::x11 {

namespace {

std::string_view core_error_name(std::uint8_t code) {
  switch (code) {
    case XCB_REQUEST:
      return "BadRequest";
    case XCB_VALUE:
      return "BadValue";
    case XCB_WINDOW:
      return "BadWindow";
    case XCB_PIXMAP:
      return "BadPixmap";
    case XCB_ATOM:
      return "BadAtom";
    case XCB_MATCH:
      return "BadMatch";
    case XCB_DRAWABLE:
      return "BadDrawable";
    case XCB_ACCESS:
      return "BadAccess";
    case XCB_ALLOC:
      return "BadAlloc";
    case XCB_ID_CHOICE:
      return "BadIDChoice";
    case XCB_LENGTH:
      return "BadLength";
    case XCB_IMPLEMENTATION:
      return "BadImplementation";
    default:
      return {};
  }
}

}  // namespace

std::string x_error_text(std::string_view step, const xcb_generic_error_t& error) {
  const auto name = core_error_name(error.error_code);
  if (name.empty()) return fmt::format("{}: X error {}", step, error.error_code);
  return fmt::format("{}: X error {} ({})", step, error.error_code, name);
}

Result<Connection> Connection::open() {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
  if (int err = xcb_connection_has_error(conn); err != 0) {
    xcb_disconnect(conn);
    const char* display = std::getenv("DISPLAY");
    return velto_base::fail(fmt::format("xcb_connect {}: cannot open display (error {})",
                                        display != nullptr ? display : "(DISPLAY unset)", err));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && it.rem > 0; ++i)
    xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(conn);
    return velto_base::fail(fmt::format("xcb_connect: screen {} does not exist", screen_number));
  }
  return Connection(conn, it.data);
}

Connection::~Connection() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

void Connection::sync() const {
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

std::vector<xcb_atom_t> intern_atoms(xcb_connection_t* c, std::initializer_list<std::string_view> names) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  cookies.reserve(names.size());
  for (auto name : names)
    cookies.push_back(xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()));
  std::vector<xcb_atom_t> atoms;
  atoms.reserve(names.size());
  for (auto cookie : cookies) {
    xcb_generic_error_t* err = nullptr;
    Owned<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookie, &err));
    std::free(err);
    atoms.push_back(r ? r->atom : xcb_atom_t{XCB_ATOM_NONE});
  }
  return atoms;
}

std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  xcb_generic_error_t* err = nullptr;
  Owned<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), &err));
  std::free(err);
  if (!r) return {};
  return {xcb_get_atom_name_name(r.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get()))};
}

std::vector<std::uint32_t> Property::card32s() const {
  std::vector<std::uint32_t> out;
  if (format != 32) return out;
  out.resize(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

std::optional<Property> get_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                     xcb_atom_t type) {
  if (property == XCB_ATOM_NONE) return std::nullopt;
  // Lengths are in 32-bit units: 262144 of them is 1 MiB, far above any title or client list.
  xcb_generic_error_t* err = nullptr;
  Owned<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 262144), &err));
  std::free(err);
  if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
  Property p;
  p.type = r->type;
  p.format = r->format;
  const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(r.get()));
  p.bytes.assign(data, data + xcb_get_property_value_length(r.get()));
  return p;
}

Result<xcb_window_t> toplevel_of(xcb_connection_t* c, xcb_window_t window) {
  xcb_window_t current = window;
  // Real window managers nest a client two or three levels deep; the bound only stops a loop.
  for (int depth = 0; depth < 64; ++depth) {
    xcb_generic_error_t* err = nullptr;
    auto* reply = xcb_query_tree_reply(c, xcb_query_tree(c, current), &err);
    auto tree = VELTO_TRY(take_reply("QueryTree", reply, err));
    if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) return current;
    current = tree->parent;
  }
  return velto_base::fail(fmt::format("QueryTree: window {} is nested too deeply", window));
}

Result<Version> require_randr(xcb_connection_t* c, std::uint32_t major, std::uint32_t minor) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (ext == nullptr || ext->present == 0) return velto_base::fail("the RANDR extension is missing");
  xcb_generic_error_t* err = nullptr;
  auto* reply = xcb_randr_query_version_reply(c, xcb_randr_query_version(c, major, minor), &err);
  auto r = VELTO_TRY(take_reply("RRQueryVersion", reply, err));
  if (r->major_version < major || (r->major_version == major && r->minor_version < minor)) {
    return velto_base::fail(
        fmt::format("RANDR {}.{} is older than {}.{}", r->major_version, r->minor_version, major, minor));
  }
  return Version{r->major_version, r->minor_version};
}

Result<std::vector<RandrMonitor>> get_monitors(xcb_connection_t* c, xcb_window_t root) {
  xcb_generic_error_t* err = nullptr;
  auto* reply = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), &err);
  auto r = VELTO_TRY(take_reply("RRGetMonitors", reply, err));
  std::vector<RandrMonitor> out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    RandrMonitor mon;
    mon.name = m->name;
    mon.primary = m->primary != 0;
    mon.automatic = m->automatic != 0;
    mon.x = m->x;
    mon.y = m->y;
    mon.width = m->width;
    mon.height = m->height;
    const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(m);
    mon.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(m));
    out.push_back(std::move(mon));
  }
  return out;
}

Status check_bgrx(const xcb_setup_t* setup, const xcb_screen_t& screen, std::uint8_t depth,
                  std::optional<xcb_visualid_t> visual) {
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    return velto_base::fail("the X server sends images most significant byte first");
  bool format_ok = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) format_ok = it.data->bits_per_pixel == 32 && it.data->scanline_pad == 32;
  }
  if (!format_ok) return velto_base::fail(fmt::format("images of depth {} are not 32 bits per pixel", depth));
  if (!visual) return {};
  for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != *visual) continue;
      if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR && v.data->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)
        return velto_base::fail(fmt::format("visual {:#x} is not TrueColor", *visual));
      if (v.data->red_mask != 0xff0000 || v.data->green_mask != 0xff00 || v.data->blue_mask != 0xff)
        return velto_base::fail(fmt::format("visual {:#x} is not 8-bit B, G, R", *visual));
      return {};
    }
  }
  return velto_base::fail(fmt::format("visual {:#x} is not one of the screen's", *visual));
}

}  // namespace capture_layer::x11
