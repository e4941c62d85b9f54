#include "api/answers.hpp"
#include "qz_core/store/markers.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::api {

namespace vj = velto_json;
using detail::kTarget;
using velto_log::field;

std::optional<vj::Value> marker_json(const store::Marker& m) {
  for (const std::string* text : {&m.id, &m.ts, &m.created_at})
    if (!velto_unicode::is_valid_utf8(*text)) return std::nullopt;
  if (m.note && !velto_unicode::is_valid_utf8(*m.note)) return std::nullopt;
  return vj::Value::object({
      {"id", vj::Value(m.id)},
      {"ts", vj::Value(m.ts)},
      {"note", m.note ? vj::Value(*m.note) : vj::Value()},
      {"clipped", vj::Value(m.clipped)},
      {"created_at", vj::Value(m.created_at)},
  });
}

Answer post_tag(ApiState& state, const Headers& headers, BodyRead<TagBody> body) {
  if (!bearer_ok(headers, state.token)) return detail::unauthorized();
  if (!body) return reject_body("invalid_tag", body.error());

  identify_sidecar(state, headers, true);
  VLOG_FIELDS(velto_log::Level::Info, kTarget,
              VLOG_FIELD_LIST(field("timestamp", velto_time::to_rfc3339(body->timestamp)),
                              field("has_note", body->note.has_value())),
              "marker received");

  auto marker = store::insert_marker(*state.store, body->timestamp, body->note);
  if (!marker) {
    VLOG_ERROR(kTarget, "post_tag: create_marker failed: {}", marker.error().chain());
    return detail::internal_error();
  }
  if (auto json = marker_json(*marker)) return json_response(200, *json);
  return json_response(200, vj::Value::object({{"status", vj::Value("ok")}}));
}

}  // namespace qz_core::api
