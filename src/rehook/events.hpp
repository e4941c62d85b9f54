#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "velto_base/error.hpp"
#include "velto_json/value.hpp"

// The events recording control sends to the page, and their payloads (compact JSON objects, keys in
// the order written here).
namespace app::rehook {

// Emits a named event to every window; the same shape as the local API's event sink.
using EventSink = std::function<velto_base::Status(std::string_view event, const velto_json::Value& payload)>;

inline constexpr std::string_view kWarning = "recording://warning";
inline constexpr std::string_view kWarningCleared = "recording://warning-cleared";
inline constexpr std::string_view kSourceDown = "recording://source-down";
inline constexpr std::string_view kSourceRestored = "recording://source-restored";
inline constexpr std::string_view kSourceRemoved = "recording://source-removed";
inline constexpr std::string_view kStopped = "recording://stopped";
inline constexpr std::string_view kResumed = "recording://resumed";

struct WarningPayload {
  std::string kind;
  std::string detail;
};
struct WarningClearedPayload {
  std::string kind;
};
struct SourceEventPayload {
  std::string source_id;
  std::string label;
};
struct ResumedSource {
  std::string id;
  std::string label;
  std::string kind;  // "window" or "monitor"
  friend bool operator==(const ResumedSource&, const ResumedSource&) = default;
};
struct AutoResumeResult {
  std::vector<ResumedSource> resumed;
  std::vector<std::string> skipped;  // always written, [] when empty
  friend bool operator==(const AutoResumeResult&, const AutoResumeResult&) = default;
};

velto_json::Value to_json(const WarningPayload& p);
velto_json::Value to_json(const WarningClearedPayload& p);
velto_json::Value to_json(const SourceEventPayload& p);
velto_json::Value to_json(const ResumedSource& p);
velto_json::Value to_json(const AutoResumeResult& p);

// Emits "recording://warning" {kind, detail}; a failure to emit is ignored.
void emit_warning(const EventSink& events, std::string_view kind, std::string_view detail);

// Emits the named source event {source_id, label}; a failure to emit is ignored.
void emit_source_event(const EventSink& events, std::string_view event, std::string_view source_id,
                       std::string_view label);

// Warnings that stay open for the rest of the run (trade capture that could not start). They are
// raised once, often before any page listens, so a page asks for them when it starts.
class HeldWarnings {
 public:
  // A later warning of a kind replaces its detail in place.
  void hold(WarningPayload warning);
  std::vector<WarningPayload> list() const;

 private:
  mutable std::mutex mutex_;
  std::vector<WarningPayload> held_;
};

// A sink that passes every event on to `inner` and holds each "recording://warning" it sends.
EventSink holding_warnings(EventSink inner, std::shared_ptr<HeldWarnings> held);

}  // namespace app::rehook
