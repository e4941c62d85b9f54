// velto-x-test-client: an X client for tests. It opens titled windows and animates, resizes,
// iconifies and destroys them on command. With no window manager under Xvfb it also keeps what a
// window manager would: _NET_CLIENT_LIST and _NET_CLIENT_LIST_STACKING on the root (changed under
// a server grab, so several clients can share them), WM_STATE and _NET_WM_STATE_HIDDEN.
//
// One command per line on standard input; each is answered with one line on standard output,
// "ok[ value]" or "error text", once the X server has carried it out.
//
//   open ID WxH+X+Y [type=normal|utility] [pid=N] [color=RRGGBB] [parent=ID] [unlisted] [legacy]
//        [title=TEXT...]                   -> ok XID   (title= takes the rest of the line;
//                                             legacy sets only WM_NAME, in Latin-1)
//   title ID TEXT...
//   color ID RRGGBB                        solid colour, animation off
//   animate ID [FPS]                       moving bar and a frame counter (default 60 per second)
//   scroll ID [FPS]                        lines of text scrolling up, and the frame counter
//                                          (default 30 per second)
//   noise ID [FPS]                         small squares of random colours over the whole
//                                          window each frame, and the frame counter (default 30
//                                          per second): footage that takes every bit an encoder
//                                          gives it
//   still ID                               animation off
//   resize ID W H | move ID X Y | raise ID
//   frame ID [TITLEBAR]                    reparent into a frame with a title bar (default 20 px)
//   iconify ID | restore ID                unmap with WM_STATE Iconic / map with WM_STATE Normal
//   destroy ID
//   frames ID                              -> ok N   (animation frames drawn so far)
//   sync                                   -> ok
//   quit
//
// The frame counter is 16 squares of 16x16 pixels along the top-left edge, least significant bit
// first, white for 1 and black for 0.

#include <poll.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "velto_testing/test_pattern.hpp"

namespace {

using Clock = std::chrono::steady_clock;

xcb_connection_t* conn = nullptr;
xcb_screen_t* screen = nullptr;

struct Atoms {
  xcb_atom_t client_list, client_list_stacking, net_wm_name, utf8_string, net_wm_pid, wm_state, net_wm_state,
      state_hidden, window_type, type_normal, type_utility, client_machine;
} atoms;

xcb_atom_t intern(const char* name) {
  auto* r = xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r != nullptr ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

enum class Mode { Color, Animate, Scroll, Noise };

struct Window {
  xcb_window_t id = 0;
  xcb_gcontext_t gc = 0;
  std::uint16_t width = 0, height = 0;
  std::uint32_t color = 0x808080;
  Mode mode = Mode::Color;
  std::chrono::nanoseconds period{};
  Clock::time_point next_tick{};
  std::uint64_t frames = 0;
  bool listed = true;
  std::int16_t x = 0, y = 0;
  xcb_window_t frame = 0;  // the emulated window manager's frame around it, once framed
  std::uint16_t title_bar = 0;

  xcb_window_t outer() const { return frame != 0 ? frame : id; }
};

std::map<std::string, Window> windows;
xcb_font_t text_font = 0;

void round_trip() {
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

std::vector<xcb_window_t> read_list(xcb_atom_t prop) {
  auto* r = xcb_get_property_reply(
      conn, xcb_get_property(conn, 0, screen->root, prop, XCB_ATOM_WINDOW, 0, 65536), nullptr);
  std::vector<xcb_window_t> out;
  if (r != nullptr && r->format == 32) {
    auto* v = static_cast<xcb_window_t*>(xcb_get_property_value(r));
    out.assign(v, v + xcb_get_property_value_length(r) / 4);
  }
  std::free(r);
  return out;
}

void write_list(xcb_atom_t prop, const std::vector<xcb_window_t>& ids) {
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, screen->root, prop, XCB_ATOM_WINDOW, 32,
                      static_cast<std::uint32_t>(ids.size()), ids.data());
}

// Changes both client lists as one step against other clients doing the same.
template <class F>
void edit_client_lists(F&& edit) {
  xcb_grab_server(conn);
  auto list = read_list(atoms.client_list);
  auto stacking = read_list(atoms.client_list_stacking);
  edit(list, stacking);
  write_list(atoms.client_list, list);
  write_list(atoms.client_list_stacking, stacking);
  xcb_ungrab_server(conn);
  xcb_flush(conn);
}

void unlist(xcb_window_t id) {
  edit_client_lists([&](auto& list, auto& stacking) {
    std::erase(list, id);
    std::erase(stacking, id);
  });
}

void set_card32s(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, const std::vector<std::uint32_t>& values) {
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, prop, type, 32,
                      static_cast<std::uint32_t>(values.size()), values.data());
}

void set_title(const Window& w, const std::string& title, bool legacy) {
  if (legacy) {
    // UTF-8 in, Latin-1 out (code points above 255 become '?').
    std::string latin1;
    for (std::size_t i = 0; i < title.size(); ++i) {
      const auto b = static_cast<unsigned char>(title[i]);
      if (b < 0x80) {
        latin1 += static_cast<char>(b);
      } else if ((b & 0xE0) == 0xC0 && i + 1 < title.size()) {
        const unsigned cp = (b & 0x1Fu) << 6 | (static_cast<unsigned char>(title[++i]) & 0x3Fu);
        latin1 += cp < 256 ? static_cast<char>(cp) : '?';
      } else {
        latin1 += '?';
        while (i + 1 < title.size() && (static_cast<unsigned char>(title[i + 1]) & 0xC0) == 0x80)
          ++i;
      }
    }
    xcb_delete_property(conn, w.id, atoms.net_wm_name);
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w.id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(latin1.size()), latin1.data());
    return;
  }
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w.id, atoms.net_wm_name, atoms.utf8_string, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w.id, XCB_ATOM_WM_NAME, atoms.utf8_string, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
}

