// The choice of desktop backend, and the file of portal grants.

#include "capture_layer/desktop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "capture/log_target.hpp"
#include "velto_base/error.hpp"
#include "velto_json/value.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"

namespace capture_layer {

namespace {

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string_view(v);
}

}  // namespace

DesktopSession desktop_session_of(std::optional<std::string_view> wayland_display,
                                  std::optional<std::string_view> session_type) {
  if (wayland_display && !wayland_display->empty()) return DesktopSession::Wayland;
  if (session_type == "wayland") return DesktopSession::Wayland;
  return DesktopSession::X11;
}

DesktopSession desktop_session() {
  static const DesktopSession session = desktop_session_of(env("WAYLAND_DISPLAY"), env("XDG_SESSION_TYPE"));
  return session;
}

// ---- RestoreTokens ----

std::optional<std::string> RestoreTokens::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  load();
  const auto it = tokens_.find(key);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void RestoreTokens::put(std::string_view key, std::string_view token) {
  std::lock_guard lock(mutex_);
  load();
  auto [it, added] = tokens_.try_emplace(std::string(key), token);
  if (!added && it->second == token) return;
  it->second = std::string(token);
  save();
}

void RestoreTokens::drop(std::string_view key) {
  std::lock_guard lock(mutex_);
  load();
  const auto it = tokens_.find(key);
  if (it == tokens_.end()) return;
  tokens_.erase(it);
  save();
}

void RestoreTokens::note_asked_again(std::string label) {
  std::lock_guard lock(mutex_);
  if (std::find(asked_again_.begin(), asked_again_.end(), label) == asked_again_.end())
    asked_again_.push_back(std::move(label));
}

std::vector<std::string> RestoreTokens::asked_again() {
  std::lock_guard lock(mutex_);
  return asked_again_;
}

// A file that does not read as an object of strings holds no grant: the portal asks again.
void RestoreTokens::load() {
  if (loaded_) return;
  loaded_ = true;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = velto_json::parse_value(text.str());
  if (!parsed || !parsed->is_object()) {
    VLOG_WARN(kLogTarget, "capture: {} does not hold restore tokens; starting without them", file_.string());
    return;
  }
  for (const auto& m : parsed->members())
    if (m.value.is_string()) tokens_.emplace(m.key, m.value.as_string());
}

// Written beside and renamed over, so a crash leaves the old file or the new one.
void RestoreTokens::save() {
  velto_json::Value::Object members;
  for (const auto& [key, token] : tokens_)
    members.push_back({key, velto_json::Value(token)});
  const std::string text = velto_json::to_string(velto_json::Value::object(std::move(members)));
  const auto tmp = std::filesystem::path(file_.string() + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (ok) {
    ok = ::fchmod(fd, 0600) == 0 &&
         ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
  }
  if (ok) ok = ::rename(tmp.c_str(), file_.c_str()) == 0;
  if (!ok) {
    VLOG_WARN(kLogTarget, "capture: could not write {}: {}", file_.string(), velto_base::errno_text(errno));
    ::unlink(tmp.c_str());
  }
}

}  // namespace capture_layer
