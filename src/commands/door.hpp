#pragma once

// The one door from the page to the core: a call's name is matched against the command table,
// its arguments are decoded in the row's order, and the body bound to the name answers it.
// Synchronous rows run on the calling (command) thread, asynchronous ones as tasks.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commands/arguments.hpp"
#include "commands/table.hpp"
#include "qz_core/settings/settings.hpp"
#include "shell/bridge/invocation.hpp"
#include "tradovate/link_settings.hpp"
#include "velto_base/error.hpp"
#include "velto_base/panic.hpp"
#include "velto_json/value.hpp"

namespace shell::runtime {
class AsyncRuntime;
}

namespace app::commands {

// One decoded argument. Optional kinds hold nullopt when the key was missing or null.
using ArgValue = std::variant<std::string, std::optional<std::string>, double, bool, std::optional<bool>,
                              std::optional<velto_json::Value>, std::vector<std::string>,
                              std::vector<qz_core::settings::SourceOrderEntry>, qz_core::store::TradeNotes,
                              qz_core::settings::AccountAlias, qz_core::settings::SourceAlias,
                              qz_core::store::ClipFilter, qz_core::settings::Settings, RetroClipRequest,
                              tradovate::TradovateSettings, qz_core::store::SortKey, qz_core::store::SortDir,
                              qz_core::settings::AccountMaskMode, qz_core::settings::Environment>;

// The decoded arguments of one call, in the row's order.
class Arguments {
 public:
  void add(std::string_view key, ArgValue value) { values_.emplace_back(key, std::move(value)); }

  // The value under `key` as T; a key or type the row does not give is a programming error.
  template <class T>
  const T& get(std::string_view key) const {
    for (const auto& [k, v] : values_)
      if (k == key) {
        if (const T* t = std::get_if<T>(&v)) return *t;
        velto_base::panic(std::string("command argument of another type: ") + std::string(key));
      }
    velto_base::panic(std::string("no such command argument: ") + std::string(key));
  }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<std::pair<std::string_view, ArgValue>> values_;
};

// The door's rejection texts.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string state_not_managed_text(std::string_view command);
// A row whose body is not part of this build yet.
std::string not_available_text(std::string_view command);

// Decodes `row`'s arguments from the payload in the row's order; the first that fails gives
// the rejection text and the rest are not looked at.
std::expected<Arguments, std::string> decode_arguments(const CommandRow& row,
                                                       const shell::bridge::Payload& payload);

// What a body gives back: a JSON text that resolves the call, a text that rejects it, or
// nothing at all (a body that restarts the process).
class Answer {
 public:
  static Answer json(std::string json_text) { return Answer(Kind::Json, std::move(json_text)); }
  static Answer null() { return json("null"); }
  static Answer failure(std::string text) { return Answer(Kind::Failure, std::move(text)); }
  static Answer none() { return Answer(Kind::None, {}); }
  // A text the core keeps under `tag`: a page that names the tag in its call is told its text is
  // still the answer instead of being sent it again.
  static Answer kept(std::shared_ptr<const std::string> json_text, std::string tag) {
    Answer a(Kind::Json, std::move(tag));
    a.kept_ = std::move(json_text);
    return a;
  }
  // A body's error: its outermost message reaches the page.
  static Answer from(const velto_base::Error& e) { return failure(e.message()); }

  enum class Kind { Json, Failure, None };
  Kind kind() const { return kind_; }
  const std::string& text() const { return kept_ ? *kept_ : text_; }
  // The kept text and its tag (text_ holds the tag then).
  const std::shared_ptr<const std::string>& kept() const { return kept_; }
  const std::string& tag() const { return text_; }

 private:
  Answer(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::shared_ptr<const std::string> kept_;
};

struct Call {
  const CommandRow& row;
  Arguments args;
};

using Body = std::function<Answer(const Call&)>;

// Made with std::make_shared: an asynchronous call's task keeps the door alive.
class Door : public std::enable_shared_from_this<Door> {
 public:
  struct Hooks {
    // Whether the shared application state is registered yet.
    std::function<bool()> state_managed;
    // Runs an asynchronous command's task (the program: on the blocking pool).
    std::function<void(std::function<void()>)> spawn;
  };
  explicit Door(Hooks hooks);

  // Binds the body of a row; a name outside the table, or bound twice, is a programming error.
  void bind(std::string_view name, Body body);
  bool bound(std::string_view name) const;

  // True when the call was answered or a task now owns it; false when the name is no command
  // (the shell then answers "Command {name} not found").
  bool invoke(shell::bridge::Invocation& call);

 private:
  void run(const CommandRow& row, shell::bridge::Invocation& call) const;

  Hooks hooks_;
  std::map<std::string_view, Body> bodies_;
};

// The dispatcher the shell calls for every page call.
shell::bridge::CommandHandler invoke_handler(std::shared_ptr<Door> door);

// The program's door hooks: asynchronous bodies run on the runtime's blocking pool. Each of them
// waits (on the journal, the disk, the network, the credential store), and none may hold a thread
// of the async runtime, which carries the Tradovate session and the background tasks.
Door::Hooks runtime_hooks(shell::runtime::AsyncRuntime& runtime, std::function<bool()> state_managed);

}  // namespace app::commands
