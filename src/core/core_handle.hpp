#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "qz_core/api/service.hpp"
#include "qz_core/clip/timing.hpp"
#include "qz_core/footage/source_status.hpp"
#include "qz_core/recovery/recovery.hpp"
#include "qz_core/retention/policy_channel.hpp"
#include "qz_core/retention/retention.hpp"
#include "qz_core/store/store.hpp"
#include "recorder/recorder.hpp"
#include "velto_base/error.hpp"

// The one object through which the application reaches its journal, its round-trip engine, its
// recorder and the values the clip jobs and footage retention share. Built once at start-up.
namespace app::core {

// Copies share the objects behind the pointers and copy the paths and the token.
struct CoreHandle {
  std::shared_ptr<qz_core::api::SharedEngine> engine;
  std::shared_ptr<qz_core::store::Store> store;
  std::shared_ptr<recorder::SharedRecorder> recorder;
  std::shared_ptr<qz_core::clip::SharedClipTiming> clip_timing;
  std::filesystem::path clips_dir;     // the final-clips root joined with "clips"
  std::filesystem::path sessions_dir;  // the raw-footage root joined with "sessions"
  std::filesystem::path data_root;
  std::string api_token;
  qz_core::retention::PolicySender policy_tx{qz_core::settings::RetentionPolicy{}};  // current pruning limits
  qz_core::recovery::InflightHandle inflight;
};

// Opens the journal with corruption recovery (its failure is the only error), rebuilds the
// round-trip engine from the stored fills and position snapshots, reads the settings (defaults
// when they cannot be read), settles the two storage roots and builds the recorder. Also hands
// the recorder's sound mixdown to the clip jobs (once per process).
velto_base::Result<CoreHandle> core_handle_new(const std::filesystem::path& journal_path,
                                               const std::filesystem::path& data_root, std::string api_token);

// The candidate unchanged when it is the data folder; else the candidate once created ("storage:
// using configured {label} root {path}"), or the data folder when it cannot be (logged as a
// warning). `label` is "raw footage" or "final clips".
std::filesystem::path ensure_storage_root(const std::filesystem::path& candidate,
                                          const std::filesystem::path& data_root, std::string_view label);

// What the start-up re-cut of pending clips is given, from the handle; the clip timing is the
// handle's own, not a copy.
qz_core::api::RecoveryInputs recovery_inputs(const CoreHandle& handle);

// The recorder's sessions as footage retention reads them, under the recorder's lock.
qz_core::retention::RecorderSessions recorder_sessions(const CoreHandle& handle);

}  // namespace app::core
