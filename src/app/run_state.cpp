#include "app/run_state.hpp"

#include "qz_core/paths.hpp"
#include "qz_report/crash/crash.hpp"

namespace app {

RunFiles run_files() {
  return {qz_core::paths::app_data_dir()};
}

void write_run_state(const RunFiles& files, std::string_view version) {
  qz_report::run_state::write_run_state_at(files.run_state(), version);
}

PreviousRun check_previous_run(const RunFiles& files) {
  return qz_report::run_state::check_previous_run_in(files.run_state(), files.crashes());
}

void mark_clean_exit(const RunFiles& files) {
  qz_report::run_state::mark_clean_exit_at(files.run_state());
}

void set_crash_version(std::string_view version) {
  qz_report::crash::set_crash_version(std::string(version));
}

std::string crash_version() {
  return qz_report::crash::crash_version();
}

}  // namespace app
