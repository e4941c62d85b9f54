#pragma once

// The crash prompt after an unclean run: what is pending, dismissing it, the web interface's own
// error reports, and opening the logs folder.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qz_report/run_state/run_state.hpp"
#include "velto_base/error.hpp"

namespace qz_report::prompt {

using run_state::PreviousRun;

// The previous-run slot of the application state: filled once at start-up, only ever emptied
// afterwards.
class PreviousRunSlot {
 public:
  void fill(PreviousRun previous);
  // Takes the record out, leaving the slot empty.
  std::optional<PreviousRun> take();
  // Runs `f` on the held record under the slot's lock.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(const_cast<const std::optional<PreviousRun>&>(held_));
  }

 private:
  std::mutex mu_;
  std::optional<PreviousRun> held_;
};

struct PendingCrash {
  std::optional<std::string> crash_kind;  // the kind of the first listed record, when it reads
  bool has_minidump = false;
  friend bool operator==(const PendingCrash&, const PendingCrash&) = default;
};
// {"crash_kind":…,"has_minidump":…}
std::string to_json(const PendingCrash& pending);

// Null (nullopt) when the slot is empty or the previous run was clean. Only the first listed
// crash record is read, under the slot's lock.
std::optional<PendingCrash> pending_crash_report(PreviousRunSlot& slot);

// Empties the slot and then, outside its lock, deletes the crash files the record lists. The
// run-state file stays as it is.
void dismiss_crash_report(PreviousRunSlot& slot);

// Script errors written in one run, and how much of each text is kept.
inline constexpr std::size_t kMaxJsErrorRecords = 20;
inline constexpr std::size_t kMaxJsErrorTextBytes = 64 * 1024;

// The count of script-error records of one run.
class JsErrorBudget {
 public:
  // True when one more record may be written (and counts it).
  bool reserve();
  // Gives back a reserved record that was not written.
  void release();
  // True only for the first call after the budget ran out.
  bool first_refusal();

 private:
  std::atomic<std::size_t> used_{0};
  std::atomic<bool> refused_{false};
};
JsErrorBudget& process_js_error_budget();

// Writes a "webview" crash record (message and stack cut to 64 KiB at a character boundary);
// the record counts at the next start. Past 20 records in a run nothing is written and one
// warning is logged. Fails with the write's error.
velto_base::Status report_js_error(std::string_view message, std::optional<std::string_view> stack);
velto_base::Status report_js_error(std::string_view message, std::optional<std::string_view> stack,
                                   JsErrorBudget& budget, const std::filesystem::path& crashes_folder);

// Shows a path in the file manager (the shell's opener).
using Reveal = std::function<velto_base::Status(const std::filesystem::path&)>;
// Hands the logs folder to `reveal`; the folder is not created, so a missing one ends in the
// opener's error.
velto_base::Status reveal_logs_folder(const Reveal& reveal);

}  // namespace qz_report::prompt
