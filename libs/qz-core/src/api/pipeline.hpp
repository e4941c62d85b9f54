#pragma once

// The local HTTP API's request pipeline and its four handlers: the state every handler shares,
// the bearer check, sidecar identification, JSON answers, body rejections and the future-fill
// clamp. The service that binds and serves it is qz_core/api/service.hpp.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "api/bodies.hpp"
#include "qz_core/api/jobs.hpp"
#include "qz_core/api/registry.hpp"
#include "qz_core/api/service.hpp"
#include "qz_core/roundtrip/engine.hpp"
#include "qz_core/store/markers.hpp"
#include "qz_core/store/store.hpp"
#include "qz_core/trade.hpp"
#include "velto_base/error.hpp"
#include "velto_json/value.hpp"
#include "velto_time/time.hpp"

namespace qz_core::api {

using Headers = boost::beast::http::fields;

inline constexpr std::size_t kBodyLimit = 65'536;

// The state every handler receives; built once by the service and shared by every request.
// The sidecar versions this API has written to the journal's registry. Identifying again with a
// version already recorded would change nothing there, so it skips the settings read (and the
// wait for the store lock that comes with it); the registry is written only when its entry
// changes.
class RecordedVersions {
 public:
  bool contains(std::string_view platform, std::string_view version) const {
    std::lock_guard lock(mu_);
    auto it = versions_.find(platform);
    return it != versions_.end() && it->second == version;
  }
  void note(std::string_view platform, std::string_view version) {
    std::lock_guard lock(mu_);
    versions_.insert_or_assign(std::string(platform), std::string(version));
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> versions_;
};

struct ApiState {
  std::filesystem::path clips_root;
  std::string token;
  std::shared_ptr<SharedEngine> engine;
  std::shared_ptr<store::Store> store;
  // Closed trades go to their clip jobs through this.
  std::shared_ptr<ClipJobs> clip_jobs;
  // The current UTC time (the clamp, the registries' callers); defaults to the system clock.
  std::function<velto_time::Instant()> now;
  IdentityLog* identity_log = &process_identity_log();
  SidecarRegistries* registries = &api::registries();
  // Belongs with the journal above: one per API over it.
  std::shared_ptr<RecordedVersions> recorded_versions = std::make_shared<RecordedVersions>();
  ConnectionTimeouts timeouts;
};

// One answer: the status, a JSON body (empty for 404 and 405) and, for 405, the Allow value.
struct Answer {
  unsigned status = 200;
  std::string body;
  std::string allow;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// A request body that could not be read into its record.
struct BodyRejection {
  enum class Cause {
    NotJson,     // 415: the content type is not JSON
    TooLarge,    // 413: more than 65,536 bytes
    Unreadable,  // 400: reading the body failed otherwise
    Syntax,      // 400: not well-formed JSON
    Data,        // 422: JSON that does not fit the record
  };
  Cause cause = Cause::Syntax;
  std::string detail;  // the whole detail text of the rejection answer
  friend bool operator==(const BodyRejection&, const BodyRejection&) = default;
};
template <class T>
using BodyRead = std::expected<T, BodyRejection>;

BodyRejection not_json_rejection();
BodyRejection too_large_rejection();
BodyRejection unreadable_rejection(std::string_view cause);
BodyRejection decode_rejection(const BodyError& error);

// application/json (with or without parameters) or any application/...+json type.
bool is_json_content_type(std::string_view value);

// True when the authorization header is exactly "Bearer " and the token, compared in constant time.
bool bearer_ok(const Headers& headers, std::string_view token);

// Records who sent the request; never fails it. `ingest` is true for data requests.
void identify_sidecar(const ApiState& state, const Headers& headers, bool ingest);
// The identities seen by this process, sorted.
std::vector<std::string> identities_seen();
// The usable identity header text, or "unknown".
std::string sidecar_label(const Headers& headers);

// The value written compactly with object keys in byte order, as application/json.
Answer json_response(unsigned status, const velto_json::Value& value);
// Logs and answers {"detail": ..., "error": code} with the rejection's status.
Answer reject_body(std::string_view code, const BodyRejection& rejection);
// A timestamp more than 120 s after `now` becomes `now`.
void clamp_future_fill(const ApiState& state, Fill& fill, const Headers& headers,
                       const velto_time::Instant& now);
// The same bound for a position snapshot: one stamped ahead would pass for the broker's latest at
// every start-up.
void clamp_future_position(const ApiState& state, PositionBody& position, const Headers& headers,
                           const velto_time::Instant& now);

// The handlers.
Answer health(ApiState& state, const Headers& headers);
// A posted fill, in two halves. The first does everything that needs neither the engine nor the
// journal (the token, a connection test, the body, identification, the log line, validation and
// the clamp), so that it runs beside other intakes; it gives the answer when the request ends
// there, else the fill to store. The second applies and stores admitted fills, one group at a
// time and in their order, with one transaction and one durable commit for the group; each fill
// gets its own answer, and one that fails keeps out of the journal alone.
std::variant<Answer, Fill> admit_fill(ApiState& state, const Headers& headers, BodyRead<Fill> body);
std::vector<Answer> store_fills(ApiState& state, std::span<const Fill> fills);
Answer post_position(ApiState& state, const Headers& headers, BodyRead<PositionBody> body);
Answer post_tag(ApiState& state, const Headers& headers, BodyRead<TagBody> body);

// None when an excursion may be attached against `entry`, else the reason it is dropped.
std::optional<std::string> check_excursion(double entry, double high, double low);

// The marker as its JSON answer; none when one of its texts is not UTF-8.
std::optional<velto_json::Value> marker_json(const store::Marker& marker);

// The routes.
enum class Route { Health, Fills, Tag, Position };
struct RouteMatch {
  std::optional<Route> route;  // none: 404
  bool method_allowed = false;
  std::string_view allow;  // for 405
};
// Paths match exactly (no trailing-slash redirect); HEAD is GET on the health route.
RouteMatch match_route(std::string_view path, std::string_view method);

// The request log line: level by status, debug for a health answer below 400.
void log_request(std::string_view method, std::string_view path, unsigned status, std::uint64_t elapsed_ms);

}  // namespace qz_core::api
