#include "qz_report/collect/collect.hpp"

#include <algorithm>

#include "qz_core/paths.hpp"
#include "qz_report/files/files.hpp"
#include "qz_report/install_id/install_id.hpp"
#include "velto_base/uuid.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_report::collect {

namespace fs = std::filesystem;
using velto_base::Result;

namespace {

constexpr std::string_view kLog = "qz_report::collect";

// The last component when it is valid Unicode, else "file".
std::string entry_file_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !velto_unicode::is_valid_utf8(name)) return "file";
  return name;
}

}  // namespace

std::string_view report_kind_name(ReportKind kind) {
  return kind == ReportKind::Manual ? "manual" : "crash";
}

std::string to_json(const ReportMeta& m) {
  std::string out;
  velto_json::Writer w(out);
  w.begin_object()
      .key("install_id")
      .string(m.install_id)
      .key("kind")
      .string(m.kind)
      .key("crash_kind")
      .string_or_null(m.crash_kind)
      .key("has_minidump")
      .boolean(m.has_minidump)
      .key("app_version")
      .string(m.app_version)
      .key("tester_name")
      .string_or_null(m.tester_name)
      .key("tester_email")
      .string_or_null(m.tester_email)
      .key("note")
      .string_or_null(m.note)
      .key("size_bytes")
      .unsigned_integer(m.size_bytes)
      .key("system")
      .raw(sysinfo::to_json(m.system))
      .end_object();
  return out;
}

Result<std::uint64_t> add_redacted_file(ZipWriter& zip, const fs::path& path, std::string_view name,
                                        const redact::UserContext& user) {
  std::string text;
  if (auto read = files::read_text(path)) {
    text = std::move(*read);
  } else {
    VLOG_WARN(kLog, "report: could not read log {} ({}); adding empty entry", path.string(),
              read.error().message());
  }
  std::string redacted = redact::redact_report_text(text, user);
  const std::uint64_t n = redacted.size();
  if (auto added = zip.add_bytes(name, std::move(redacted)); !added)
    return velto_base::fail(std::move(added.error()));
  return n;
}

std::vector<fs::path> list_logs_in(const fs::path& logs_dir) {
  struct Found {
    fs::path path;
    fs::file_time_type written;
  };
  std::vector<Found> found;
  std::error_code ec;
  fs::directory_iterator it(logs_dir, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".log") continue;
    std::error_code time_ec;
    fs::file_time_type written = it->last_write_time(time_ec);
    if (time_ec) continue;  // an entry that fails while listing is skipped
    found.push_back({it->path(), written});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.written > b.written; });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& f : found)
    out.push_back(std::move(f.path));
  return out;
}

std::vector<fs::path> list_logs() {
  return list_logs_in(qz_core::paths::logs_dir());
}

fs::path staging_dir() {
  return qz_core::paths::app_data_dir() / "staging";
}

Result<StagedReport> build_report(ReportRequest request, const BuildPlaces& places) {
  const std::string id = velto_base::uuid_v4();
  const fs::path staging = places.staging_dir.empty() ? staging_dir() : places.staging_dir;
  if (auto made = files::create_dirs(staging); !made)
    return velto_base::fail(std::move(made.error()).context("create staging dir"));
  const fs::path zip_path = staging / (id + ".zip");
  auto created = ZipWriter::create(zip_path);
  if (!created) return velto_base::fail(std::move(created.error()).context("create zip"));
  ZipWriter zip = std::move(*created);

  const sysinfo::SystemInfo facts = places.system_facts ? places.system_facts(request.recording_active)
                                                        : sysinfo::collect(request.recording_active);
  const redact::UserContext user = places.user ? *places.user : redact::current_user();

  std::string system_json = sysinfo::to_json(facts);
  std::uint64_t used = system_json.size();
  VELTO_TRY(zip.add_bytes("system.json", std::move(system_json)));

  bool has_minidump = false;
  std::optional<std::string> crash_kind;
  if (request.previous) {
    for (const auto& dump : request.previous->minidumps) {
      std::uint64_t n = VELTO_TRY(zip.add_file("crashes/" + entry_file_name(dump), dump));
      used += n;
      has_minidump = true;
    }
    for (const auto& record : request.previous->crash_metas) {
      if (!crash_kind) {
        if (auto meta = crash::read_crash_meta(record)) crash_kind = std::string(crash_kind_name(meta->kind));
      }
      std::uint64_t n = VELTO_TRY(add_redacted_file(zip, record, "crashes/" + entry_file_name(record), user));
      used += n;
    }
  }
  if (request.kind == ReportKind::Crash && !crash_kind)
    crash_kind = std::string(crash_kind_name(crash::CrashKind::Unclean));

  std::uint64_t budget = used <= kReportSizeCap ? kReportSizeCap - used : 0;
  const fs::path logs_dir = places.logs_dir.empty() ? qz_core::paths::logs_dir() : places.logs_dir;
  for (const auto& log : list_logs_in(logs_dir)) {
    std::error_code ec;
    std::uint64_t size = fs::file_size(log, ec);
    if (ec) size = 0;
    if (size > budget) {
      VLOG_WARN(kLog, "report size cap reached: dropping {} and all older logs", log.string());
      break;
    }
    VELTO_TRY(add_redacted_file(zip, log, "logs/" + entry_file_name(log), user));
    budget -= size;
  }

  VELTO_TRY(zip.finish());
  std::error_code ec;
  const std::uint64_t size_bytes = fs::file_size(zip_path, ec);
  if (ec) return velto_base::fail(files::io_error(ec));

  StagedReport staged;
  staged.zip_path = zip_path;
  staged.report_id = id;
  staged.meta.install_id = install_id::install_id();
  staged.meta.kind = std::string(report_kind_name(request.kind));
  staged.meta.crash_kind = std::move(crash_kind);
  staged.meta.has_minidump = has_minidump;
  staged.meta.app_version = crash::crash_version();
  staged.meta.tester_name = std::move(request.tester_name);
  staged.meta.tester_email = std::move(request.tester_email);
  staged.meta.note = std::move(request.note);
  staged.meta.size_bytes = size_bytes;
  staged.meta.system = sysinfo::summary(facts);
  return staged;
}

}  // namespace qz_report::collect
