#pragma once

// Test helpers for the private Wayland desktop of `scripts/with-test-services --wayland`: a check
// for it, the test Wayland client (libs/capture-layer/tests/tools/wayland_test_client.cpp), the
// portal's scripted chooser, and closing the portal's sessions from outside, as a desktop that
// revokes a screen cast does.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "velto_testing/child_process.hpp"

namespace velto_testing {

inline bool have_wayland_desktop() {
  const char* v = ::getenv("VELTO_TEST_WAYLAND");
  return v != nullptr && std::string_view(v) == "1";
}

#define VELTO_REQUIRE_WAYLAND_DESKTOP()                                                         \
  do {                                                                                          \
    if (!::velto_testing::have_wayland_desktop())                                               \
      GTEST_SKIP() << "needs scripts/with-test-services --wayland (a private Wayland desktop)"; \
  } while (0)

// The outputs of that desktop.
struct WaylandOutputSpec {
  const char* name;
  std::uint32_t width, height;
  std::int32_t x, y;
};
inline constexpr WaylandOutputSpec kWaylandOutputs[] = {{"HEADLESS-1", 1920, 1080, 0, 0},
                                                        {"HEADLESS-2", 1280, 720, 1920, 0}};

// The test client covering one output with its moving picture in `rgb` (0xRRGGBB).
class WaylandTestClient {
 public:
  WaylandTestClient(const std::string& binary, const std::string& output, std::uint32_t rgb) {
    char colour[8];
    std::snprintf(colour, sizeof colour, "%06x", rgb & 0xffffff);
    int to = -1;
    pid_ = detail::spawn({binary, output, colour}, &to, &from_, nullptr);
    ::close(to);
    auto line = detail::read_line(from_, pending_, std::chrono::seconds(15));
    if (!line || line->rfind("ready", 0) != 0) {
      detail::stop_process(pid_, std::chrono::seconds(2));
      throw std::runtime_error("the test Wayland client did not come up on " + output);
    }
  }
  ~WaylandTestClient() {
    ::kill(pid_, SIGTERM);
    detail::stop_process(pid_, std::chrono::seconds(5));
    ::close(from_);
  }
  WaylandTestClient(const WaylandTestClient&) = delete;
  WaylandTestClient& operator=(const WaylandTestClient&) = delete;

 private:
  pid_t pid_ = -1;
  int from_ = -1;
  std::string pending_;
};

// The chooser shares the named outputs, one per call, in order; once they are used up it refuses.
inline void set_chooser_answers(const std::vector<std::string>& outputs) {
  std::ofstream out(::getenv("VELTO_WL_CHOOSER_ANSWERS"), std::ios::trunc);
  for (const auto& o : outputs)
    out << o << "\n";
}

// What the chooser answered so far, one line per call ("refused" for a refusal).
inline std::vector<std::string> chooser_calls() {
  std::ifstream in(::getenv("VELTO_WL_CHOOSER_CALLS"));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Closes every screen cast session of the wlr portal, as the desktop does when it revokes them;
// returns how many it closed.
inline int close_portal_sessions() {
  const char* list =
      "gdbus introspect --session --dest org.freedesktop.impl.portal.desktop.wlr "
      "--object-path /org/freedesktop/portal/desktop/session --recurse 2>/dev/null | "
      "sed -n 's/^ *node \\(\\/[^ ]*\\) .*/\\1/p'";
  FILE* p = ::popen(list, "r");
  if (p == nullptr) return 0;
  std::vector<std::string> paths;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string path(buf);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
      path.pop_back();
    // Session objects sit two levels below: .../session/{sender}/{token}.
    if (std::count(path.begin(), path.end(), '/') == 7) paths.push_back(path);
  }
  ::pclose(p);
  int closed = 0;
  for (const auto& path : paths) {
    const std::string call =
        "gdbus call --session --dest org.freedesktop.impl.portal.desktop.wlr --object-path " + path +
        " --method org.freedesktop.impl.portal.Session.Close >/dev/null 2>&1";
    if (std::system(call.c_str()) == 0) ++closed;
  }
  return closed;
}

}  // namespace velto_testing