void fill(const Window& w, std::uint32_t pixel, std::int16_t x, std::int16_t y, std::uint16_t width,
          std::uint16_t height) {
  xcb_change_gc(conn, w.gc, XCB_GC_FOREGROUND, &pixel);
  const xcb_rectangle_t r{x, y, width, height};
  xcb_poly_fill_rectangle(conn, w.id, w.gc, 1, &r);
}

void fill(const Window& w, const velto_testing::pattern::Rect& r) {
  fill(w, r.rgb, static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
       static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height));
}

void draw_counter(const Window& w) {
  // The counter squares come last in the animated picture.
  const auto picture = velto_testing::pattern::animate(w.frames, w.width, w.height, w.color);
  for (auto it = picture.end() - velto_testing::pattern::kCounterBits; it != picture.end(); ++it)
    fill(w, *it);
}

void draw_scroll_line(Window& w, bool shift) {
  constexpr std::uint16_t kLine = 14;
  if (shift && w.height > kLine) {
    xcb_copy_area(conn, w.id, w.id, w.gc, 0, kLine, 0, 0, w.width,
                  static_cast<std::uint16_t>(w.height - kLine));
  }
  const std::int16_t top = static_cast<std::int16_t>(std::max(0, w.height - kLine));
  fill(w, 0xFFFFFF, 0, top, w.width, kLine);
  std::uint32_t colors[2] = {0x000000, 0xFFFFFF};
  xcb_change_gc(conn, w.gc, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND, colors);
  const std::string text = "line " + std::to_string(w.frames) +
                           ": ES 5012.25 x3 filled, NQ 17640.50 x1 working, stop 5009.00, target 5020.75 ...";
  const auto n = static_cast<std::uint8_t>(std::min<std::size_t>(text.size(), 255));
  xcb_image_text_8(conn, n, w.id, w.gc, 4, static_cast<std::int16_t>(top + kLine - 3), text.c_str());
}

