#pragma once

// Reading the log events a test captured.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velto_log/log.hpp"

namespace fakes {

// The events with this message, in the order they were emitted.
inline std::vector<velto_log::Event> events_named(const velto_log::testing::Capture& cap,
                                                  std::string_view message) {
  std::vector<velto_log::Event> out;
  for (auto& e : cap.events())
    if (e.message == message) out.push_back(e);
  return out;
}

// A field's value in an event; none when the event has no such field.
inline std::optional<std::string> field(const velto_log::Event& e, std::string_view name) {
  for (const auto& f : e.fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

}  // namespace fakes
