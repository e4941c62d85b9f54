#include <openssl/crypto.h>

#include <algorithm>

#include "api/answers.hpp"
#include "api/pipeline.hpp"
#include "qz_core/store/settings.hpp"
#include "velto_base/ascii.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"

namespace qz_core::api {

namespace http = boost::beast::http;
namespace vj = velto_json;
using detail::kTarget;
using velto_log::escape_control;
using velto_log::field;

namespace {

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7E) || b == '\t';
  });
}

std::optional<std::string_view> header(const Headers& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

vj::Value sorted(const vj::Value& v) {
  if (v.is_object()) {
    vj::Value::Object members;
    members.reserve(v.members().size());
    for (const auto& m : v.members())
      members.push_back(vj::Member{m.key, sorted(m.value)});
    return vj::Value::sorted_object(std::move(members));
  }
  if (v.is_array()) {
    vj::Value::Array elements;
    elements.reserve(v.elements().size());
    for (const auto& e : v.elements())
      elements.push_back(sorted(e));
    return vj::Value::array(std::move(elements));
  }
  return v;
}

unsigned rejection_status(BodyRejection::Cause cause) {
  switch (cause) {
    case BodyRejection::Cause::NotJson:
      return 415;
    case BodyRejection::Cause::TooLarge:
      return 413;
    case BodyRejection::Cause::Data:
      return 422;
    case BodyRejection::Cause::Unreadable:
    case BodyRejection::Cause::Syntax:
      break;
  }
  return 400;
}

}  // namespace

// ---- Process-wide identification state ----

bool IdentityLog::insert_identity(std::string_view identity) {
  std::lock_guard lock(seen_mu_);
  // Looked up first: a known identity (every request after a sender's first) allocates nothing.
  return !seen_.contains(identity) && seen_.emplace(identity).second;
}

std::vector<std::string> IdentityLog::identities() const {
  std::lock_guard lock(seen_mu_);
  return {seen_.begin(), seen_.end()};
}

bool IdentityLog::first_clamp_warning(std::string_view label) {
  std::lock_guard lock(warned_mu_);
  return warned_.emplace(label).second;
}

IdentityLog& process_identity_log() {
  static IdentityLog log;
  return log;
}

std::vector<std::string> identities_seen() {
  return process_identity_log().identities();
}

// ---- Bodies ----

BodyRejection not_json_rejection() {
  return {BodyRejection::Cause::NotJson, "Expected request with `Content-Type: application/json`"};
}
BodyRejection too_large_rejection() {
  return {BodyRejection::Cause::TooLarge, "Failed to buffer the request body: length limit exceeded"};
}
BodyRejection unreadable_rejection(std::string_view cause) {
  return {BodyRejection::Cause::Unreadable, "Failed to buffer the request body: " + std::string(cause)};
}
BodyRejection decode_rejection(const BodyError& error) {
  if (error.kind == BodyError::Kind::Syntax)
    return {BodyRejection::Cause::Syntax, "Failed to parse the request body as JSON: " + error.reason};
  return {BodyRejection::Cause::Data,
          "Failed to deserialize the JSON body into the target type: " + error.reason};
}

