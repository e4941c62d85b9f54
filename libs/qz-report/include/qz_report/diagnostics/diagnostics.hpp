#pragma once

// Sending diagnostic reports: the send commands' work (build, stage, drain the outbox), their
// answer, and the outbox drain of the start-up.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qz_report/collect/collect.hpp"
#include "qz_report/intake/intake.hpp"
#include "qz_report/outbox/outbox.hpp"
#include "qz_report/prompt/prompt.hpp"
#include "velto_base/error.hpp"

namespace qz_report::diagnostics {

using intake::UploadConfig;

// The build's intake settings; none without a build token.
std::optional<UploadConfig> upload_config();

struct SendReportResult {
  std::string reference;   // the report id's first 8 characters
  std::string install_id;  // hyphenated lower case
  bool uploaded = false;   // the outbox entry is gone after the drain
  friend bool operator==(const SendReportResult&, const SendReportResult&) = default;
};
// {"reference":…,"install_id":…,"uploaded":…}
std::string to_json(const SendReportResult& result);

// None stays none; otherwise trimmed of white space, and empty becomes none.
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text);

// What a send needs of the running application.
struct SendContext {
  // Whether any source records (the recorder's status map under its lock).
  std::function<bool()> recording_active;
  // The previous-run slot of the application state (crash reports take its record).
  prompt::PreviousRunSlot* previous_run = nullptr;
  // Sets `auto_send_crash_reports` true in the stored settings; its failures are the caller's
  // to ignore.
  std::function<void()> remember_auto_send;
  std::optional<UploadConfig> upload = upload_config();
  collect::BuildPlaces build;
  outbox::StageOptions stage;  // its outbox is the drain's
  outbox::DrainOptions drain;
};

// The answer for a staged report.
SendReportResult report_result(std::string_view report_id, const std::filesystem::path& outbox_dir = {});

// The upload step of a send: without a configuration the info line "diagnostics: no build token;
// report staged but not sent (dev build)" (field report), else a drain of the whole outbox.
void upload_outbox(std::string_view report_id, const std::optional<UploadConfig>& config,
                   const outbox::DrainOptions& drain = {});

// `send_logs`: a manual report (note as given, e-mail trimmed), staged and drained.
velto_base::Result<SendReportResult> send_logs(const SendContext& context, std::optional<std::string> note,
                                               std::optional<std::string> email);

// `send_crash_report`: with `remember` first sets the stored auto-send flag (never clears it);
// then takes the previous run out of the slot (always), builds and stages a crash report from it,
// deletes its crash files only once staging succeeded, and drains.
velto_base::Result<SendReportResult> send_crash_report(const SendContext& context,
                                                       std::optional<std::string> note, bool remember,
                                                       std::optional<std::string> email);

// The start-up drain; logs "diagnostics: uploaded {n} queued report(s) at startup" when it
// uploaded any.
void drain_outbox_at_startup(const UploadConfig& config, const outbox::DrainOptions& drain = {});

// The setup step: with a configuration `spawn` gets the start-up drain as a task; without one the
// info line "diagnostics: uploads disabled (no build token compiled in); outbox drain skipped,
// staged reports left in place".
void start_outbox_drain(const std::optional<UploadConfig>& config,
                        const std::function<void(std::function<void()>)>& spawn);

}  // namespace qz_report::diagnostics
