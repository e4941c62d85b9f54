#include "rehook/events.hpp"

namespace app::rehook {

using velto_json::Value;

Value to_json(const WarningPayload& p) {
  return Value::object({{"kind", p.kind}, {"detail", p.detail}});
}

Value to_json(const WarningClearedPayload& p) {
  return Value::object({{"kind", p.kind}});
}

Value to_json(const SourceEventPayload& p) {
  return Value::object({{"source_id", p.source_id}, {"label", p.label}});
}

Value to_json(const ResumedSource& p) {
  return Value::object({{"id", p.id}, {"label", p.label}, {"kind", p.kind}});
}

Value to_json(const AutoResumeResult& p) {
  Value::Array resumed;
  for (const auto& r : p.resumed)
    resumed.push_back(to_json(r));
  Value::Array skipped;
  for (const auto& s : p.skipped)
    skipped.emplace_back(s);
  return Value::object(
      {{"resumed", Value::array(std::move(resumed))}, {"skipped", Value::array(std::move(skipped))}});
}

void emit_warning(const EventSink& events, std::string_view kind, std::string_view detail) {
  if (!events) return;
  (void)events(kWarning, to_json(WarningPayload{std::string(kind), std::string(detail)}));
}

void emit_source_event(const EventSink& events, std::string_view event, std::string_view source_id,
                       std::string_view label) {
  if (!events) return;
  (void)events(event, to_json(SourceEventPayload{std::string(source_id), std::string(label)}));
}

}  // namespace app::rehook
