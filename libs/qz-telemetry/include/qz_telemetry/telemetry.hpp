#pragma once

// Usage telemetry: events recorded into the spool while the user's consent is on, the consent
// switch, the user id, and the start-up step that records the session start and an installed
// update.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qz_telemetry/event.hpp"
#include "qz_telemetry/spool/spool.hpp"
#include "velto_json/value.hpp"

namespace qz_telemetry {

// What every event says of the platform.
inline constexpr std::string_view kOs = "linux";

// Where telemetry keeps its files and finds the install id.
struct Places {
  // The "telemetry" folder of the data folder (worked out at every use).
  std::function<std::filesystem::path()> telemetry_dir;
  // The install id, read for every event.
  std::function<std::string()> install_id;
};
Places default_places();

// The telemetry of one process. Locks are taken in the order consent, user id, spool.
class Telemetry {
 public:
  explicit Telemetry(spool::Spool& spool, Places places = default_places());
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // Once: a new session id, "last-version" read and rewritten (whatever the consent),
  // "update_installed" when the trimmed previous version is set and differs, then
  // "app_session_started". A second call changes nothing.
  void init(std::string version, std::string commit, bool consent);
  bool initialized() const { return state_.load() != nullptr; }

  // Records an event when initialised and consent is on.
  void track(std::string_view name, const velto_json::Value& props);
  // On: records only {"enabled":true}. Off: clears the spool and leaves only {"enabled":false}.
  // The same value as now: nothing.
  void set_consent(bool enabled);
  // A text (the empty one too) is the user id of later events; none clears it.
  void set_user(std::optional<std::string> user_id);
  // Builds the event and appends it, whatever the consent; a failure is logged at debug.
  void append_event(std::string_view name, const velto_json::Value& props);

  // The session id of this run (empty before init).
  std::string session_id() const;

 private:
  struct State {
    std::string session_id;
    std::string app_version;
    std::string app_commit;
  };

  spool::Spool& spool_;
  Places places_;
  std::mutex init_mu_;
  std::unique_ptr<const State> owned_;
  std::atomic<const State*> state_{nullptr};
  std::atomic<bool> consent_{false};
  std::mutex consent_mu_;
  std::mutex user_mu_;
  std::optional<std::string> user_id_;
};

// The process's telemetry, over spool::process_spool().
Telemetry& process_telemetry();

void init(std::string version, std::string commit, bool consent);
void track(std::string_view name, const velto_json::Value& props);
void set_consent(bool enabled);
void set_user(std::optional<std::string> user_id);
void append_event(std::string_view name, const velto_json::Value& props);

}  // namespace qz_telemetry
