#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// The XKB header names a member "explicit", which C++ reserves.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "global_shortcut/log_target.hpp"
#include "shell/global_shortcut/global_shortcut.hpp"
#include "velto_base/panic.hpp"
#include "velto_base/thread.hpp"
#include "velto_log/log.hpp"

namespace shell::global_shortcut {
namespace {
constexpr std::uint16_t kRelevant =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

std::optional<xcb_keysym_t> keysym_of(const std::string& key) {
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + (key[0] - 'A');
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + (key[0] - '0');
  if (key.size() >= 2 && key[0] == 'F') return XK_F1 + (std::stoi(key.substr(1)) - 1);
  static const std::map<std::string, xcb_keysym_t> named{
      {"Space", XK_space},
      {"Tab", XK_Tab},
      {"Enter", XK_Return},
      {"Escape", XK_Escape},
      {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},
      {"Insert", XK_Insert},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Page_Up},
      {"PageDown", XK_Page_Down},
      {"Up", XK_Up},
      {"Down", XK_Down},
      {"Left", XK_Left},
      {"Right", XK_Right},
      {"PrintScreen", XK_Print},
      {"Minus", XK_minus},
      {"Equal", XK_equal},
      {"Comma", XK_comma},
      {"Period", XK_period},
      {"Slash", XK_slash},
      {"Backslash", XK_backslash},
      {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},
      {"Backquote", XK_grave},
  };
  const auto it = named.find(key);
  if (it == named.end()) return std::nullopt;
  return it->second;
}

std::uint16_t x_modifiers(std::uint8_t mods) {
  std::uint16_t out = 0;
  if (mods & Shift) out |= XCB_MOD_MASK_SHIFT;
  if (mods & Control) out |= XCB_MOD_MASK_CONTROL;
  if (mods & Alt) out |= XCB_MOD_MASK_1;
  if (mods & Super) out |= XCB_MOD_MASK_4;
  return out;
}

struct Registration {
  std::string text;
  std::vector<xcb_keycode_t> keycodes;
  std::uint16_t mods = 0;
  std::function<void(const ShortcutEvent&)> handler;
};

class X11Shortcuts final : public GlobalShortcuts {
 public:
  ~X11Shortcuts() override {
    if (wake_write_ >= 0) (void)!::write(wake_write_, "x", 1);
    if (thread_.joinable()) thread_.join();
    if (symbols_ != nullptr) xcb_key_symbols_free(symbols_);
    if (conn_ != nullptr) xcb_disconnect(conn_);
    if (wake_read_ >= 0) ::close(wake_read_);
    if (wake_write_ >= 0) ::close(wake_write_);
  }

  Status init() {
    int screen_number = 0;
    conn_ = xcb_connect(nullptr, &screen_number);
    if (conn_ == nullptr || xcb_connection_has_error(conn_) != 0) {
      const char* display = std::getenv("DISPLAY");
      return velto_base::fail(
          fmt::format("global shortcuts: cannot open the X display {}", display ? display : ""));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen_number; ++i)
      xcb_screen_next(&it);
    root_ = it.data->root;
    symbols_ = xcb_key_symbols_alloc(conn_);
    // With detectable auto-repeat a held key sends repeated presses and no releases between
    // them, which the pressed set below filters.
    if (auto* use = xcb_xkb_use_extension_reply(conn_, xcb_xkb_use_extension(conn_, 1, 0), nullptr)) {
      std::free(use);
      const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
      std::free(xcb_xkb_per_client_flags_reply(
          conn_, xcb_xkb_per_client_flags(conn_, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
    }
    num_lock_ = num_lock_mask();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return velto_base::fail(velto_base::errno_error("global shortcuts: pipe", errno));
    wake_read_ = fds[0];
    wake_write_ = fds[1];
    auto thread = velto_base::spawn_thread({.name = "global-shortcut"}, [this] { serve(); });
    if (!thread) return velto_base::fail(std::move(thread.error()));
    thread_ = std::move(*thread);
    return {};
  }

  Status register_shortcut(std::string_view accelerator,
                           std::function<void(const ShortcutEvent&)> handler) override {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return velto_base::fail(parsed.error());
    const auto sym = keysym_of(parsed->key);
    if (!sym)
      return velto_base::fail(fmt::format("unknown key \"{}\" in shortcut \"{}\"", parsed->key, accelerator));
    const std::string canonical = parsed->canonical();
    std::lock_guard lock(mutex_);
    if (registered_.contains(canonical))
      return velto_base::fail(fmt::format("{} is already registered", accelerator));
    Registration reg{std::string(accelerator), {}, x_modifiers(parsed->modifiers), std::move(handler)};
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, *sym);
    for (xcb_keycode_t* c = codes; c != nullptr && *c != XCB_NO_SYMBOL; ++c)
      reg.keycodes.push_back(*c);
    std::free(codes);
    if (reg.keycodes.empty()) {
      return velto_base::fail(fmt::format("the key of {} is not on this keyboard", accelerator));
    }
    // One grab for each state of Caps Lock and Num Lock, which X counts as modifiers.
    std::vector<std::pair<xcb_keycode_t, std::uint16_t>> done;
    for (const auto code : reg.keycodes) {
      for (const std::uint16_t extra : lock_variants()) {
        xcb_void_cookie_t cookie = xcb_grab_key_checked(conn_, 1, root_, reg.mods | extra, code,
                                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t* error = xcb_request_check(conn_, cookie)) {
          const int code_value = error->error_code;
          std::free(error);
          for (const auto& [c, m] : done)
            xcb_ungrab_key(conn_, c, root_, m);
          xcb_flush(conn_);
          if (code_value == XCB_ACCESS) {
            return velto_base::fail(fmt::format("{} is already in use by another application", accelerator));
          }
          return velto_base::fail(
              fmt::format("{} could not be registered (X error {})", accelerator, code_value));
        }
        done.emplace_back(code, reg.mods | extra);
      }
    }
    xcb_flush(conn_);
    VLOG_DEBUG(kTarget, "global shortcut {} registered", canonical);
    registered_.emplace(canonical, std::move(reg));
    return {};
  }

  Status unregister(std::string_view accelerator) override {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return velto_base::fail(parsed.error());
    std::lock_guard lock(mutex_);
    const auto it = registered_.find(parsed->canonical());
    if (it == registered_.end()) return velto_base::fail(fmt::format("{} is not registered", accelerator));
    ungrab(it->second);
    registered_.erase(it);
    return {};
  }

  Status unregister_all() override {
    std::lock_guard lock(mutex_);
    for (const auto& [name, reg] : registered_)
      ungrab(reg);
    registered_.clear();
    return {};
  }

  bool is_registered(std::string_view accelerator) override {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return false;
    std::lock_guard lock(mutex_);
    return registered_.contains(parsed->canonical());
  }

 private:
  std::vector<std::uint16_t> lock_variants() const {
    return {0, XCB_MOD_MASK_LOCK, num_lock_, static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | num_lock_)};
  }

  void ungrab(const Registration& reg) {
    for (const auto code : reg.keycodes) {
      for (const std::uint16_t extra : lock_variants())
        xcb_ungrab_key(conn_, code, root_, reg.mods | extra);
    }
    xcb_flush(conn_);
  }

  std::uint16_t num_lock_mask() {
    std::uint16_t mask = 0;
    xcb_keycode_t* num = xcb_key_symbols_get_keycode(symbols_, XK_Num_Lock);
    auto* reply = xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr);
    if (reply != nullptr && num != nullptr) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
      const int per = reply->keycodes_per_modifier;
      for (int m = 0; m < 8; ++m) {
        for (int k = 0; k < per; ++k) {
          for (xcb_keycode_t* n = num; *n != XCB_NO_SYMBOL; ++n) {
            if (codes[m * per + k] == *n && *n != 0) mask = static_cast<std::uint16_t>(1u << m);
          }
        }
      }
    }
    std::free(reply);
    std::free(num);
    return mask != 0 ? mask : static_cast<std::uint16_t>(XCB_MOD_MASK_2);
  }

