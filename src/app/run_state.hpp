#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "qz_report/run_state/run_state.hpp"

// The run-state and the crash files of the data folder, as start-up and the exit paths use them.
// The diagnostics library writes and reads them; this names one data folder's files so tests can
// point the program's steps at a folder of their own.
namespace app {

using PreviousRun = qz_report::run_state::PreviousRun;

// The files of one data folder: "run-state.json" and the "crashes" folder.
struct RunFiles {
  std::filesystem::path data_dir;
  std::filesystem::path run_state() const { return data_dir / "run-state.json"; }
  std::filesystem::path crashes() const { return data_dir / "crashes"; }
};
// The files of paths::app_data_dir().
RunFiles run_files();

// A new run-state with clean false, this process's pid and the time now; failures are dropped.
void write_run_state(const RunFiles& files, std::string_view version);
// Reads the run-state and lists the crashes folder, then marks the old run-state clean. Never
// fails: what cannot be read counts as absent.
PreviousRun check_previous_run(const RunFiles& files);
// Sets clean true in a run-state that reads and parses; anything else is left as it is.
void mark_clean_exit(const RunFiles& files);

// The process-wide crash version that crash records carry: the first value set stays.
void set_crash_version(std::string_view version);
// The version set, or "unknown".
std::string crash_version();

}  // namespace app
