#include "shell/window_state/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "velto_json/json.hpp"
#include "velto_log/log.hpp"

namespace shell::window_state {
namespace fs = std::filesystem;
namespace {
constexpr const char* kTarget = "shell::window_state";
constexpr std::string_view kIdentify = "identify";

struct Saved {
  std::uint32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0;
  bool has_position = false;
  bool maximized = false;
  bool visible = true;
};

// One writer at a time in this process.
std::mutex g_file_mutex;

std::int64_t int_of(const velto_json::Value* v) {
  if (v == nullptr) return 0;
  if (v->kind() == velto_json::Value::Kind::Unsigned) return static_cast<std::int64_t>(v->as_unsigned());
  if (v->kind() == velto_json::Value::Kind::Signed) return v->as_signed();
  return 0;
}

bool bool_of(const velto_json::Value* v, bool fallback) {
  return v != nullptr && v->kind() == velto_json::Value::Kind::Bool ? v->as_bool() : fallback;
}

std::vector<std::pair<std::string, Saved>> read_file(const fs::path& file) {
  std::vector<std::pair<std::string, Saved>> out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto value = velto_json::parse_value(text);
  if (!value || !value->is_object()) {
    VLOG_WARN(kTarget, "window-state: {} is not readable; starting afresh", file.string());
    return out;
  }
  for (const auto& member : value->members()) {
    if (!member.value.is_object()) continue;
    Saved s;
    s.width = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(int_of(member.value.find("width")), 0, UINT32_MAX));
    s.height = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(int_of(member.value.find("height")), 0, UINT32_MAX));
    s.has_position = member.value.find("x") != nullptr && member.value.find("y") != nullptr;
    s.x = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(int_of(member.value.find("x")), INT32_MIN, INT32_MAX));
    s.y = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(int_of(member.value.find("y")), INT32_MIN, INT32_MAX));
    s.maximized = bool_of(member.value.find("maximized"), false);
    s.visible = bool_of(member.value.find("visible"), true);
    out.emplace_back(member.key, s);
  }
  return out;
}

Status write_file(const fs::path& file, const std::vector<std::pair<std::string, Saved>>& entries) {
  std::string text;
  velto_json::Writer w(text);
  w.begin_object();
  for (const auto& [label, s] : entries) {
    w.key(label).begin_object();
    w.key("width").unsigned_integer(s.width).key("height").unsigned_integer(s.height);
    w.key("x").integer(s.x).key("y").integer(s.y);
    w.key("maximized").boolean(s.maximized).key("visible").boolean(s.visible);
    w.end_object();
  }
  w.end_object();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const fs::path tmp = file.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return velto_base::fail(velto_base::errno_error("write " + tmp.string(), errno));
  const bool ok =
      ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) {
    fs::remove(tmp, ec);
    return velto_base::fail(velto_base::errno_error("write " + tmp.string(), err));
  }
  fs::rename(tmp, file, ec);
  if (ec)
    return velto_base::fail(fmt::format("rename {} over {}: {}", tmp.string(), file.string(), ec.message()));
  return {};
}

bool intersects(const window::Rect& a, const window::Rect& b) {
  const std::int64_t ax2 = std::int64_t{a.x} + a.width, ay2 = std::int64_t{a.y} + a.height;
  const std::int64_t bx2 = std::int64_t{b.x} + b.width, by2 = std::int64_t{b.y} + b.height;
  return a.x < bx2 && b.x < ax2 && a.y < by2 && b.y < ay2;
}
}  // namespace

std::string state_label(std::string_view label) {
  if (label.starts_with("identify-")) return std::string(kIdentify);
  return std::string(label);
}

Status WindowStateStore::save(const std::vector<std::shared_ptr<window::Window>>& windows,
                              std::uint32_t flags) {
  std::lock_guard lock(g_file_mutex);
  auto entries = read_file(file_);
  for (const auto& w : windows) {
    const std::string label = state_label(w->label());
    if (label == kIdentify) continue;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == label; });
    if (it == entries.end()) it = entries.insert(entries.end(), {label, Saved{}});
    Saved& s = it->second;
    const bool maximized = VELTO_TRY_CTX(w->is_maximized(), "window " + label);
    const bool minimized = VELTO_TRY_CTX(w->is_minimized(), "window " + label);
    if (flags & Maximized) s.maximized = maximized;
    // The geometry to come back to is the one before maximizing or minimizing.
    if (!maximized && !minimized) {
      if (flags & Size) {
        const auto size = VELTO_TRY_CTX(w->inner_size(), "window " + label);
        s.width = size.width;
        s.height = size.height;
      }
      if (flags & Position) {
        const auto pos = VELTO_TRY_CTX(w->outer_position(), "window " + label);
        s.x = pos.x;
        s.y = pos.y;
        s.has_position = true;
      }
    }
    if (flags & Visible) s.visible = VELTO_TRY_CTX(w->is_visible(), "window " + label);
  }
  return write_file(file_, entries);
}

Status WindowStateStore::restore(window::Window& window, std::uint32_t flags) {
  const std::string label = state_label(window.label());
  if (label == kIdentify) return {};
  std::vector<std::pair<std::string, Saved>> entries;
  {
    std::lock_guard lock(g_file_mutex);
    entries = read_file(file_);
  }
  const auto it =
      std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == label; });
  if (it == entries.end()) return {};
  const Saved& s = it->second;
  if ((flags & Size) && s.width > 0 && s.height > 0) VELTO_TRY(window.set_size({s.width, s.height}));
  if ((flags & Position) && s.has_position) {
    const auto monitors = VELTO_TRY(window.available_monitors());
    const window::Rect saved{s.x, s.y, std::max(s.width, 1u), std::max(s.height, 1u)};
    const bool on_screen = std::any_of(monitors.begin(), monitors.end(),
                                       [&](const auto& m) { return intersects(saved, m.bounds); });
    if (on_screen) {
      VELTO_TRY(window.set_position({s.x, s.y}));
    } else {
      VLOG_DEBUG(kTarget, "window-state: saved position of {} lies on no monitor; not restored", label);
    }
  }
  if ((flags & Maximized) && s.maximized) VELTO_TRY(window.maximize());
  if ((flags & Visible) && !s.visible) VELTO_TRY(window.hide());
  return {};
}

}  // namespace shell::window_state
