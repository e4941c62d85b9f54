#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "velto_time/time.hpp"

namespace velto_log {

// The process-wide logging facility: structured events with a level, a target written
// component::module ("qz_core::store"), a message and named fields, filtered by directives and
// handed to the installed sinks.

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::uint32_t line = 0;
  std::string message;
  std::vector<Field> fields;
  velto_time::Instant time;
};

// A comma-separated list of directives: a bare level sets the default, target=level sets the
// level of a target and every target beneath it (qz_core covers qz_core::footage), a bare target
// enables it at every level. Directives that do not parse are skipped; a text with none that
// parse enables errors only.
class Filter {
 public:
  static Filter parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive enables (for a fast first check).
  Level max_level() const { return max_; }

 private:
  struct Directive {
    std::string target;  // empty: every target
    int level;           // 0 = off, else a Level value
  };
  std::vector<Directive> directives_;  // most specific first
  Level max_ = Level::Error;
  bool all_off_ = false;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Installs the process-wide filter and sinks. Only the first call takes effect; later calls
// answer false and leave the earlier installation in force.
bool install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks);
bool installed();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::uint32_t line, std::string message,
          std::initializer_list<Field> fields = {});

// Field values: text as is, everything else through fmt.
template <class T>
Field field(std::string name, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Field{std::move(name), std::string(std::string_view(value))};
  } else {
    return Field{std::move(name), fmt::to_string(value)};
  }
}

// Escapes control characters (as \n, \t, \u{1b}...) in a value that came from outside, so that a
// log line cannot be forged or broken by it.
std::string escape_control(std::string_view text);

// Formats "{stamp} {LEVEL} {target}: [{line}: ]{message}[ name=value...]" with the time stamp
// "%Y-%m-%dT%H:%M:%S%.3fZ"; `ansi` adds colours, `with_line` the call site's line number.
std::string format_line(const Event& event, bool ansi, bool with_line);

namespace testing {
// Receives every event emitted while it lives, whatever the installed filter says.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // Messages of the events at `level` (and of `target`, when given).
  std::vector<std::string> messages(Level level, std::string_view target = {}) const;
  bool contains(Level level, std::string_view message) const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Removes the installed filter and sinks, so a test can install again.
void reset_installation();
}  // namespace testing

}  // namespace velto_log

#define VLOG_AT(level, target, ...)                                                                       \
  do {                                                                                                    \
    if (::velto_log::enabled(level, target))                                                              \
      ::velto_log::emit(level, target, static_cast<std::uint32_t>(__LINE__), ::fmt::format(__VA_ARGS__)); \
  } while (0)

// VLOG_FIELDS(level, target, VLOG_FIELD_LIST(velto_log::field("dir", d), ...), "text {}", x)
#define VLOG_FIELD_LIST(...) (::std::initializer_list<::velto_log::Field>{__VA_ARGS__})
#define VLOG_FIELDS(level, target, fields, ...)                                                          \
  do {                                                                                                   \
    if (::velto_log::enabled(level, target))                                                             \
      ::velto_log::emit(level, target, static_cast<std::uint32_t>(__LINE__), ::fmt::format(__VA_ARGS__), \
                        fields);                                                                         \
  } while (0)

#define VLOG_ERROR(target, ...) VLOG_AT(::velto_log::Level::Error, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) VLOG_AT(::velto_log::Level::Warn, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) VLOG_AT(::velto_log::Level::Info, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) VLOG_AT(::velto_log::Level::Debug, target, __VA_ARGS__)
#define VLOG_TRACE(target, ...) VLOG_AT(::velto_log::Level::Trace, target, __VA_ARGS__)
