#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "json/json_support.hpp"
#include "json/pretty.hpp"
#include "qz_core/paths.hpp"
#include "qz_report/crash/crash.hpp"
#include "qz_report/files/files.hpp"
#include "velto_time/time.hpp"

namespace qz_report::crash {

namespace fs = std::filesystem;
namespace vj = velto_json;
using velto_base::Result;

namespace {

constexpr std::array<std::string_view, 4> kKindNames{"panic", "webview", "native", "unclean"};

// Names tried for one ts before giving up: the plain name, then "-1" ... "-9999".
constexpr int kMaxNameSuffix = 9999;

velto_json::Value text_or_null(const std::optional<std::string>& v) {
  return v ? velto_json::Value(*v) : velto_json::Value();
}

}  // namespace

std::string_view crash_kind_name(CrashKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::string to_json(const CrashMeta& m) {
  using velto_json::Member;
  using velto_json::Value;
  return json::to_pretty(Value::object({
      Member{"kind", Value(crash_kind_name(m.kind))},
      Member{"ts", Value(m.ts)},
      Member{"component", Value(m.component)},
      Member{"version", Value(m.version)},
      Member{"message", Value(m.message)},
      Member{"thread", text_or_null(m.thread)},
      Member{"location", text_or_null(m.location)},
      Member{"backtrace", text_or_null(m.backtrace)},
  }));
}

Result<CrashMeta> crash_meta_from_json(std::string_view text) {
  using R = CrashMeta;
  using vj::Absent;
  using vj::field;
  return json::read_object_text<R>(text, "struct CrashMeta", [](auto& d) {
    return vj::read_record<R>(
        d, "struct CrashMeta", json::make<R>,
        field("kind", &R::kind, vj::AsUnitEnum<CrashKind, 4>{kKindNames}, Absent::Required),
        field("ts", &R::ts, vj::as_string, Absent::Required),
        field("component", &R::component, vj::as_string, Absent::Required),
        field("version", &R::version, vj::as_string, Absent::Required),
        field("message", &R::message, vj::as_string, Absent::Required),
        field("thread", &R::thread, vj::optional(vj::as_string)),
        field("location", &R::location, vj::optional(vj::as_string)),
        field("backtrace", &R::backtrace, vj::optional(vj::as_string)));
  });
}

Result<CrashMeta> read_crash_meta(const fs::path& path) {
  auto text = files::read_text(path);
  if (!text) return velto_base::fail(std::move(text.error()));
  return crash_meta_from_json(*text);
}

std::string file_name_for(std::string_view ts) {
  std::string name = "crash-";
  for (char c : ts)
    name += (c == ':' || c == '.') ? '-' : c;
  name += ".json";
  return name;
}

fs::path crashes_dir() {
  return qz_core::paths::app_data_dir() / "crashes";
}

Result<fs::path> write_crash_meta_in(const fs::path& dir, const CrashMeta& meta) {
  if (auto made = files::create_dirs(dir); !made) return velto_base::fail(std::move(made.error()));
  const std::string text = to_json(meta);
  const std::string base = file_name_for(meta.ts);
  const std::string stem = base.substr(0, base.size() - std::string_view(".json").size());
  for (int suffix = 0; suffix <= kMaxNameSuffix; ++suffix) {
    fs::path path = dir / (suffix == 0 ? base : fmt::format("{}-{}.json", stem, suffix));
    auto created = files::create_new(path, text);
    if (!created) {
      if (created.error().code() == EEXIST) continue;
      return velto_base::fail(std::move(created.error()));
    }
    return path;
  }
  return velto_base::fail(files::io_error(EEXIST));
}

Result<fs::path> write_crash_meta(const CrashMeta& meta) {
  return write_crash_meta_in(crashes_dir(), meta);
}

std::string now_ts() {
  return velto_time::to_rfc3339(velto_time::Instant::now());
}

void CrashVersionCell::set(std::string version) {
  std::call_once(once_,
                 [&] { value_.store(new std::string(std::move(version)), std::memory_order_release); });
}

std::string CrashVersionCell::get() const {
  const std::string* v = value_.load(std::memory_order_acquire);
  return v != nullptr ? *v : std::string("unknown");
}

namespace {
CrashVersionCell& process_version() {
  static CrashVersionCell* cell = new CrashVersionCell;  // read by panics during exit too
  return *cell;
}
}  // namespace

void set_crash_version(std::string version) {
  process_version().set(std::move(version));
}

std::string crash_version() {
  return process_version().get();
}

}  // namespace qz_report::crash
