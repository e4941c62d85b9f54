#pragma once

// A door as the shell's bridge reaches it, with a reply that records its one answer and a task
// queue run after each call.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/door.hpp"

namespace door_support {

namespace bridge = shell::bridge;
using app::commands::Door;

struct Outcome {
  std::optional<std::string> resolved;
  std::optional<std::string> rejected;
  std::optional<std::string> tag;   // a kept answer's tag
  std::optional<std::string> same;  // the tag of the text the call named, still the answer
};

class RecordingSink : public bridge::ReplySink {
 public:
  explicit RecordingSink(std::shared_ptr<Outcome> out) : out_(std::move(out)) {}
  void resolve(std::string json_text) override { out_->resolved = std::move(json_text); }
  void reject(std::string text) override { out_->rejected = std::move(text); }
  void resolve_tagged(std::shared_ptr<const std::string> json_text, std::string tag) override {
    out_->resolved = *json_text;
    out_->tag = std::move(tag);
  }
  void resolve_same(std::string tag) override { out_->same = std::move(tag); }

 private:
  std::shared_ptr<Outcome> out_;
};

struct Harness {
  bool state_managed = true;
  std::vector<std::function<void()>> tasks;
  std::shared_ptr<Door> door = std::make_shared<Door>(Door::Hooks{
      .state_managed = [this] { return state_managed; },
      .spawn = [this](std::function<void()> task) { tasks.push_back(std::move(task)); },
  });

  // Calls `command` and runs the tasks it spawned; nullopt outcome fields: no answer.
  std::shared_ptr<Outcome> call(std::string command, bridge::Payload payload, bool* handled = nullptr,
                                std::optional<std::string> known = std::nullopt) {
    auto out = std::make_shared<Outcome>();
    bridge::Invocation inv{.command = std::move(command),
                           .payload = std::move(payload),
                           .window_label = "main",
                           .origin = "velto://app",
                           .known = std::move(known),
                           .reply = bridge::Reply(std::make_shared<RecordingSink>(out))};
    const bool h = door->invoke(inv);
    if (handled) *handled = h;
    for (auto& t : std::exchange(tasks, {}))
      t();
    return out;
  }
  std::shared_ptr<Outcome> call(std::string command, std::string json) {
    return call(std::move(command), bridge::Payload(bridge::JsonPayload{std::move(json)}));
  }
  // The answer text, "error: {text}" for a refusal, or "(no answer)".
  std::string answer(std::string command, std::string json = "{}") {
    const auto out = call(std::move(command), std::move(json));
    if (out->rejected) return "error: " + *out->rejected;
    return out->resolved.value_or("(no answer)");
  }
};

}  // namespace door_support
