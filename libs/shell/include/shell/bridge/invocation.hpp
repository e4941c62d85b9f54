#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velto_base/error.hpp"
#include "velto_base/thread.hpp"

namespace shell::bridge {

using velto_base::Result;
using velto_base::Status;

// Where an answer goes: the web view's pending promise (or a test's recorder).
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void resolve(std::string json_text) = 0;
  virtual void reject(std::string text) = 0;
  // An answer the core keeps, under a tag no other text of this run has: a transport that can
  // carry tags hands the tag along, so the page can name the text it holds in its next call.
  virtual void resolve_tagged(std::shared_ptr<const std::string> json_text, std::string tag) {
    (void)tag;
    resolve(*json_text);
  }
  // The answer is the text the page named in its call (Invocation::known); only transports that
  // set `known` receive this.
  virtual void resolve_same(std::string tag) { reject("an unchanged answer has no text to name: " + tag); }
};

// The one-shot answer of a call, movable to any thread. The first resolve or reject counts;
// later ones are ignored. A call released unanswered stays unanswered (the restart command).
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;

  // The answer as JSON text, which the page parses.
  void resolve(std::string json_text);
  // The failure text, which the page receives unchanged.
  void reject(std::string text);
  void resolve_tagged(std::shared_ptr<const std::string> json_text, std::string tag);
  void resolve_same(std::string tag);
  bool answered() const { return sink_ == nullptr; }

 private:
  std::shared_ptr<ReplySink> sink_;
};

// The argument payload: the JSON text of the args value, or raw bytes when the page sent a
// byte buffer.
struct JsonPayload {
  std::string text;
};
struct BytesPayload {
  std::vector<std::uint8_t> bytes;
};
using Payload = std::variant<JsonPayload, BytesPayload>;

// One command call from a page.
struct Invocation {
  std::string command;       // compared byte for byte by the dispatcher
  Payload payload;           // {} when the page sent no arguments
  std::string window_label;  // the calling window ("main")
  std::string origin;        // the calling page's origin ("velto://app")
  // The transport found the calling page to be one of the program's own (a velto:// page, or a
  // page that a test build's bridge served).
  bool local_origin = false;
  // The tag of the answer the page holds for this same call ("" for none), when the page asks
  // for tagged answers; unset, kept answers come as plain text.
  std::optional<std::string> known = std::nullopt;
  Reply reply;
};

// The dispatcher: true when the call was answered or a task now owns it (it may move the
// invocation away); false when the name is not a command (the shell then rejects it with
// "Command {name} not found").
using CommandHandler = std::function<bool(Invocation&)>;

// Text of the rejection of an unknown command.
std::string not_found_text(std::string_view command);

// Runs calls one after another, in the order submitted, on one thread of its own ("commands"),
// never on the GTK main thread. Destruction finishes the queued calls and joins, waiting
// kEndBound at most: a call that hangs (a stop of recording stuck in a capture) is left running
// and the calls behind it are dropped, so the end of the program does not hang with it.
class CommandThread {
 public:
  static Result<std::unique_ptr<CommandThread>> start(CommandHandler handler);
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  void submit(Invocation invocation);

  static constexpr std::chrono::seconds kEndBound{3};

 private:
  // Shared with the thread, which may outlive the object.
  struct State;
  explicit CommandThread(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  velto_base::Thread thread_;
};

// Event names hold only letters, digits, '-', '/', ':' and '_'.
Status check_event_name(std::string_view name);

// The script that hands an event to a page: window.__veltoEvent(name, payloadJsonText).
std::string event_script(std::string_view name, std::string_view payload_json);

}  // namespace shell::bridge
