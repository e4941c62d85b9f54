// Test-only: builds the recording core over a data folder with the real platform (X11 capture,
// PulseAudio, x264) and takes one JSON command per line on stdin. Every answer, event and status
// goes to stdout as one JSON line; logs go to stderr.
//
//   velto-recording-harness <data folder>
//
//   {"cmd":"settings","args":{...}}       changes settings fields and saves them
//   {"cmd":"start","args":{"sources":[...]}}  starts a recording; answers the ids started
//   {"cmd":"status"}                      the recorder, the live sources and the watch lists
//   {"cmd":"stop_all"}                    stops the recording
//   {"cmd":"suspend"} / {"cmd":"relaunch"}  what sleep and wake do
//   {"cmd":"watch"}                       starts the capture status thread and the recording
//                                         watchdog, as the program runs them (before "start")
//   {"cmd":"invoke","name":...,"args":{...}} or "bytes":[...]  a page call through the door

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/door.hpp"
#include "commands/journal.hpp"
#include "commands/recording.hpp"
#include "commands/start_sources.hpp"
#include "core/core_handle.hpp"
#include "pipeline/pipeline_status.hpp"
#include "qz_core/store/settings.hpp"
#include "recorder/recorder.hpp"
#include "rehook/watch_lists.hpp"
#include "shell/bridge/invocation.hpp"
#include "velto_json/value.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"
#include "velto_log/sinks.hpp"
#include "watchdog/watchdog.hpp"

namespace {

namespace fs = std::filesystem;
using velto_json::Value;

std::mutex g_out_mutex;

void write_line(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void answer_json(const std::string& json_text) {
  write_line(R"({"answer":)" + json_text + "}");
}

void answer_error(const std::string& text) {
  write_line(R"({"error":)" + velto_json::to_string(Value(text)) + "}");
}

// A door call's answer goes out as an answer line, whichever thread gives it.
class LineSink final : public shell::bridge::ReplySink {
 public:
  void resolve(std::string json_text) override { answer_json(json_text); }
  void reject(std::string text) override { answer_error(text); }
};

// The door's asynchronous tasks, joined before the harness ends.
class Tasks {
 public:
  void spawn(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(task));
  }
  void join_all() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads)
      t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

std::string text_array(const std::vector<std::string>& texts) {
  Value::Array a;
  for (const auto& t : texts)
    a.emplace_back(t);
  return velto_json::to_string(Value::array(std::move(a)));
}

velto_base::Status change_settings(qz_core::store::Store& store, const Value& args) {
  auto loaded = qz_core::store::load_settings(store);
  auto settings = loaded ? std::move(*loaded) : qz_core::store::fallback_settings();
  if (!args.is_object()) return velto_base::fail("settings need an object");
  for (const auto& [key, value] : args.members()) {
    const bool is_bool = value.kind() == Value::Kind::Bool;
    if (key == "record_desktop_audio" && is_bool) {
      settings.record_desktop_audio = value.as_bool();
    } else if (key == "record_microphone" && is_bool) {
      settings.record_microphone = value.as_bool();
    } else if (key == "microphone_device_id" && value.is_string()) {
      settings.microphone_device_id = value.as_string();
    } else {
      return velto_base::fail("unknown or mistyped setting: " + key);
    }
  }
  return qz_core::store::save_settings(store, settings);
}

std::string status_json(const app::commands::RecordingContext& ctx) {
  Value::Object statuses;
  std::string session_id;
  {
    std::lock_guard lock(ctx.core.recorder->mutex);
    for (const auto& [id, status] : ctx.core.recorder->recorder.statuses)
      statuses.push_back({id, Value(app::recorder::status_name(status))});
    session_id = ctx.core.recorder->recorder.config.session_id;
  }
  Value::Array live;
  for (const auto& s : ctx.live->sources())
    live.push_back(Value::object({{"source_id", s.source_id}, {"index_path", s.index_path.string()}}));
  Value::Array monitors;
  for (const auto& m : app::rehook::monitor_watch(ctx.watch))
    monitors.push_back(Value::object({{"source_id", m.source_id},
                                      {"name", m.name},
                                      {"device_path", m.device_path ? Value(*m.device_path) : Value()},
                                      {"index", Value(m.index)}}));
  Value::Array windows;
  for (const auto& w : app::rehook::window_targets(ctx.watch))
    windows.push_back(Value::object(
        {{"source_id", w.source_id}, {"label", w.label}, {"hwnd", Value(w.hwnd)}}));
  return velto_json::to_string(Value::object({{"sessions_dir", ctx.core.sessions_dir.string()},
                                              {"session_id", session_id},
                                              {"statuses", Value::object(std::move(statuses))},
                                              {"live", Value::array(std::move(live))},
                                              {"monitors", Value::array(std::move(monitors))},
                                              {"windows", Value::array(std::move(windows))}}));
}

void invoke(app::commands::Door& door, const Value& line) {
  shell::bridge::Invocation call;
  const Value* name = line.find("name");
  call.command = name && name->is_string() ? name->as_string() : "";
  if (const Value* bytes = line.find("bytes"); bytes && bytes->is_array()) {
    shell::bridge::BytesPayload payload;
    for (const auto& b : bytes->elements())
      if (b.kind() == Value::Kind::Unsigned) payload.bytes.push_back(static_cast<std::uint8_t>(b.as_unsigned()));
    call.payload = std::move(payload);
  } else {
    const Value* args = line.find("args");
    call.payload = shell::bridge::JsonPayload{args ? velto_json::to_string(*args) : "{}"};
  }
  call.window_label = "main";
  call.origin = "velto://app";
  call.local_origin = true;
  call.reply = shell::bridge::Reply(std::make_shared<LineSink>());
  const std::string command = call.command;
  if (!door.invoke(call)) answer_error(shell::bridge::not_found_text(command));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velto-recording-harness <data folder>\n");
    return 2;
  }
  velto_log::install(velto_log::Filter::parse("info"), {std::make_shared<velto_log::StderrSink>()});
  const fs::path data = argv[1];
  std::error_code ec;
  fs::create_directories(data, ec);

