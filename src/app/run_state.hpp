#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/recovery/run_state.hpp"

namespace app {

// What start-up learned about the previous run.
struct PreviousRun {
  std::vector<std::filesystem::path> crash_metas;  // *.json in the crashes folder
  std::vector<std::filesystem::path> minidumps;    // *.dmp there
  std::optional<std::string> previous_version;
  bool unclean = false;
  friend bool operator==(const PreviousRun&, const PreviousRun&) = default;
};

// The files of one data folder: "run-state.json" and the "crashes" folder.
struct RunFiles {
  std::filesystem::path data_dir;
  std::filesystem::path run_state() const { return data_dir / "run-state.json"; }
  std::filesystem::path crashes() const { return data_dir / "crashes"; }
};
// The files of paths::app_data_dir().
RunFiles run_files();

// Compact JSON, keys in the order clean, pid, started_at, version.
std::string run_state_json(const qz_core::recovery::RunState& state);

// A new run-state with clean false, this process's pid and the time now; failures are dropped.
void write_run_state(const RunFiles& files, std::string_view version);
// Reads the run-state and lists the crashes folder, then marks the old run-state clean. Never
// fails: what cannot be read counts as absent.
PreviousRun check_previous_run(const RunFiles& files);
// Sets clean true in a run-state that reads and parses; anything else is left as it is.
void mark_clean_exit(const RunFiles& files);

// The process-wide crash version: the first value set stays.
void set_crash_version(std::string_view version);
// The version set, or "unknown".
std::string crash_version();

}  // namespace app
