#pragma once

// Small helpers over XCB shared by the X11 display and capture backends.

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velto_base/error.hpp"

namespace capture_layer::x11 {

using velto_base::Error;
using velto_base::Result;
using velto_base::Status;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// A reply or error that XCB allocated for the caller.
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// "{step}: X error {code}" (with the error's name for the core codes).
std::string x_error_text(std::string_view step, const xcb_generic_error_t& error);

// Turns an XCB reply/error pair into a result naming the step that failed.
template <class R>
Result<Owned<R>> take_reply(std::string_view step, R* reply, xcb_generic_error_t* error) {
  Owned<xcb_generic_error_t> err(error);
  Owned<R> owned(reply);
  if (err) return velto_base::fail(x_error_text(step, *err));
  if (!owned) return velto_base::fail(std::string(step) + ": no reply (connection lost)");
  return owned;
}

// One client connection to the X server that DISPLAY names; closed on destruction.
class Connection {
 public:
  static Result<Connection> open();
  Connection(Connection&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), screen_(std::exchange(other.screen_, nullptr)) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  xcb_connection_t* get() const { return conn_; }
  const xcb_screen_t& screen() const { return *screen_; }
  xcb_window_t root() const { return screen_->root; }
  // The fd to poll for events.
  int fd() const { return xcb_get_file_descriptor(conn_); }
  bool broken() const { return xcb_connection_has_error(conn_) != 0; }
  // Waits until the server has handled every request sent so far.
  void sync() const;

 private:
  Connection(xcb_connection_t* conn, xcb_screen_t* screen) : conn_(conn), screen_(screen) {}
  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
};

// Interns names in one batch; XCB_ATOM_NONE for a name the server would not intern.
std::vector<xcb_atom_t> intern_atoms(xcb_connection_t* c, std::initializer_list<std::string_view> names);
std::string atom_name(xcb_connection_t* c, xcb_atom_t atom);

struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;  // 8, 16 or 32
  std::vector<std::uint8_t> bytes;

  std::vector<std::uint32_t> card32s() const;
  std::string text() const { return {bytes.begin(), bytes.end()}; }
};
// The whole value of a window property (up to 1 MiB); nullopt when it is not set or the window is gone.
std::optional<Property> get_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                     xcb_atom_t type = XCB_ATOM_ANY);

// The ancestor of `window` whose parent is the root (the window itself for an unparented one, the
// window manager's frame for a managed one).
Result<xcb_window_t> toplevel_of(xcb_connection_t* c, xcb_window_t window);

// The extension's version when the server has it at `major`.`minor` or newer, else an error.
struct Version {
  std::uint32_t major = 0, minor = 0;
};
Result<Version> require_randr(xcb_connection_t* c, std::uint32_t major, std::uint32_t minor);

// A RandR 1.5 monitor, as the server lists it.
struct RandrMonitor {
  xcb_atom_t name = XCB_ATOM_NONE;
  bool primary = false;
  bool automatic = false;  // made by the server from a CRTC; false for one set by a client
  std::int16_t x = 0, y = 0;
  std::uint16_t width = 0, height = 0;
  std::vector<xcb_randr_output_t> outputs;
};
// Active monitors in the server's order.
Result<std::vector<RandrMonitor>> get_monitors(xcb_connection_t* c, xcb_window_t root);

// Checks that images of `depth` on this server come as 32-bit little-endian B, G, R, X pixels with
// no row padding, and that `visual` (when given) is a TrueColor visual with 8-bit channels.
Status check_bgrx(const xcb_setup_t* setup, const xcb_screen_t& screen, std::uint8_t depth,
                  std::optional<xcb_visualid_t> visual);

}  // namespace capture_layer::x11
