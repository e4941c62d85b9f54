#pragma once

// Building a diagnostic report: a zip of the system facts, the previous run's crash files and
// the newest logs (redacted, within a size cap) in the staging folder, and its metadata.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_report/crash/crash.hpp"
#include "qz_report/redact/redact.hpp"
#include "qz_report/run_state/run_state.hpp"
#include "qz_report/sysinfo/sysinfo.hpp"
#include "velto_base/error.hpp"

struct zip;

namespace qz_report::collect {

using crash::crash_kind_name;
using run_state::PreviousRun;

// Uncompressed bytes that crash files and logs may fill; only logs are left out to keep it.
inline constexpr std::uint64_t kReportSizeCap = 41'943'040;

enum class ReportKind { Manual, Crash };
// "manual", "crash".
std::string_view report_kind_name(ReportKind kind);

struct ReportMeta {
  std::string install_id;
  std::string kind;
  std::optional<std::string> crash_kind;
  bool has_minidump = false;
  std::string app_version;
  std::optional<std::string> tester_name;
  std::optional<std::string> tester_email;
  std::optional<std::string> note;
  std::uint64_t size_bytes = 0;
  sysinfo::SystemSummary system;
  friend bool operator==(const ReportMeta&, const ReportMeta&) = default;
};
// Compact JSON in field order, absent values as null, no line end.
std::string to_json(const ReportMeta& meta);

struct StagedReport {
  std::filesystem::path zip_path;
  ReportMeta meta;
  std::string report_id;  // hyphenated lower case
};

// A zip being written: every entry deflated at level 6, dated 1980-01-01 00:00, without file
// permissions. The archive is written by finish(); a writer dropped unfinished writes nothing
// more.
class ZipWriter {
 public:
  // Creates (or truncates) the file at `path`.
  static velto_base::Result<ZipWriter> create(const std::filesystem::path& path);
  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ~ZipWriter();

  // An entry of these bytes.
  velto_base::Status add_bytes(std::string_view name, std::string bytes);
  // An entry streamed from the file at finish(); the file is opened now (its error, no context,
  // when it cannot be), so a later delete does not take it away. Answers the file's size.
  velto_base::Result<std::uint64_t> add_file(std::string_view name, const std::filesystem::path& path);
  velto_base::Status finish();

 private:
  explicit ZipWriter(struct zip* archive) : archive_(archive) {}
  velto_base::Status set_entry_options(std::int64_t index);

  struct zip* archive_ = nullptr;
  std::vector<std::unique_ptr<std::string>> held_;  // entry bytes live until finish()
};

// Reads the file as UTF-8 text (an unreadable one gives an empty entry and the warning "report:
// could not read log {path} ({error}); adding empty entry"), redacts it and adds it under
// `name`. Answers the redacted text's length.
velto_base::Result<std::uint64_t> add_redacted_file(ZipWriter& zip, const std::filesystem::path& path,
                                                    std::string_view name, const redact::UserContext& user);

// The "*.log" entries of the logs folder (exact extension), newest last-write time first; equal
// times keep their listing order. An unlistable folder gives none.
std::vector<std::filesystem::path> list_logs();
std::vector<std::filesystem::path> list_logs_in(const std::filesystem::path& logs_dir);

struct ReportRequest {
  ReportKind kind = ReportKind::Manual;
  std::optional<std::string> note;
  std::optional<std::string> tester_name;
  std::optional<std::string> tester_email;
  std::optional<PreviousRun> previous;
  bool recording_active = false;
};

// Where a build reads and writes; the defaults are the data folder's.
struct BuildPlaces {
  std::filesystem::path staging_dir;  // empty: "staging" in the data folder
  std::filesystem::path logs_dir;     // empty: the logs folder
  // The system facts (sysinfo::collect when empty).
  std::function<sysinfo::SystemInfo(bool recording_active)> system_facts;
  // Who to redact (redact::current_user() when empty).
  std::optional<redact::UserContext> user;
};

// "staging" in the data folder.
std::filesystem::path staging_dir();

// Builds "{staging}/{report id}.zip" and its metadata. Failures: "create staging dir", "create
// zip", a minidump's own I/O error, the zip writer's error; a failed build leaves its partial zip.
velto_base::Result<StagedReport> build_report(ReportRequest request, const BuildPlaces& places = {});

}  // namespace qz_report::collect
