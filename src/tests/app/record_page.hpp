#pragma once

// The Record tab and the bar in the program's own view, as the view tests drive them: page script,
// the pointer and the keyboard through the X server, settled screenshots, and loopback ports held
// so the local API finds none free.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bus_support.hpp"
#include "gui_support.hpp"
#include "shell/icon/png.hpp"
#include "velto_json/writer.hpp"
#include "velto_view.hpp"
#include "x_window.hpp"

namespace app_test {

inline const std::string kRecordTab =
    "[...document.querySelectorAll('nav.nav button.nav-tab')].find(b => b.textContent === 'Record')";
inline const std::string kRowBoxes =
    "document.querySelectorAll('[data-testid=mon-row] input[type=checkbox]')";
inline const std::string kStartRecording =
    "[...document.querySelectorAll('.rec-actions button')].find(b => b.textContent.includes('Start "
    "recording'))";
inline const std::string kBarStop =
    "[...document.querySelectorAll('nav.nav button')].find(b => b.textContent === '■ Stop')";
inline const std::string kBadge = "nav.nav .rec[role=status]";
inline const std::string kBannerTitle = ".degraded-banner[role=alert] .degraded-banner-title";

inline std::string js_string(const std::string& text) {
  std::string out;
  velto_json::Writer(out).string(text);
  return out;
}

// The main window, kept under the shot folder as `file`: once two pictures in a row agree, as the
// view paints a change a while after the page made it; a running timer or pulse never lets them
// agree, so after a few tries the last one is kept.
inline bool grab(const std::string& file) {
  const unsigned long window = app_test::main_window_id(true);
  if (window == 0) return false;
  auto last = app_test::grab_window(window);
  for (int attempt = 0; last && attempt < 8; ++attempt) {
    shell_test::pump_for(400ms);
    auto now = app_test::grab_window(window);
    if (!now) break;
    const bool settled = now->rgba == last->rgba;
    last = std::move(now);
    if (settled) break;
  }
  return last && shell::icon::write_png(*last, shell_test::shot_dir() / file).has_value();
}

// Segment files with something in them under the folder of the source, anywhere in sessions/.
inline bool recorded(const std::filesystem::path& data, const std::string& source) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(data / "sessions", ec);
       !ec && it != std::filesystem::end(it); it.increment(ec)) {
    const auto& p = it->path();
    if (p.parent_path().filename() == source && p.extension() == ".mp4" && it->is_regular_file(ec) &&
        it->file_size(ec) > 0)
      return true;
  }
  return false;
}

// Listeners on loopback ports for as long as it lives; a port another listener has counts as held.
class HeldPorts {
 public:
  HeldPorts(int first, int last) {
    for (int port = first; port <= last; ++port) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Connections of an earlier run may linger on the port in TIME_WAIT; a listener still holds it.
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(static_cast<std::uint16_t>(port));
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 1) == 0) {
        fds_.push_back(fd);
      } else {
        held_ = held_ && errno == EADDRINUSE;
        ::close(fd);
      }
    }
  }
  ~HeldPorts() {
    for (int fd : fds_)
      ::close(fd);
  }
  HeldPorts(const HeldPorts&) = delete;
  HeldPorts& operator=(const HeldPorts&) = delete;
  bool all_held() const { return held_; }

 private:
  std::vector<int> fds_;
  bool held_ = true;
};

// The page's side of the Record tab and the bar, through page script and the keyboard.
class RecordPage {
 public:
  explicit RecordPage(std::function<std::string(const std::string&)> page) : page_(std::move(page)) {}

  std::string text(const std::string& selector) {
    return page_("document.querySelector(" + js_string(selector) + ")?.textContent ?? null");
  }
  bool shows_text(const std::string& wanted, std::chrono::milliseconds limit = 10s) {
    return shell_test::pump_until(
        [&] { return page_("document.body.innerText.includes(" + js_string(wanted) + ")") == "ok true"; },
        limit);
  }
  bool text_becomes(const std::string& selector, const std::string& wanted,
                    std::chrono::milliseconds limit = 10s) {
    return shell_test::pump_until([&] { return text(selector) == "ok " + js_string(wanted); }, limit);
  }
  std::string badge_classes() {
    return page_("document.querySelector('" + kBadge +
                 "')?.className.split(' ').filter(c => c.startsWith('rec--')) ?? null");
  }
  // A pointer click in the middle of the element, as the user's own click reaches the view.
  bool click(const std::string& element) {
    const auto at = page_("(() => { const e = " + element +
                          "; if (!e) return null; e.scrollIntoView({block: 'center'}); const r = "
                          "e.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), "
                          "Math.round(r.top + r.height / 2)] })()");
    std::smatch m;
    if (!std::regex_match(at, m, std::regex(R"(ok \[(\d+),(\d+)\])"))) return false;
    const unsigned long window = app_test::main_window_id(true);
    return window != 0 &&
           shell_test::sh(fmt::format("xdotool mousemove --window {} {} {} click 1 && echo clicked", window,
                                      m[1].str(), m[2].str())) == "clicked\n";
  }
  // A key typed at the element, as the keyboard reaches it: the page's focus on the element and
  // the X input focus on the main window, then the key through the X server's test extension.
  bool press(const std::string& element, const std::string& key) {
    // The control may come a render after the step that shows it.
    if (!shell_test::pump_until(
            [&] {
              return page_("(() => { const e = " + element +
                           "; if (!e) return false; e.scrollIntoView({block: 'center'}); e.focus(); return "
                           "document.activeElement === e })()") == "ok true";
            },
            10s))
      return false;
    const unsigned long window = app_test::main_window_id(true);
    return window != 0 &&
           shell_test::sh(fmt::format("xdotool windowfocus --sync {} key --clearmodifiers {} && echo pressed",
                                      window, key)) == "pressed\n";
  }

  // The Record tab with its two monitor rows, ordinals 1 and 2.
  bool open_record_tab() {
    return click(kRecordTab) &&
           shell_test::pump_until(
               [&] {
                 return page_(
                            "[...document.querySelectorAll('[data-testid=mon-row] "
                            ".rec-ordinal')].map(e => e.textContent)") == R"(ok ["1","2"])";
               },
               20s);
  }
  // The checkbox `box` ticked with Space, once it is there; one already ticked stays so. Under load
  // the view can miss a key that comes while the X focus is still moving to it: tried again then.
  bool tick(const std::string& box) {
    if (!shell_test::pump_until([&] { return page_("!!" + box) == "ok true"; }, 10s)) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (page_(box + ".checked") == "ok true") return true;
      if (press(box, "space") &&
          shell_test::pump_until([&] { return page_(box + ".checked") == "ok true"; }, 3s))
        return true;
    }
    return false;
  }
  // Both monitors ticked with Space.
  bool tick_both() {
    for (int i = 0; i < 2; ++i)
      if (!tick(kRowBoxes + "[" + std::to_string(i) + "]")) return false;
    return text_becomes(".rec-status", "2 sources selected");
  }

 private:
  std::function<std::string(const std::string&)> page_;
};

}  // namespace app_test
