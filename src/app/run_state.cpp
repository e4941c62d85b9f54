#include "app/run_state.hpp"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "qz_core/paths.hpp"
#include "velto_json/writer.hpp"
#include "velto_time/time.hpp"

namespace app {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::mutex version_mutex;
std::optional<std::string> version_cell;

}  // namespace

RunFiles run_files() {
  return {qz_core::paths::app_data_dir()};
}

std::string run_state_json(const qz_core::recovery::RunState& state) {
  std::string out = "{\"clean\":";
  out += state.clean ? "true" : "false";
  out += ",\"pid\":";
  velto_json::write_u64(out, state.pid);
  out += ",\"started_at\":";
  velto_json::write_string(out, state.started_at);
  out += ",\"version\":";
  velto_json::write_string(out, state.version);
  out += '}';
  return out;
}

void write_run_state(const RunFiles& files, std::string_view version) {
  std::error_code ec;
  fs::create_directories(files.data_dir, ec);
  const qz_core::recovery::RunState state{false, static_cast<std::uint32_t>(::getpid()),
                                          velto_time::to_rfc3339(velto_time::Instant::now()),
                                          std::string(version)};
  write_text(files.run_state(), run_state_json(state));
}

PreviousRun check_previous_run(const RunFiles& files) {
  PreviousRun previous;
  if (auto text = read_text(files.run_state())) {
    if (auto state = qz_core::recovery::run_state_from_json(*text)) {
      previous.unclean = !state->clean;
      previous.previous_version = state->version;
    }
  }
  std::error_code ec;
  for (fs::directory_iterator it(files.crashes(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (extension == "json") previous.crash_metas.push_back(it->path());
    if (extension == "dmp") previous.minidumps.push_back(it->path());
  }
  if (!previous.crash_metas.empty() || !previous.minidumps.empty()) previous.unclean = true;
  mark_clean_exit(files);
  return previous;
}

void mark_clean_exit(const RunFiles& files) {
  auto text = read_text(files.run_state());
  if (!text) return;
  auto state = qz_core::recovery::run_state_from_json(*text);
  if (!state) return;
  state->clean = true;
  write_text(files.run_state(), run_state_json(*state));
}

void set_crash_version(std::string_view version) {
  std::lock_guard lock(version_mutex);
  if (!version_cell) version_cell = std::string(version);
}

std::string crash_version() {
  std::lock_guard lock(version_mutex);
  return version_cell.value_or("unknown");
}

}  // namespace app
