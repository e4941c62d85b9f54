#include "qz_telemetry/event.hpp"

#include "velto_json/record.hpp"
#include "velto_json/text_reader.hpp"
#include "velto_json/writer.hpp"
#include "velto_time/time.hpp"

namespace qz_telemetry {

namespace vj = velto_json;

namespace {

vj::Value sorted_deep(const vj::Value& v) {
  if (v.is_object()) {
    vj::Value::Object members;
    members.reserve(v.members().size());
    for (const auto& m : v.members())
      members.push_back(vj::Member{m.key, sorted_deep(m.value)});
    return vj::Value::sorted_object(std::move(members));
  }
  if (v.is_array()) {
    vj::Value::Array elements;
    elements.reserve(v.elements().size());
    for (const auto& e : v.elements())
      elements.push_back(sorted_deep(e));
    return vj::Value::array(std::move(elements));
  }
  return v;
}

struct AsAnyValue {
  template <class D>
  auto operator()(D& d) const {
    return d.read_value();
  }
};

Event make_event() {
  return Event{};
}

}  // namespace

vj::Value event_props(const vj::Value& props) {
  if (!props.is_object()) return vj::Value::object();
  return sorted_deep(props);
}

std::string to_json(const Event& e) {
  std::string out;
  vj::Writer w(out);
  w.begin_object()
      .key("event")
      .string(e.event)
      .key("props")
      .value(e.props)
      .key("install_id")
      .string(e.install_id)
      .key("user_id")
      .string_or_null(e.user_id)
      .key("session_id")
      .string(e.session_id)
      .key("app_version")
      .string(e.app_version)
      .key("app_commit")
      .string(e.app_commit)
      .key("os")
      .string(e.os)
      .key("client_ts")
      .string(e.client_ts)
      .end_object();
  return out;
}

velto_base::Result<Event> event_from_json(std::string_view text) {
  using R = Event;
  using vj::Absent;
  using vj::field;
  vj::TextReader r(text);
  auto v = r.fix(vj::read_record<R>(r, "struct Event", make_event,
                                    field("event", &R::event, vj::as_string, Absent::Required),
                                    field("props", &R::props, AsAnyValue{}, Absent::Required),
                                    field("install_id", &R::install_id, vj::as_string, Absent::Required),
                                    field("user_id", &R::user_id, vj::optional(vj::as_string)),
                                    field("session_id", &R::session_id, vj::as_string, Absent::Required),
                                    field("app_version", &R::app_version, vj::as_string, Absent::Required),
                                    field("app_commit", &R::app_commit, vj::as_string, Absent::Required),
                                    field("os", &R::os, vj::as_string, Absent::Required),
                                    field("client_ts", &R::client_ts, vj::as_string, Absent::Required)));
  if (!v) return velto_base::fail(v.error().to_error());
  if (auto end = r.end(); !end) return velto_base::fail(end.error().to_error());
  return std::move(*v);
}

std::string client_ts() {
  return velto_time::format_utc(velto_time::Instant::now(), "%Y-%m-%dT%H:%M:%S%.3fZ");
}

}  // namespace qz_telemetry