// Squares of 24 px in eight colours at places drawn from the frame number: about half of the
// window changes each frame, in no pattern an encoder can predict.
void draw_noise(const Window& w) {
  constexpr std::uint16_t kSide = 24;
  const std::size_t count = std::size_t{w.width} * w.height / (kSide * kSide) / 2;
  std::uint64_t state = (w.frames + 1) * 0x9E3779B97F4A7C15ull;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<xcb_rectangle_t> rects[8];
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t r = next();
    rects[r & 7].push_back({static_cast<std::int16_t>((r >> 8) % std::max<std::uint16_t>(w.width, 1)),
                            static_cast<std::int16_t>((r >> 32) % std::max<std::uint16_t>(w.height, 1)),
                            kSide, kSide});
  }
  static constexpr std::uint32_t kColors[8] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00,
                                               0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF};
  for (int c = 0; c < 8; ++c) {
    xcb_change_gc(conn, w.gc, XCB_GC_FOREGROUND, &kColors[c]);
    xcb_poly_fill_rectangle(conn, w.id, w.gc, static_cast<std::uint32_t>(rects[c].size()), rects[c].data());
  }
}

void redraw(Window& w) {
  switch (w.mode) {
    case Mode::Color:
      fill(w, w.color, 0, 0, w.width, w.height);
      break;
    case Mode::Animate:
      for (const auto& r : velto_testing::pattern::animate(w.frames, w.width, w.height, w.color))
        fill(w, r);
      break;
    case Mode::Scroll: {
      fill(w, 0xFFFFFF, 0, 0, w.width, w.height);
      draw_scroll_line(w, false);
      draw_counter(w);
      break;
    }
    case Mode::Noise:
      draw_noise(w);
      draw_counter(w);
      break;
  }
}

// One animation step, drawn under a server grab: a capture sees the picture before or after it,
// never halfway (as a program that presents whole frames is seen).
void tick(Window& w) {
  ++w.frames;
  xcb_grab_server(conn);
  if (w.mode == Mode::Scroll) {
    draw_scroll_line(w, true);
    draw_counter(w);
  } else {
    redraw(w);
  }
  xcb_ungrab_server(conn);
}

Window* find(const std::string& id) {
  auto it = windows.find(id);
  return it == windows.end() ? nullptr : &it->second;
}

std::optional<std::uint32_t> parse_color(const std::string& text) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (text.empty() || *end != '\0' || v > 0xFFFFFF) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::string rest_of(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  return rest;
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

std::string open_window(std::istringstream& in) {
  std::string id, geom;
  in >> id >> geom;
  unsigned width = 0, height = 0;
  int x = 0, y = 0;
  if (id.empty() || std::sscanf(geom.c_str(), "%ux%u+%d+%d", &width, &height, &x, &y) != 4 || width == 0 ||
      height == 0 || width > 8192 || height > 8192)
    return "error usage: open ID WxH+X+Y [options]";
  if (find(id) != nullptr) return "error window " + id + " exists";

  std::string type = "normal", title = id;
  std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  std::uint32_t color = 0x808080;
  xcb_window_t parent = screen->root;
  bool listed = true, legacy = false;
  std::string word;
  while (in >> word) {
    if (word.starts_with("title=")) {
      title = word.substr(6);
      const std::string more = rest_of(in);
      if (!more.empty()) title += " " + more;
      break;
    }
    if (word.starts_with("type=")) {
      type = word.substr(5);
    } else if (word.starts_with("pid=")) {
      pid = static_cast<std::uint32_t>(std::strtoul(word.c_str() + 4, nullptr, 10));
    } else if (word.starts_with("color=")) {
      auto c = parse_color(word.substr(6));
      if (!c) return "error bad colour " + word;
      color = *c;
    } else if (word.starts_with("parent=")) {
      Window* p = find(word.substr(7));
      if (p == nullptr) return "error no window " + word.substr(7);
      parent = p->id;
      listed = false;
    } else if (word == "unlisted") {
      listed = false;
    } else if (word == "legacy") {
      legacy = true;
    } else {
      return "error unknown option " + word;
    }
  }

  Window w;
  w.id = xcb_generate_id(conn);
  w.width = static_cast<std::uint16_t>(width);
  w.height = static_cast<std::uint16_t>(height);
  w.color = color;
  w.listed = listed;
  w.x = static_cast<std::int16_t>(x);
  w.y = static_cast<std::int16_t>(y);
  const std::uint32_t values[] = {color, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, w.id, parent, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), w.width, w.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  w.gc = xcb_generate_id(conn);
  // Values go in the order of their mask bits: foreground, font, graphics exposures.
  std::vector<std::uint32_t> gc_values{color};
  if (text_font != 0) gc_values.push_back(text_font);
  gc_values.push_back(0);
  xcb_create_gc(conn, w.gc, w.id,
                XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES | (text_font ? XCB_GC_FONT : 0),
                gc_values.data());

  set_title(w, title, legacy);
  set_card32s(w.id, atoms.net_wm_pid, XCB_ATOM_CARDINAL, {pid});
  const std::string host = host_name();
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w.id, atoms.client_machine, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(host.size()), host.data());
  set_card32s(w.id, atoms.window_type, XCB_ATOM_ATOM,
              {type == "utility" ? atoms.type_utility : atoms.type_normal});
  if (parent == screen->root) set_card32s(w.id, atoms.wm_state, atoms.wm_state, {1, XCB_NONE});
  xcb_map_window(conn, w.id);
  if (listed) {
    edit_client_lists([&](auto& list, auto& stacking) {
      list.push_back(w.id);
      stacking.push_back(w.id);
    });
  }
  redraw(w);
  const xcb_window_t xid = w.id;
  windows.emplace(id, w);
  return "ok " + std::to_string(xid);
}