bool is_json_content_type(std::string_view value) {
  std::string_view essence = velto_base::trim_space(value.substr(0, value.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  };
  std::string type = lower(velto_base::trim_space(essence.substr(0, slash)));
  std::string subtype = lower(velto_base::trim_space(essence.substr(slash + 1)));
  if (type != "application" || subtype.empty()) return false;
  return subtype == "json" || subtype.ends_with("+json");
}

// ---- Bearer check ----

bool bearer_ok(const Headers& headers, std::string_view token) {
  auto value = header(headers, "authorization");
  if (!value || value->empty() || !visible_ascii(*value)) return false;
  constexpr std::string_view scheme = "Bearer ";
  if (value->size() != scheme.size() + token.size() || !value->starts_with(scheme)) return false;
  // CRYPTO_memcmp ORs the XOR of every byte pair over the whole length.
  return CRYPTO_memcmp(value->data() + scheme.size(), token.data(), token.size()) == 0;
}

// ---- Identification ----

std::string sidecar_label(const Headers& headers) {
  auto id = detail::identity_header(headers);
  return id ? std::string(*id) : std::string("unknown");
}

void identify_sidecar(const ApiState& state, const Headers& headers, bool ingest) {
  auto id = detail::identity_header(headers);
  if (!id) {
    if (state.identity_log->first_missing_identity())
      VLOG_WARN(kTarget,
                "sidecar did not identify itself (no X-Velto-Sidecar "
                "or X-Brindlex-Sidecar header); it may be "
                "outdated");
    return;
  }
  std::string identity(*id);
  if (state.identity_log->insert_identity(identity))
    VLOG_FIELDS(velto_log::Level::Info, kTarget, VLOG_FIELD_LIST(field("sidecar", escape_control(identity))),
                "sidecar identified itself");

  auto slash = identity.find('/');
  if (slash == std::string::npos) return;
  std::string platform(velto_base::trim_space(std::string_view(identity).substr(0, slash)));
  std::string version(velto_base::trim_space(std::string_view(identity).substr(slash + 1)));
  if (platform.empty() || version.empty()) return;

  if (!state.recorded_versions->contains(platform, version)) {
    if (auto r = store::record_sidecar_seen(*state.store, platform, version); !r)
      VLOG_FIELDS(velto_log::Level::Warn, kTarget,
                  VLOG_FIELD_LIST(field("error", escape_control(r.error().chain())),
                                  field("sidecar", escape_control(identity))),
                  "could not persist the sidecar identity");
    else
      state.recorded_versions->note(platform, version);
  }

  std::optional<std::string> filter;
  if (auto f = detail::usable_header(headers, "x-velto-account-filter")) filter = std::string(*f);

  bool due = state.registries->note_liveness(platform, version, filter, ingest);
  if (due) {
    if (auto r = store::touch_sidecar_seen(*state.store, platform, !ingest); !r)
      VLOG_FIELDS(velto_log::Level::Warn, kTarget,
                  VLOG_FIELD_LIST(field("error", escape_control(r.error().chain())),
                                  field("platform", escape_control(platform))),
                  "could not persist last_seen");
  }
}

// ---- Answers ----

Answer json_response(unsigned status, const vj::Value& value) {
  return Answer{status, vj::to_string(sorted(value)), {}};
}

Answer reject_body(std::string_view code, const BodyRejection& rejection) {
  VLOG_FIELDS(velto_log::Level::Warn, kTarget,
              VLOG_FIELD_LIST(field("error_code", code), field("detail", escape_control(rejection.detail))),
              "rejecting unparseable request body");
  return json_response(
      rejection_status(rejection.cause),
      vj::Value::object({{"error", vj::Value(code)}, {"detail", vj::Value(rejection.detail)}}));
}

// ---- Future-fill clamp ----

namespace {

// How many whole seconds `ts` lies more than 120 s after `now`, or none when it does not.
std::optional<std::int64_t> future_skew_secs(const velto_time::Instant& ts, const velto_time::Instant& now) {
  std::int64_t d_secs = ts.secs - now.secs;
  std::int64_t d_nanos = static_cast<std::int64_t>(ts.nanos) - static_cast<std::int64_t>(now.nanos);
  if (d_nanos < 0) {
    d_nanos += 1'000'000'000;
    --d_secs;
  }
  if (d_secs < 120 || (d_secs == 120 && d_nanos == 0)) return std::nullopt;
  return d_secs;
}

}  // namespace

void clamp_future_position(const ApiState& state, PositionBody& position, const Headers& headers,
                           const velto_time::Instant& now) {
  const auto skew = future_skew_secs(position.timestamp, now);
  if (!skew) return;
  const std::string label = sidecar_label(headers);
  // One warning per sidecar, shared with the fills': the cause is the same clock or zone.
  const velto_log::Level level =
      state.identity_log->first_clamp_warning(label) ? velto_log::Level::Warn : velto_log::Level::Debug;
  VLOG_FIELDS(level, kTarget,
              VLOG_FIELD_LIST(field("instrument", position.instrument), field("sidecar", label),
                              field("original_ts", velto_time::to_rfc3339(position.timestamp)),
                              field("skew_secs", *skew)),
              "position timestamp is implausibly in the future — clamping to receipt time (F10)");
  position.timestamp = now;
}

void clamp_future_fill(const ApiState& state, Fill& fill, const Headers& headers,
                       const velto_time::Instant& now) {
  const auto skew = future_skew_secs(fill.timestamp, now);
  if (!skew) return;
  const std::int64_t d_secs = *skew;

  std::string label = sidecar_label(headers);
  std::string fill_id = escape_control(fill.fill_id);
  std::string sidecar = escape_control(label);
  std::string original = velto_time::to_rfc3339(fill.timestamp);
  if (state.identity_log->first_clamp_warning(label)) {
    VLOG_FIELDS(velto_log::Level::Warn, kTarget,
                VLOG_FIELD_LIST(field("fill_id", fill_id), field("sidecar", sidecar),
                                field("original_ts", original), field("skew_secs", d_secs)),
                "fill timestamp is implausibly in the future — clamping to "
                "receipt time so the clip window stays "
                "on the footage; a skew near the machine's UTC offset means "
                "the sidecar is converting the trade "
                "time through the wrong zone (F10). Further clamps from this "
                "sidecar are logged at debug.");
  } else {
    VLOG_FIELDS(velto_log::Level::Debug, kTarget,
                VLOG_FIELD_LIST(field("fill_id", fill_id), field("sidecar", sidecar),
                                field("original_ts", original), field("skew_secs", d_secs)),
                "clamping future-stamped fill to receipt time (F10)");
  }
  fill.timestamp = now;
}

// ---- Routes and the request log ----

RouteMatch match_route(std::string_view path, std::string_view method) {
  if (path == "/v1/health") {
    bool ok = method == "GET" || method == "HEAD" || method == "POST";
    return {Route::Health, ok, "GET,HEAD,POST"};
  }
  std::optional<Route> route;
  if (path == "/v1/fills") route = Route::Fills;
  if (path == "/v1/tag") route = Route::Tag;
  if (path == "/v1/position") route = Route::Position;
  if (!route) return {};
  return {route, method == "POST", "POST"};
}

void log_request(std::string_view method, std::string_view path, unsigned status, std::uint64_t elapsed_ms) {
  velto_log::Level level = status >= 500 && status <= 599   ? velto_log::Level::Error
                           : status >= 400 && status <= 499 ? velto_log::Level::Warn
                           : path == "/v1/health"           ? velto_log::Level::Debug
                                                            : velto_log::Level::Info;
  VLOG_FIELDS(level, kTarget,
              VLOG_FIELD_LIST(field("method", escape_control(method)), field("path", escape_control(path)),
                              field("status", status), field("elapsed_ms", elapsed_ms)),
              "request");
}

}  // namespace qz_core::api
