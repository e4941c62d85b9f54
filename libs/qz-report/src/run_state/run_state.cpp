#include "qz_report/run_state/run_state.hpp"

#include "qz_core/paths.hpp"
#include "qz_report/crash/crash.hpp"
#include "qz_report/files/files.hpp"
#include "run_state/process.hpp"
#include "velto_json/writer.hpp"

namespace qz_report::run_state {

namespace fs = std::filesystem;

fs::path run_state_path() {
  return qz_core::paths::app_data_dir() / "run-state.json";
}

std::string to_json(const RunState& s) {
  std::string out;
  velto_json::Writer w(out);
  w.begin_object()
      .key("clean")
      .boolean(s.clean)
      .key("pid")
      .unsigned_integer(s.pid)
      .key("started_at")
      .string(s.started_at)
      .key("version")
      .string(s.version)
      .end_object();
  return out;
}

velto_base::Result<RunState> run_state_from_json(std::string_view text) {
  return qz_core::recovery::run_state_from_json(text);
}

void write_run_state_at(const fs::path& path, std::string_view version) {
  (void)files::create_dirs(path.parent_path());
  RunState state{false, detail::current_pid(), crash::now_ts(), std::string(version)};
  (void)files::write_bytes(path, to_json(state));
}

void write_run_state(std::string_view version) {
  write_run_state_at(run_state_path(), version);
}

void mark_clean_exit_at(const fs::path& path) {
  auto text = files::read_text(path);
  if (!text) return;
  auto state = run_state_from_json(*text);
  if (!state) return;
  state->clean = true;
  (void)files::write_bytes(path, to_json(*state));
}

void mark_clean_exit() {
  mark_clean_exit_at(run_state_path());
}

PreviousRun check_previous_run_in(const fs::path& run_state_file, const fs::path& crashes_folder) {
  PreviousRun prev;
  if (auto text = files::read_text(run_state_file)) {
    if (auto state = run_state_from_json(*text)) {
      prev.unclean = !state->clean;
      prev.previous_version = state->version;
    }
  }
  std::error_code ec;
  fs::directory_iterator it(crashes_folder, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      // Compared exactly: "a.JSON" and "a.dmp.gz" are neither.
      const std::string ext = p.extension().string();
      if (ext == ".json")
        prev.crash_metas.push_back(p);
      else if (ext == ".dmp")
        prev.minidumps.push_back(p);
    }
  }
  if (!prev.crash_metas.empty() || !prev.minidumps.empty()) prev.unclean = true;
  mark_clean_exit_at(run_state_file);
  return prev;
}

PreviousRun check_previous_run() {
  return check_previous_run_in(run_state_path(), crash::crashes_dir());
}

void remove_crash_files(const PreviousRun& previous) {
  std::error_code ignored;
  for (const auto& p : previous.crash_metas)
    fs::remove(p, ignored);
  for (const auto& p : previous.minidumps)
    fs::remove(p, ignored);
}

}  // namespace qz_report::run_state