std::string command(const std::string& line, bool& quit) {
  std::istringstream in(line);
  std::string verb, id;
  in >> verb;
  if (verb.empty()) return "error empty command";
  if (verb == "quit") {
    quit = true;
    return "ok";
  }
  if (verb == "sync") return "ok";
  if (verb == "open") return open_window(in);
  in >> id;
  Window* w = find(id);
  if (w == nullptr) return "error no window " + id;

  if (verb == "title") {
    set_title(*w, rest_of(in), false);
  } else if (verb == "color") {
    std::string text;
    in >> text;
    auto c = parse_color(text);
    if (!c) return "error bad colour " + text;
    w->color = *c;
    w->mode = Mode::Color;
    redraw(*w);
  } else if (verb == "animate" || verb == "scroll" || verb == "noise") {
    double fps = verb == "animate" ? 60 : 30;
    in >> fps;
    if (!(fps > 0 && fps <= 1000)) return "error bad rate";
    w->mode = verb == "animate" ? Mode::Animate : verb == "scroll" ? Mode::Scroll : Mode::Noise;
    w->period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / fps));
    w->next_tick = Clock::now();
    redraw(*w);
  } else if (verb == "still") {
    w->mode = Mode::Color;
    redraw(*w);
  } else if (verb == "resize") {
    unsigned width = 0, height = 0;
    in >> width >> height;
    if (width == 0 || height == 0 || width > 8192 || height > 8192) return "error bad size";
    const std::uint32_t v[] = {width, height};
    xcb_configure_window(conn, w->id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
    if (w->frame != 0) {
      const std::uint32_t outer[] = {width, height + w->title_bar};
      xcb_configure_window(conn, w->frame, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, outer);
    }
    w->width = static_cast<std::uint16_t>(width);
    w->height = static_cast<std::uint16_t>(height);
    redraw(*w);
  } else if (verb == "move") {
    int x = 0, y = 0;
    in >> x >> y;
    const std::uint32_t v[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_configure_window(conn, w->outer(), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v);
    w->x = static_cast<std::int16_t>(x);
    w->y = static_cast<std::int16_t>(y);
  } else if (verb == "frame") {
    // What a reparenting window manager does: a frame on the root with a title bar above the
    // client, which moves inside it.
    unsigned title_bar = 20;
    in >> title_bar;
    if (w->frame != 0 || title_bar > 200) return "error cannot frame " + id;
    w->title_bar = static_cast<std::uint16_t>(title_bar);
    w->frame = xcb_generate_id(conn);
    const std::uint32_t values[] = {0x404040};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, w->frame, screen->root, w->x, w->y, w->width,
                      static_cast<std::uint16_t>(w->height + w->title_bar), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_reparent_window(conn, w->id, w->frame, 0, static_cast<std::int16_t>(w->title_bar));
    xcb_map_window(conn, w->frame);
  } else if (verb == "raise") {
    const std::uint32_t v[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(conn, w->outer(), XCB_CONFIG_WINDOW_STACK_MODE, v);
    if (w->listed) {
      edit_client_lists([&](auto&, auto& stacking) {
        std::erase(stacking, w->id);
        stacking.push_back(w->id);
      });
    }
  } else if (verb == "iconify") {
    xcb_unmap_window(conn, w->outer());
    set_card32s(w->id, atoms.wm_state, atoms.wm_state, {3, XCB_NONE});
    set_card32s(w->id, atoms.net_wm_state, XCB_ATOM_ATOM, {atoms.state_hidden});
  } else if (verb == "restore") {
    set_card32s(w->id, atoms.wm_state, atoms.wm_state, {1, XCB_NONE});
    set_card32s(w->id, atoms.net_wm_state, XCB_ATOM_ATOM, {});
    xcb_map_window(conn, w->outer());
    redraw(*w);
  } else if (verb == "destroy") {
    if (w->listed) unlist(w->id);
    xcb_free_gc(conn, w->gc);
    xcb_destroy_window(conn, w->outer());  // a frame takes its client with it
    windows.erase(id);
  } else if (verb == "frames") {
    return "ok " + std::to_string(w->frames);
  } else {
    return "error unknown command " + verb;
  }
  return "ok";
}

void handle_events() {
  while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
    const std::uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_EXPOSE) {
      const auto* e = reinterpret_cast<xcb_expose_event_t*>(ev);
      for (auto& [name, w] : windows) {
        if (w.id == e->window && e->count == 0) redraw(w);
      }
    } else if (type == XCB_CONFIGURE_NOTIFY) {
      const auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
      for (auto& [name, w] : windows) {
        if (w.id == e->window) {
          w.width = e->width;
          w.height = e->height;
        }
      }
    }
    std::free(ev);
  }
}

}  // namespace

