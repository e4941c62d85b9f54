#include "core/core_handle.hpp"

#include <system_error>

#include "qz_core/roundtrip/engine.hpp"
#include "qz_core/settings/settings.hpp"
#include "qz_core/store/settings.hpp"
#include "qz_recorder/audio/mixdown.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace app::core {
namespace {

constexpr const char* kLogTarget = "app_lib::core";
namespace fs = std::filesystem;

// The first of the texts that is not empty once trimmed, else the data folder.
fs::path configured_root(std::string_view first, std::string_view second, const fs::path& data_root) {
  for (std::string_view text : {first, second}) {
    const auto trimmed = velto_unicode::trim(text);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  return data_root;
}

// Same path, component by component.
bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

qz_core::footage::SourceStatus footage_status(recorder::SourceStatus s) {
  switch (s) {
    case recorder::SourceStatus::Starting:
      return qz_core::footage::SourceStatus::Launching;
    case recorder::SourceStatus::Running:
      return qz_core::footage::SourceStatus::Running;
    case recorder::SourceStatus::Suspended:
      return qz_core::footage::SourceStatus::Suspended;
    case recorder::SourceStatus::Lost:
    case recorder::SourceStatus::Stopped:
      break;
  }
  return qz_core::footage::SourceStatus::Lost;
}

}  // namespace

fs::path ensure_storage_root(const fs::path& candidate, const fs::path& data_root, std::string_view label) {
  if (same_path(candidate, data_root)) return candidate;
  std::error_code ec;
  fs::create_directories(candidate, ec);
  if (!ec && !fs::is_directory(candidate, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    const auto error = velto_base::os_error(ec).context(fmt::format("create {}", candidate.string()));
    VLOG_WARN(kLogTarget,
              "storage: configured {} root {} is unusable ({:#}); falling back to default base {}", label,
              candidate.string(), error, data_root.string());
    return data_root;
  }
  VLOG_INFO(kLogTarget, "storage: using configured {} root {}", label, candidate.string());
  return candidate;
}

velto_base::Result<CoreHandle> core_handle_new(const fs::path& journal_path, const fs::path& data_root,
                                               std::string api_token) {
  auto opened = qz_core::store::open_with_recovery(journal_path);
  if (!opened) return velto_base::fail(std::move(opened.error()));
  auto store = std::make_shared<qz_core::store::Store>(std::move(*opened));

  // The stored fills replayed, then the broker snapshots not older than their newest fill.
  auto engine = std::make_shared<qz_core::api::SharedEngine>();
  engine->engine = qz_core::roundtrip::rehydrated_engine(*store);

  auto loaded = qz_core::store::load_settings(*store);
  const qz_core::settings::Settings settings =
      loaded ? std::move(*loaded) : qz_core::store::fallback_settings();

  const auto raw_root = ensure_storage_root(
      configured_root(settings.raw_footage_root, settings.storage_root, data_root), data_root, "raw footage");
  const auto clips_root = ensure_storage_root(
      configured_root(settings.final_clips_root, settings.storage_root, data_root), data_root, "final clips");

  auto shared_recorder = std::make_shared<recorder::SharedRecorder>();
  shared_recorder->recorder.config = recorder::recorder_config_new(raw_root);
  // Beside the journal and its saved sources, private to the user.
  shared_recorder->recorder.config.restore_tokens =
      std::make_shared<capture_layer::RestoreTokens>(data_root / "screencast-grants.json");

  // Clip jobs bake two sound tracks into one through the recorder's mixdown.
  qz_recorder::audio::mixdown::register_mixdown();

  return CoreHandle{
      .engine = std::move(engine),
      .store = std::move(store),
      .recorder = std::move(shared_recorder),
      .clip_timing = std::make_shared<qz_core::clip::SharedClipTiming>(
          qz_core::clip::ClipTiming::from_settings(settings)),
      .clips_dir = clips_root / "clips",
      .sessions_dir = raw_root / "sessions",
      .data_root = data_root,
      .api_token = std::move(api_token),
      .policy_tx = qz_core::retention::PolicySender(qz_core::settings::retention_policy(settings)),
      .inflight = std::make_shared<qz_core::recovery::InflightCounter>(),
  };
}

qz_core::api::RecoveryInputs recovery_inputs(const CoreHandle& handle) {
  qz_core::api::RecoveryInputs inputs;
  inputs.clips_root = handle.clips_dir;
  inputs.sessions_root = handle.sessions_dir;
  inputs.store = handle.store;
  inputs.inflight = handle.inflight;
  inputs.clip_timing = handle.clip_timing;
  return inputs;
}

qz_core::retention::RecorderSessions recorder_sessions(const CoreHandle& handle) {
  std::lock_guard lock(handle.recorder->mutex);
  std::map<std::string, qz_core::footage::SourceStatus> statuses;
  for (const auto& [id, status] : handle.recorder->recorder.statuses)
    statuses.emplace(id, footage_status(status));
  return qz_core::retention::recorder_sessions(statuses, handle.recorder->recorder.config.session_id);
}

}  // namespace app::core