  auto core = app::core::core_handle_new(data / "app.db", data, "harness-token");
  if (!core) {
    std::fprintf(stderr, "core: %s\n", core.error().chain().c_str());
    return 1;
  }

  auto tasks = std::make_shared<Tasks>();
  auto ctx = std::make_shared<app::commands::RecordingContext>();
  ctx->core = *core;
  ctx->events = [](std::string_view event, const velto_json::Value& payload) -> velto_base::Status {
    write_line(R"({"event":)" + velto_json::to_string(Value(std::string(event))) +
               R"(,"payload":)" + velto_json::to_string(payload) + "}");
    return {};
  };

  auto door = std::make_shared<app::commands::Door>(app::commands::Door::Hooks{
      .state_managed = [] { return true; },
      .spawn = [tasks](std::function<void()> task) { tasks->spawn(std::move(task)); },
  });
  app::commands::bind_recording_commands(*door, ctx, app::commands::RecordingServices{});
  auto journal = std::make_shared<app::commands::JournalContext>();
  journal->store = core->store;
  journal->data_root = core->data_root;
  journal->sessions_dir = core->sessions_dir;
  journal->clips_dir = core->clips_dir;
  app::commands::bind_journal_commands(*door, journal);

  std::shared_ptr<app::watchdog::WatchdogControl> watchdog;

  write_line(R"({"ready":true})");

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.empty()) continue;
    auto line = velto_json::parse_value(text);
    if (!line || !line->is_object()) {
      answer_error("not a JSON object");
      continue;
    }
    const Value* cmd_value = line->find("cmd");
    const std::string cmd = cmd_value && cmd_value->is_string() ? cmd_value->as_string() : "";
    const Value* args_value = line->find("args");
    const Value args = args_value ? *args_value : Value::object();

    if (cmd == "invoke") {
      invoke(*door, *line);
    } else if (cmd == "settings") {
      if (auto s = change_settings(*ctx->core.store, args); !s) {
        answer_error(s.error().message());
      } else {
        answer_json("null");
      }
    } else if (cmd == "start") {
      std::vector<std::string> ids;
      if (const Value* sources = args.find("sources"); sources && sources->is_array()) {
        for (const auto& v : sources->elements())
          if (v.is_string()) ids.push_back(v.as_string());
      }
      auto started = app::commands::start_sources(*ctx, ids);
      if (started) {
        answer_json(text_array(*started));
      } else {
        answer_error(started.error().message());
      }
    } else if (cmd == "watch") {
      if (watchdog) {
        answer_error("already watching");
        continue;
      }
      auto channel = qz_recorder::pipeline::pipeline_event_channel();
      {
        std::lock_guard lock(ctx->core.recorder->mutex);
        ctx->core.recorder->recorder.config.status_sender = std::move(channel.first);
      }
      app::pipeline::LoopEnv status_env;
      status_env.ctx = *ctx;
      if (auto st = app::pipeline::spawn_pipeline_status_thread(std::move(channel.second), status_env); !st) {
        answer_error(st.error().message());
        continue;
      }
      app::watchdog::WatchdogEnv watch_env;
      watch_env.ctx = *ctx;
      watchdog = app::watchdog::spawn_watchdog(std::move(watch_env));
      answer_json("null");
    } else if (cmd == "status") {
      answer_json(status_json(*ctx));
    } else if (cmd == "stop_all") {
      app::commands::stop_recording(*ctx);
      answer_json("null");
    } else if (cmd == "suspend") {
      std::lock_guard lock(ctx->core.recorder->mutex);
      app::recorder::suspend_captures(ctx->core.recorder->recorder);
      answer_json("null");
    } else if (cmd == "relaunch") {
      const auto failures = *app::recorder::relaunch_suspended(*ctx->core.recorder, ctx->launch);
      Value::Array out;
      for (const auto& [id, error] : failures)
        out.push_back(Value::object({{"source_id", id}, {"error", error.message()}}));
      answer_json(velto_json::to_string(Value::array(std::move(out))));
    } else {
      answer_error("unknown command: " + cmd);
    }
  }

  // The end of input stops what still records, so every last segment is indexed.
  if (watchdog) watchdog->stop(std::chrono::seconds(5));
  app::commands::stop_recording(*ctx);
  tasks->join_all();
  return 0;
}
