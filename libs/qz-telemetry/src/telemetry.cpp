#include "qz_telemetry/telemetry.hpp"

#include "qz_core/paths.hpp"
#include "qz_report/files/files.hpp"
#include "qz_report/install_id/install_id.hpp"
#include "velto_base/uuid.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_telemetry {

namespace fs = std::filesystem;
namespace files = qz_report::files;
using velto_json::Member;
using velto_json::Value;

namespace {

constexpr std::string_view kLog = "qz_telemetry";

}  // namespace

Places default_places() {
  return Places{[] { return qz_core::paths::app_data_dir() / "telemetry"; },
                [] { return qz_report::install_id::install_id(); }};
}

Telemetry::Telemetry(spool::Spool& spool, Places places) : spool_(spool), places_(std::move(places)) {}

void Telemetry::init(std::string version, std::string commit, bool consent) {
  {
    std::lock_guard lock(init_mu_);
    if (owned_) return;
    owned_ = std::make_unique<const State>(State{velto_base::uuid_v4(), version, std::move(commit)});
    consent_.store(consent);
    state_.store(owned_.get());
  }

  const fs::path dir = places_.telemetry_dir();
  const fs::path version_file = dir / "last-version";
  std::optional<std::string> previous;
  if (auto text = files::read_text(version_file)) previous = std::string(velto_unicode::trim(*text));
  (void)files::create_dirs(dir);
  (void)files::write_bytes(version_file, version);

  if (previous && !previous->empty() && *previous != version) {
    track("update_installed",
          Value::object({Member{"from_version", Value(*previous)}, Member{"to_version", Value(version)}}));
  }
  track("app_session_started", Value::object());
}

void Telemetry::track(std::string_view name, const Value& props) {
  if (!initialized()) return;
  std::lock_guard consent(consent_mu_);
  if (consent_.load()) append_event(name, props);
}

void Telemetry::set_consent(bool enabled) {
  if (!initialized()) return;
  if (enabled) {
    if (consent_.exchange(true)) return;
    track("telemetry_consent_changed", Value::object({Member{"enabled", Value(true)}}));
    return;
  }
  std::lock_guard consent(consent_mu_);
  if (!consent_.exchange(false)) return;
  spool_.clear();
  append_event("telemetry_consent_changed", Value::object({Member{"enabled", Value(false)}}));
}

void Telemetry::set_user(std::optional<std::string> user_id) {
  if (!initialized()) return;
  std::lock_guard lock(user_mu_);
  user_id_ = std::move(user_id);
}

void Telemetry::append_event(std::string_view name, const Value& props) {
  const State* state = state_.load();
  if (state == nullptr) return;
  Event event;
  event.props = event_props(props);
  event.event = std::string(name);
  event.install_id = places_.install_id();
  {
    std::lock_guard lock(user_mu_);
    event.user_id = user_id_;
    event.session_id = state->session_id;
    event.app_version = state->app_version;
    event.app_commit = state->app_commit;
    event.os = std::string(kOs);
    event.client_ts = client_ts();
  }
  if (auto appended = spool_.append(event); !appended)
    VLOG_DEBUG(kLog, "telemetry: append failed (dropped): {}", appended.error().chain());
}

std::string Telemetry::session_id() const {
  const State* state = state_.load();
  return state != nullptr ? state->session_id : std::string();
}

Telemetry& process_telemetry() {
  static Telemetry* telemetry = new Telemetry(spool::process_spool());  // tasks may outlive main
  return *telemetry;
}

void init(std::string version, std::string commit, bool consent) {
  process_telemetry().init(std::move(version), std::move(commit), consent);
}
void track(std::string_view name, const Value& props) {
  process_telemetry().track(name, props);
}
void set_consent(bool enabled) {
  process_telemetry().set_consent(enabled);
}
void set_user(std::optional<std::string> user_id) {
  process_telemetry().set_user(std::move(user_id));
}
void append_event(std::string_view name, const Value& props) {
  process_telemetry().append_event(name, props);
}

}  // namespace qz_telemetry
