#pragma once

// The diagnostics, telemetry and build commands: the crash prompt after an unclean run, the
// page's own script errors, the logs folder, the report sends, the install id, usage events and
// the build's facts, and the fixed answers of the screen-permission gate.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "commands/door.hpp"
#include "qz_core/store/store.hpp"
#include "qz_report/diagnostics/diagnostics.hpp"
#include "qz_report/prompt/prompt.hpp"
#include "qz_telemetry/telemetry.hpp"
#include "velto_base/error.hpp"

namespace app::commands {

struct DiagnosticsContext {
  // The previous-run slot of the application state, filled at start-up.
  std::shared_ptr<qz_report::prompt::PreviousRunSlot> previous_run;
  // The journal store: `send_crash_report` with `remember` sets the auto-send flag there.
  std::shared_ptr<qz_core::store::Store> store;
  // Whether any source records now. Empty: never.
  std::function<bool()> recording_active;
  // The shell's reveal-in-folder (the file manager). Empty: not available.
  qz_report::prompt::Reveal reveal;
  // The telemetry the events go to; null: the process's.
  qz_telemetry::Telemetry* telemetry = nullptr;
  // The script-error records of this run; null: the process's count.
  qz_report::prompt::JsErrorBudget* js_errors = nullptr;
  // The intake, and where reports are built and queued (the data folder's by default).
  std::optional<qz_report::diagnostics::UploadConfig> upload = qz_report::diagnostics::upload_config();
  qz_report::collect::BuildPlaces build;
  qz_report::outbox::StageOptions stage;
  qz_report::outbox::DrainOptions drain;
};

void bind_diagnostics_commands(Door& door, std::shared_ptr<const DiagnosticsContext> ctx);

}  // namespace app::commands
