#pragma once

// The run-state file that tells the next start whether this run ended in order, and what a start
// learns from it and from the crashes folder about the run before.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/recovery/run_state.hpp"
#include "velto_base/error.hpp"

namespace qz_report::run_state {

using RunState = qz_core::recovery::RunState;

// "run-state.json" in the data folder.
std::filesystem::path run_state_path();

// Compact JSON in field order, no line end.
std::string to_json(const RunState& state);
// All four keys required; only white space may follow the object.
velto_base::Result<RunState> run_state_from_json(std::string_view text);

// Writes {clean false, this process, now, version} over the file (the data folder made first);
// every failure is ignored.
void write_run_state(std::string_view version);
void write_run_state_at(const std::filesystem::path& path, std::string_view version);

// Rewrites a readable run-state file with clean true; a missing or unreadable file, or a failed
// write, is ignored.
void mark_clean_exit();
void mark_clean_exit_at(const std::filesystem::path& path);

// What a start learned about the run before it.
struct PreviousRun {
  std::vector<std::filesystem::path> crash_metas;  // "*.json" of the crashes folder, listing order
  std::vector<std::filesystem::path> minidumps;    // "*.dmp" there, listing order
  std::optional<std::string> previous_version;
  // The old run-state said clean false, or any crash file was found.
  bool unclean = false;
  friend bool operator==(const PreviousRun&, const PreviousRun&) = default;
};

// Reads the old run-state and lists the crashes folder (a failed listing gives empty lists),
// then marks the old run-state clean. Never fails.
PreviousRun check_previous_run();
PreviousRun check_previous_run_in(const std::filesystem::path& run_state_file,
                                  const std::filesystem::path& crashes_folder);

// Deletes every crash record, then every minidump, ignoring each failure.
void remove_crash_files(const PreviousRun& previous);

}  // namespace qz_report::run_state