  void serve() {
    const int xfd = xcb_get_file_descriptor(conn_);
    for (;;) {
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (xcb_connection_has_error(conn_) != 0) {
        VLOG_ERROR(kTarget, "global shortcuts: the X connection was lost");
        return;
      }
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn_))
        handle(event);
    }
  }

  void handle(xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_KEY_PRESS) {
      const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
      // A key held down repeats its press; only the first counts.
      if (pressed_.insert(press->detail).second) deliver(press->detail, press->state);
    } else if (type == XCB_KEY_RELEASE) {
      const auto* release = reinterpret_cast<xcb_key_release_event_t*>(event);
      // Auto-repeat without detectable repeat sends a release and a press at the same instant.
      xcb_generic_event_t* next = xcb_poll_for_queued_event(conn_);
      if (next != nullptr && (next->response_type & 0x7f) == XCB_KEY_PRESS &&
          reinterpret_cast<xcb_key_press_event_t*>(next)->detail == release->detail &&
          reinterpret_cast<xcb_key_press_event_t*>(next)->time == release->time) {
        std::free(next);
      } else {
        pressed_.erase(release->detail);
        if (next != nullptr) handle(next);
      }
    }
    std::free(event);
  }

  void deliver(xcb_keycode_t code, std::uint16_t state) {
    std::function<void(const ShortcutEvent&)> handler;
    ShortcutEvent event;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [name, reg] : registered_) {
        if ((state & kRelevant) != reg.mods) continue;
        if (std::find(reg.keycodes.begin(), reg.keycodes.end(), code) == reg.keycodes.end()) continue;
        handler = reg.handler;
        event.accelerator = reg.text;
        break;
      }
    }
    if (!handler) return;
    try {
      handler(event);
    } catch (const velto_base::PanicUnwind&) {
      // The hooks ran; the next press is still delivered.
    } catch (const std::exception& e) {
      velto_base::run_panic_hooks(
          velto_base::PanicInfo{e.what(), {__FILE__, __LINE__, 0}, "global-shortcut"});
    }
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_key_symbols_t* symbols_ = nullptr;
  std::uint16_t num_lock_ = 0;
  int wake_read_ = -1, wake_write_ = -1;
  velto_base::Thread thread_;
  std::mutex mutex_;
  std::map<std::string, Registration> registered_;
  std::set<xcb_keycode_t> pressed_;
};
}  // namespace

Result<std::unique_ptr<GlobalShortcuts>> open_global_shortcuts() {
  auto shortcuts = std::make_unique<X11Shortcuts>();
  VELTO_TRY(shortcuts->init());
  return std::unique_ptr<GlobalShortcuts>(std::move(shortcuts));
}

}  // namespace shell::global_shortcut
