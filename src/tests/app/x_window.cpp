#include "x_window.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace app_test {
namespace {
// A window that goes away between its look-up and its use (the program's own, at a restart) gives
// no answer, not the default handler's end of the whole test program.
class IgnoredXErrors {
 public:
  IgnoredXErrors() : previous_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
  ~IgnoredXErrors() { XSetErrorHandler(previous_); }
  IgnoredXErrors(const IgnoredXErrors&) = delete;
  IgnoredXErrors& operator=(const IgnoredXErrors&) = delete;

 private:
  XErrorHandler previous_;
};
}  // namespace

std::optional<shell::icon::Image> grab_window(unsigned long window) {
  const IgnoredXErrors ignored;
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return std::nullopt;
  std::optional<shell::icon::Image> out;
  XWindowAttributes attrs;
  if (XGetWindowAttributes(dpy, window, &attrs)) {
    if (XImage* img = XGetImage(dpy, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap)) {
      shell::icon::Image image;
      image.width = attrs.width;
      image.height = attrs.height;
      image.rgba.resize(std::size_t(attrs.width) * attrs.height * 4);
      for (int y = 0; y < attrs.height; ++y) {
        for (int x = 0; x < attrs.width; ++x) {
          const unsigned long p = XGetPixel(img, x, y);
          auto* px = &image.rgba[(std::size_t(y) * attrs.width + x) * 4];
          px[0] = (p >> 16) & 0xff;
          px[1] = (p >> 8) & 0xff;
          px[2] = p & 0xff;
          px[3] = 0xff;
        }
      }
      XDestroyImage(img);
      out = std::move(image);
    }
  }
  XCloseDisplay(dpy);
  return out;
}

bool send_delete_window(unsigned long window) {
  const IgnoredXErrors ignored;
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(dpy, window, False, NoEventMask, &ev) != 0;
  XFlush(dpy);
  XCloseDisplay(dpy);
  return sent;
}

}  // namespace app_test
