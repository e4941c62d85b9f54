#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "qz_report/sysinfo/sysinfo.hpp"

namespace qz_report::sysinfo {

namespace {

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

class RandrReader final : public DisplayReader {
 public:
  RandrReader(Connection c, int screen) : c_(std::move(c)), screen_(screen) {}

  Monitors monitors() override {
    Monitors m;
    const xcb_setup_t* setup = xcb_get_setup(c_.get());
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_ && it.rem > 0; ++i)
      xcb_screen_next(&it);
    if (it.rem == 0) return m;
    xcb_screen_t* screen = it.data;

    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c_.get(), xcb_randr_query_version(c_.get(), 1, 5), nullptr),
        &std::free);
    const bool has_monitors = version && (version->major_version > 1 ||
                                          (version->major_version == 1 && version->minor_version >= 5));
    if (has_monitors) {
      Reply<xcb_randr_get_monitors_reply_t> reply(
          xcb_randr_get_monitors_reply(c_.get(), xcb_randr_get_monitors(c_.get(), screen->root, 1), nullptr),
          &std::free);
      if (reply && reply->nMonitors > 0) {
        m.count = reply->nMonitors;
        const xcb_randr_monitor_info_t* chosen = nullptr;
        for (auto mi = xcb_randr_get_monitors_monitors_iterator(reply.get()); mi.rem > 0;
             xcb_randr_monitor_info_next(&mi)) {
          if (chosen == nullptr) chosen = mi.data;  // the first, unless one is primary
          if (mi.data->primary) {
            chosen = mi.data;
            break;
          }
        }
        m.primary_width = chosen->width;
        m.primary_height = chosen->height;
        return m;
      }
    }
    // No monitor list: the screen as one monitor.
    m.count = 1;
    m.primary_width = screen->width_in_pixels;
    m.primary_height = screen->height_in_pixels;
    return m;
  }

 private:
  Connection c_;
  int screen_;
};

}  // namespace

velto_base::Result<std::unique_ptr<DisplayReader>> open_display_reader() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return velto_base::fail("no display");
  int screen = 0;
  Connection c(xcb_connect(nullptr, &screen));
  if (!c || xcb_connection_has_error(c.get()) != 0) return velto_base::fail("cannot connect to the display");
  return std::make_unique<RandrReader>(std::move(c), screen);
}

}  // namespace qz_report::sysinfo
