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

void HeldWarnings::hold(WarningPayload warning) {
  std::lock_guard lock(mutex_);
  for (auto& w : held_) {
    if (w.kind == warning.kind) {
      w.detail = std::move(warning.detail);
      return;
    }
  }
  held_.push_back(std::move(warning));
}

std::vector<WarningPayload> HeldWarnings::list() const {
  std::lock_guard lock(mutex_);
  return held_;
}

EventSink holding_warnings(EventSink inner, std::shared_ptr<HeldWarnings> held) {
  return [inner = std::move(inner), held = std::move(held)](std::string_view event,
                                                            const Value& payload) -> velto_base::Status {
    if (event == kWarning) {
      const Value* kind = payload.find("kind");
      const Value* detail = payload.find("detail");
      if (kind != nullptr && kind->is_string())
        held->hold({kind->as_string(), detail != nullptr && detail->is_string() ? detail->as_string() : ""});
    }
    if (!inner) return {};
    return inner(event, payload);
  };
}

}  // namespace app::rehook
