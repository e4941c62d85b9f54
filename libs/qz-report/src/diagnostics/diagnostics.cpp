#include "qz_report/diagnostics/diagnostics.hpp"

#include "qz_report/install_id/install_id.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_report::diagnostics {

namespace fs = std::filesystem;
using velto_base::Result;

namespace {

constexpr std::string_view kLog = "qz_report::diagnostics";

// Staging and draining use one outbox: the drain's.
outbox::StageOptions stage_options(const SendContext& context) {
  outbox::StageOptions options = context.stage;
  options.outbox_dir = context.drain.outbox_dir;
  return options;
}

// Builds, stages and drains; the previous run's crash files go only once the report is staged.
Result<SendReportResult> send_report(const SendContext& context, collect::ReportRequest request,
                                     std::optional<std::string> note,
                                     const std::optional<std::string>& email) {
  request.tester_email = non_empty_trimmed(email);
  request.note = std::move(note);
  const std::optional<run_state::PreviousRun> previous = request.previous;
  auto staged = collect::build_report(std::move(request), context.build);
  if (!staged) return velto_base::fail(std::move(staged.error()));
  auto id = outbox::stage(*staged, stage_options(context));
  if (!id) return velto_base::fail(std::move(id.error()));
  if (previous) run_state::remove_crash_files(*previous);
  upload_outbox(*id, context.upload, context.drain);
  return report_result(*id, context.drain.outbox_dir);
}

}  // namespace

std::optional<UploadConfig> upload_config() {
  return intake::build_upload_config();
}

std::string to_json(const SendReportResult& r) {
  std::string out;
  velto_json::Writer w(out);
  w.begin_object()
      .key("reference")
      .string(r.reference)
      .key("install_id")
      .string(r.install_id)
      .key("uploaded")
      .boolean(r.uploaded)
      .end_object();
  return out;
}

std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t =
      velto_unicode::is_valid_utf8(*text) ? velto_unicode::trim(*text) : std::string_view(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

SendReportResult report_result(std::string_view report_id, const fs::path& outbox_dir) {
  SendReportResult r;
  r.reference = std::string(report_id.substr(0, 8));
  r.install_id = install_id::install_id();
  r.uploaded =
      outbox_dir.empty() ? !outbox::entry_exists(report_id) : !outbox::entry_exists_in(outbox_dir, report_id);
  return r;
}

void upload_outbox(std::string_view report_id, const std::optional<UploadConfig>& config,
                   const outbox::DrainOptions& drain) {
  if (!config) {
    VLOG_FIELDS(velto_log::Level::Info, kLog, VLOG_FIELD_LIST(velto_log::field("report", report_id)),
                "diagnostics: no build token; report staged but not sent (dev build)");
    return;
  }
  (void)outbox::drain(*config, drain);
}

Result<SendReportResult> send_logs(const SendContext& context, std::optional<std::string> note,
                                   std::optional<std::string> email) {
  collect::ReportRequest request;
  request.kind = collect::ReportKind::Manual;
  request.recording_active = context.recording_active ? context.recording_active() : false;
  return send_report(context, std::move(request), std::move(note), email);
}

Result<SendReportResult> send_crash_report(const SendContext& context, std::optional<std::string> note,
                                           bool remember, std::optional<std::string> email) {
  if (remember && context.remember_auto_send) context.remember_auto_send();
  collect::ReportRequest request;
  request.kind = collect::ReportKind::Crash;
  request.recording_active = context.recording_active ? context.recording_active() : false;
  // Taken out whatever happens next: a second report of this run carries no previous run.
  if (context.previous_run != nullptr) request.previous = context.previous_run->take();
  return send_report(context, std::move(request), std::move(note), email);
}

void drain_outbox_at_startup(const UploadConfig& config, const outbox::DrainOptions& drain) {
  std::uint64_t n = outbox::drain(config, drain);
  if (n != 0) VLOG_INFO(kLog, "diagnostics: uploaded {} queued report(s) at startup", n);
}

void start_outbox_drain(const std::optional<UploadConfig>& config,
                        const std::function<void(std::function<void()>)>& spawn) {
  if (!config) {
    VLOG_INFO(
        kLog,
        "diagnostics: uploads disabled (no build token compiled in); outbox drain skipped, staged reports "
        "left in place");
    return;
  }
  spawn([config = *config] { drain_outbox_at_startup(config); });
}

}  // namespace qz_report::diagnostics
