#pragma once

// The outbox: staged reports waiting for upload, one folder per report holding "report.zip" and
// "meta.json"; and the drain that offers each to the intake.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "qz_report/collect/collect.hpp"
#include "qz_report/intake/intake.hpp"
#include "velto_base/error.hpp"

namespace qz_report::outbox {

// "outbox" in the data folder.
std::filesystem::path dir();

struct StageOptions {
  std::filesystem::path outbox_dir;  // empty: dir()
  // Moves the staged zip; when it fails the zip is copied and the staged one deleted.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code&)>
      rename;
};

// Moves a built report into "{outbox}/{id}/": the folder ("create outbox entry"), "report.zip"
// (renamed, else copied and the staged zip deleted: "move zip into outbox"), then "meta.json"
// (its error plain). Answers the report id.
velto_base::Result<std::string> stage(const collect::StagedReport& report, const StageOptions& options = {});

// Whether anything exists at the entry's path.
bool entry_exists(std::string_view id);
bool entry_exists_in(const std::filesystem::path& outbox_dir, std::string_view id);

// The report client: connecting limited to 30 s ("build diagnostics http client" when it cannot
// be made).
velto_base::Result<std::shared_ptr<const intake::Client>> http_client(const intake::Transport& transport);

struct DrainOptions {
  std::filesystem::path outbox_dir;  // empty: dir()
  intake::Transport transport = intake::build_transport();
  // The whole submit exchange, and the whole upload.
  std::chrono::milliseconds submit_limit{30'000};
  std::chrono::milliseconds upload_limit{300'000};
};

// Offers every entry folder to the intake: submit the metadata (sorted keys, with the build
// token), then PUT the zip to the answered https address (without the token); an uploaded entry
// is removed. A failing entry is kept and warned about ("outbox: entry {path} deferred: {chain}").
// One drain runs at a time in the process; a second waits for the first. Answers how many
// entries were uploaded.
std::uint64_t drain(const intake::UploadConfig& config, const DrainOptions& options = {});

}  // namespace qz_report::outbox
