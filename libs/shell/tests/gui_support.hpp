#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "shell/app/event_loop.hpp"
#include "shell/webview/webview.hpp"

namespace shell_test {

// Tests that need the display, a sound server or the session bus run only beside them.
inline bool have_services() {
  const char* v = std::getenv("VELTO_TEST_SERVICES");
  return v != nullptr && std::string(v) == "1";
}

#define SHELL_REQUIRE_SERVICES()                                                     \
  do {                                                                               \
    if (!::shell_test::have_services()) GTEST_SKIP() << "needs VELTO_TEST_SERVICES"; \
  } while (0)

// Where tests leave the screenshots they take, to be looked at.
inline std::filesystem::path shot_dir() {
  std::filesystem::path p = VELTO_SHELL_SHOT_DIR;
  std::filesystem::create_directories(p);
  return p;
}

// The process's one GTK loop; tests turn it by hand with pump_until().
inline shell::app::EventLoop& gtk_loop() {
  static auto loop = [] {
    auto l = shell::app::open_event_loop();
    if (!l) throw std::runtime_error(l.error().chain());
    return std::move(*l);
  }();
  return *loop;
}

// Turns the main context until `done` holds or the time is up; answers whether it held.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

// Runs a script in the page and waits for its JSON result.
inline velto_base::Result<std::string> evaluate(shell::webview::WebView& view, std::string script) {
  // Shared with the callback, which may still come after a time-out.
  auto out = std::make_shared<std::optional<velto_base::Result<std::string>>>();
  view.evaluate(std::move(script), [out](velto_base::Result<std::string> r) { *out = std::move(r); });
  if (!pump_until([&] { return out->has_value(); }, std::chrono::seconds(5)))
    return velto_base::fail("script timed out");
  return std::move(**out);
}

// The JSON result, or "error: {text}" (so a failed script shows in an expectation).
inline std::string value_of(shell::webview::WebView& view, std::string script) {
  auto r = evaluate(view, std::move(script));
  return r ? *r : "error: " + r.error().message();
}

// Waits until a script's JSON result equals `expected`.
inline bool wait_for_value(shell::webview::WebView& view, const std::string& script,
                           const std::string& expected,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = evaluate(view, script);
    if (r && *r == expected) return true;
    pump_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits for the page that is loading now to finish.
inline bool wait_loaded(shell::webview::WebView& view) {
  auto loaded = std::make_shared<bool>(false);
  view.set_load_handler([loaded](const std::string&) { *loaded = true; });
  const bool ok = pump_until([&] { return *loaded; });
  view.set_load_handler(nullptr);
  return ok;
}

}  // namespace shell_test
