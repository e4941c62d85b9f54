#include "velto_log/log.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "velto_base/ascii.hpp"
#include "velto_base/escape.hpp"

namespace velto_log {
namespace {

struct Installation {
  Filter filter;
  std::vector<std::shared_ptr<Sink>> sinks;
};

// Installations are never freed: a thread may still be logging through one at exit.
std::atomic<Installation*> g_installed{nullptr};
std::atomic<int> g_capture_count{0};

std::optional<int> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text)
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower == "off" || lower == "0") return 0;
  if (lower == "error" || lower == "1") return 1;
  if (lower == "warn" || lower == "2") return 2;
  if (lower == "info" || lower == "3") return 3;
  if (lower == "debug" || lower == "4") return 4;
  if (lower == "trace" || lower == "5") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// `prefix` covers `target` when it equals it or names a module path above it.
bool covers(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

struct CaptureRegistry {
  std::mutex mu;
  std::vector<std::function<void(const Event&)>*> receivers;
};
CaptureRegistry& captures() {
  static auto* r = new CaptureRegistry;
  return *r;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

Filter Filter::parse(std::string_view text) {
  Filter f;
  std::vector<Directive> parsed;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view item = velto_base::trim_blank(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(item)) {
        parsed.push_back({"", *lvl});
      } else if (valid_target(item)) {
        parsed.push_back({std::string(item), 5});
      }
      continue;
    }
    std::string_view target = velto_base::trim_blank(item.substr(0, eq));
    auto lvl = parse_level(velto_base::trim_blank(item.substr(eq + 1)));
    if (!lvl || !valid_target(target)) continue;
    parsed.push_back({std::string(target), *lvl});
  }
  if (parsed.empty()) parsed.push_back({"", 1});
  // A later directive for the same target replaces an earlier one.
  for (auto& d : parsed) {
    auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const Directive& o) { return o.target == d.target; });
    if (same != f.directives_.end()) {
      same->level = d.level;
    } else {
      f.directives_.push_back(d);
    }
  }
  // Most specific first: longer targets before shorter ones, the default last.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  int max = 0;
  for (const auto& d : f.directives_)
    max = std::max(max, d.level);
  f.all_off_ = max == 0;
  f.max_ = static_cast<Level>(std::max(max, 1));
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (all_off_) return false;
  for (const auto& d : directives_) {
    if (covers(d.target, target)) return static_cast<int>(level) <= d.level;
  }
  return false;
}

bool install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks) {
  auto* next = new Installation{std::move(filter), std::move(sinks)};
  Installation* expected = nullptr;
  if (!g_installed.compare_exchange_strong(expected, next)) {
    delete next;
    return false;
  }
  return true;
}

bool installed() {
  return g_installed.load() != nullptr;
}

bool enabled(Level level, std::string_view target) {
  if (g_capture_count.load(std::memory_order_relaxed) > 0) return true;
  Installation* inst = g_installed.load(std::memory_order_acquire);
  if (inst == nullptr) return false;
  if (static_cast<int>(level) > static_cast<int>(inst->filter.max_level())) return false;
  return inst->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::uint32_t line, std::string message,
          std::initializer_list<Field> fields) {
  Event event{level,
              std::string(target),
              line,
              std::move(message),
              std::vector<Field>(fields),
              velto_time::Instant::now()};
  if (g_capture_count.load(std::memory_order_relaxed) > 0) {
    auto& reg = captures();
    std::lock_guard lock(reg.mu);
    for (auto* r : reg.receivers)
      (*r)(event);
  }
  Installation* inst = g_installed.load(std::memory_order_acquire);
  if (inst == nullptr || !inst->filter.enabled(level, target)) return;
  for (const auto& sink : inst->sinks)
    sink->write(event);
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  velto_base::append_escaped(out, text, velto_base::EscapeStyle::Log);
  return out;
}

std::string format_line(const Event& e, bool ansi, bool with_line) {
  std::string stamp = velto_time::format_utc(e.time, "%Y-%m-%dT%H:%M:%S%.3fZ");
  std::string out;
  out.reserve(64 + e.message.size());
  auto it = std::back_inserter(out);
  if (ansi) {
    static constexpr std::string_view kColours[] = {"",         "\x1b[31m", "\x1b[33m",
                                                    "\x1b[32m", "\x1b[34m", "\x1b[35m"};
    fmt::format_to(it, "\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m ", stamp,
                   kColours[static_cast<int>(e.level)], level_name(e.level), e.target);
  } else {
    fmt::format_to(it, "{} {:>5} {}: ", stamp, level_name(e.level), e.target);
  }
  if (with_line) fmt::format_to(it, "{}: ", e.line);
  // Messages and values carry text from outside (bodies, frames, file names): written with their
  // control characters escaped, none of it can end the line or forge another.
  velto_base::append_escaped(out, e.message, velto_base::EscapeStyle::Log);
  for (const auto& f : e.fields) {
    if (ansi) {
      fmt::format_to(it, " \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m", f.name);
    } else {
      fmt::format_to(it, " {}=", f.name);
    }
    velto_base::append_escaped(out, f.value, velto_base::EscapeStyle::Log);
  }
  out += '\n';
  return out;
}

namespace testing {

struct Capture::State {
  mutable std::mutex mu;
  std::vector<Event> events;
  std::function<void(const Event&)> receiver;
};

Capture::Capture() : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  state_->receiver = [weak](const Event& e) {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->events.push_back(e);
    }
  };
  auto& reg = captures();
  std::lock_guard lock(reg.mu);
  reg.receivers.push_back(&state_->receiver);
  g_capture_count.fetch_add(1);
}

Capture::~Capture() {
  auto& reg = captures();
  std::lock_guard lock(reg.mu);
  std::erase(reg.receivers, &state_->receiver);
  g_capture_count.fetch_sub(1);
}

std::vector<Event> Capture::events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

std::vector<std::string> Capture::messages(Level level, std::string_view target) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& e : state_->events) {
    if (e.level == level && (target.empty() || e.target == target)) out.push_back(e.message);
  }
  return out;
}

bool Capture::contains(Level level, std::string_view message) const {
  std::lock_guard lock(state_->mu);
  return std::any_of(state_->events.begin(), state_->events.end(),
                     [&](const Event& e) { return e.level == level && e.message == message; });
}

void Capture::clear() {
  std::lock_guard lock(state_->mu);
  state_->events.clear();
}

void reset_installation() {
  // Kept reachable rather than freed: another thread may still be inside one of its sinks.
  static std::mutex mu;
  static auto* retired = new std::vector<Installation*>;
  std::lock_guard lock(mu);
  if (Installation* old = g_installed.exchange(nullptr)) retired->push_back(old);
}

}  // namespace testing
}  // namespace velto_log
