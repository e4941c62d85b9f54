#include "shell/bridge/invocation.hpp"

#include <fmt/format.h>

#include "velto_base/panic.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"

namespace shell::bridge {
namespace {
constexpr const char* kTarget = "shell::bridge";
}

void Reply::resolve(std::string json_text) {
  if (auto sink = std::exchange(sink_, nullptr)) sink->resolve(std::move(json_text));
}

void Reply::reject(std::string text) {
  if (auto sink = std::exchange(sink_, nullptr)) sink->reject(std::move(text));
}

void Reply::resolve_tagged(std::shared_ptr<const std::string> json_text, std::string tag) {
  if (auto sink = std::exchange(sink_, nullptr)) sink->resolve_tagged(std::move(json_text), std::move(tag));
}

void Reply::resolve_same(std::string tag) {
  if (auto sink = std::exchange(sink_, nullptr)) sink->resolve_same(std::move(tag));
}

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

struct CommandThread::State {
  CommandHandler handler;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended_changed;
  std::deque<Invocation> queue;
  std::string running;  // the command being run, empty between calls
  bool stopping = false;
  bool abandoned = false;
  bool ended = false;
};

Result<std::unique_ptr<CommandThread>> CommandThread::start(CommandHandler handler) {
  auto state = std::make_shared<State>();
  state->handler = std::move(handler);
  std::unique_ptr<CommandThread> self(new CommandThread(state));
  auto thread = velto_base::spawn_thread({.name = "commands"}, [state] { loop(state); });
  if (!thread) return velto_base::fail(std::move(thread.error()));
  self->thread_ = std::move(*thread);
  return self;
}

CommandThread::~CommandThread() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
  if (!thread_.joinable()) return;
  if (!state_->ended_changed.wait_for(lock, kEndBound, [&] { return state_->ended; })) {
    state_->abandoned = true;
    auto dropped = std::exchange(state_->queue, {});
    const std::string running = state_->running;
    lock.unlock();
    VLOG_WARN(kTarget, "commands: {} still runs {} s after the end; not waiting for it",
              velto_log::escape_control(running), kEndBound.count());
    thread_.detach();
    return;
  }
  lock.unlock();
  thread_.join();
}

void CommandThread::submit(Invocation invocation) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(invocation));
  }
  state_->wake.notify_one();
}

void CommandThread::loop(const std::shared_ptr<State>& state) {
  for (;;) {
    Invocation call;
    {
      std::unique_lock lock(state->mutex);
      state->running.clear();
      state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      if (state->queue.empty() || state->abandoned) {
        state->ended = true;
        state->ended_changed.notify_all();
        return;
      }
      call = std::move(state->queue.front());
      state->queue.pop_front();
      state->running = call.command;
    }
    bool handled = false;
    try {
      handled = state->handler && state->handler(call);
    } catch (const velto_base::PanicUnwind&) {
      // The hooks already ran; the call fails and the thread serves the next one.
      call.reply.reject(fmt::format("command {} panicked", call.command));
      continue;
    } catch (const std::exception& e) {
      velto_base::run_panic_hooks(velto_base::PanicInfo{e.what(), {__FILE__, __LINE__, 0}, "commands"});
      call.reply.reject(fmt::format("command {} panicked", call.command));
      continue;
    }
    if (!handled) {
      VLOG_DEBUG(kTarget, "unknown command {}", velto_log::escape_control(call.command));
      call.reply.reject(not_found_text(call.command));
    }
  }
}

Status check_event_name(std::string_view name) {
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok)
      return velto_base::fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  return {};
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  // Both arguments travel as JS string literals (JSON strings are JS strings), so the payload
  // reaches the page as text, exactly as the core wrote it.
  std::string out = "window.__veltoEvent && window.__veltoEvent(";
  velto_json::write_string(out, name);
  out += ", ";
  velto_json::write_string(out, payload_json);
  out += ");";
  return out;
}

}  // namespace shell::bridge
