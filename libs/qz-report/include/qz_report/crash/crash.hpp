#pragma once

// Crash records in the data folder's "crashes" folder, the crash version, and the panic hook
// that writes a record for every panic.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velto_base/error.hpp"
#include "velto_base/panic.hpp"

namespace qz_report::crash {

enum class CrashKind { Panic, Webview, Native, Unclean };

// "panic", "webview", "native", "unclean".
std::string_view crash_kind_name(CrashKind kind);

struct CrashMeta {
  CrashKind kind = CrashKind::Panic;
  std::string ts;
  std::string component;
  std::string version;
  std::string message;
  std::optional<std::string> thread;
  std::optional<std::string> location;
  std::optional<std::string> backtrace;
  friend bool operator==(const CrashMeta&, const CrashMeta&) = default;
};

// Pretty JSON: two-space indent, all eight keys in field order, absent values as null, no line
// end after the closing brace.
std::string to_json(const CrashMeta& meta);
// Reads one record: a JSON object with kind, ts, component, version and message; thread,
// location and backtrace may be missing or null; unknown keys are skipped; a repeated key, an
// unknown kind or a wrong type fails.
velto_base::Result<CrashMeta> crash_meta_from_json(std::string_view text);
// Reads the file as UTF-8 text and parses it.
velto_base::Result<CrashMeta> read_crash_meta(const std::filesystem::path& path);

// "crash-" + ts with every ':' and '.' made '-' + ".json".
std::string file_name_for(std::string_view ts);
// "crashes" in the data folder.
std::filesystem::path crashes_dir();

// Writes a record into crashes_dir() (made with its parents) under file_name_for(ts). The file
// is created exclusively: when the name is taken, "-1", "-2", ... go before ".json". Answers the
// full path written.
velto_base::Result<std::filesystem::path> write_crash_meta(const CrashMeta& meta);
velto_base::Result<std::filesystem::path> write_crash_meta_in(const std::filesystem::path& dir,
                                                              const CrashMeta& meta);

// Now in UTC: RFC 3339 with "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits.
std::string now_ts();

// A text set at most once; "unknown" until then.
class CrashVersionCell {
 public:
  CrashVersionCell() = default;
  ~CrashVersionCell() { delete value_.load(); }
  CrashVersionCell(const CrashVersionCell&) = delete;
  CrashVersionCell& operator=(const CrashVersionCell&) = delete;

  void set(std::string version);
  std::string get() const;

 private:
  std::once_flag once_;
  std::atomic<const std::string*> value_{nullptr};
};

// The process-wide crash version (the first value set stays).
void set_crash_version(std::string version);
std::string crash_version();

// The record the hook writes for a panic: kind panic, now, `component`, the crash version, the
// message (or "panic with non-string payload"), the thread name, "file:line" and `backtrace`.
CrashMeta panic_record(std::string_view component, const velto_base::PanicInfo& info, std::string backtrace);

// The record the crash monitor writes beside a minidump: kind native, now, component "app", the
// crash version (the monitor sets it from its command line), "native fault (minidump captured)".
CrashMeta native_record();

// The hook body: writes the panic's record (a backtrace of this thread, taken here, where the
// panic was raised) and drops every failure of its own; then runs `previous`. Never throws.
void panic_hook(std::string_view component, const velto_base::PanicHook& previous,
                const velto_base::PanicInfo& info);
// Takes the installed hook and installs panic_hook with `component` in front of it. Install it
// after the crash-log hook, so a panic writes its record before its crashes.log block.
void install_panic_hook(std::string component);

}  // namespace qz_report::crash