int main() {
  int screen_number = 0;
  conn = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(conn) != 0) {
    std::fprintf(stderr, "velto-x-test-client: cannot open display\n");
    return 1;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number; ++i)
    xcb_screen_next(&it);
  screen = it.data;
  atoms = {intern("_NET_CLIENT_LIST"),
           intern("_NET_CLIENT_LIST_STACKING"),
           intern("_NET_WM_NAME"),
           intern("UTF8_STRING"),
           intern("_NET_WM_PID"),
           intern("WM_STATE"),
           intern("_NET_WM_STATE"),
           intern("_NET_WM_STATE_HIDDEN"),
           intern("_NET_WM_WINDOW_TYPE"),
           intern("_NET_WM_WINDOW_TYPE_NORMAL"),
           intern("_NET_WM_WINDOW_TYPE_UTILITY"),
           intern("WM_CLIENT_MACHINE")};
  text_font = xcb_generate_id(conn);
  auto* font_error = xcb_request_check(conn, xcb_open_font_checked(conn, text_font, 5, "fixed"));
  if (font_error != nullptr) text_font = 0;
  std::free(font_error);

  std::string pending;
  bool quit = false;
  while (!quit) {
    handle_events();
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& [name, w] : windows) {
      if (w.mode == Mode::Color) continue;
      if (w.next_tick <= now) {
        tick(w);
        w.next_tick += w.period;
        if (w.next_tick < now) w.next_tick = now + w.period;
      }
      next = std::min(next, w.next_tick);
    }
    xcb_flush(conn);
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      timeout = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count()));
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {xcb_get_file_descriptor(conn), POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0) continue;
    if (xcb_connection_has_error(conn) != 0) return 1;
    if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;  // the test went away
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t eol = 0;
    while (!quit && (eol = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      std::string answer = command(line, quit);
      round_trip();
      std::fputs((answer + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
  }
  for (auto& [name, w] : windows) {
    if (w.listed) unlist(w.id);
  }
  round_trip();
  xcb_disconnect(conn);
  return 0;
}
