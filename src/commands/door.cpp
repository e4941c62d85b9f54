#include "commands/door.hpp"

#include <fmt/format.h>

#include "shell/runtime/runtime.hpp"
#include "velto_json/record.hpp"
#include "velto_log/log.hpp"

namespace app::commands {

namespace vj = velto_json;
namespace settings = qz_core::settings;

namespace {

// The payload's argument object, parsed once per call. A payload that is no object (an array,
// a text, JSON that does not parse) holds no keys.
struct ArgumentSource {
  bool bytes = false;
  std::optional<vj::Value> object;

  const vj::Value* find(std::string_view key) const {
    if (!object) return nullptr;
    for (const vj::Member& m : object->members())
      if (m.key == key) return &m.value;
    return nullptr;
  }
};

ArgumentSource read_payload(const shell::bridge::Payload& payload) {
  ArgumentSource source;
  if (std::holds_alternative<shell::bridge::BytesPayload>(payload)) {
    source.bytes = true;
    return source;
  }
  const std::string& text = std::get<shell::bridge::JsonPayload>(payload).text;
  if (text.empty()) return source;
  auto value = vj::parse_value(text);
  if (value && value->is_object()) source.object = std::move(*value);
  return source;
}

template <class T, class R>
vj::ReadResult<ArgValue> as_arg(vj::ReadResult<T> r) {
  if (!r) return vj::fail(std::move(r.error()));
  return ArgValue(std::in_place_type<T>, std::move(*r));
}

template <class T>
vj::ReadResult<ArgValue> settings_record(vj::ValueReader& r) {
  auto v = settings::read_json<T>(r);
  if (!v) return vj::fail(std::move(v.error()));
  return ArgValue(std::in_place_type<T>, std::move(*v));
}

template <class T>
vj::ReadResult<ArgValue> wrap(vj::ReadResult<T> v) {
  if (!v) return vj::fail(std::move(v.error()));
  return ArgValue(std::in_place_type<T>, std::move(*v));
}

// A value present under its key (optional kinds: a null one is handled by the caller).
vj::ReadResult<ArgValue> read_value(ArgKind kind, const vj::Value& value) {
  vj::ValueReader r(value);
  switch (kind) {
    case ArgKind::Text:
      return wrap(r.read_string());
    case ArgKind::OptionalText: {
      auto s = r.read_string();
      if (!s) return vj::fail(std::move(s.error()));
      return ArgValue(std::optional<std::string>(std::move(*s)));
    }
    case ArgKind::Real:
      return wrap(r.read_f64());
    case ArgKind::Bool:
      return wrap(r.read_bool());
    case ArgKind::OptionalBool: {
      auto b = r.read_bool();
      if (!b) return vj::fail(std::move(b.error()));
      return ArgValue(std::optional<bool>(*b));
    }
    case ArgKind::OptionalJson:
      return ArgValue(std::optional<vj::Value>(value));
    case ArgKind::Texts:
      return wrap(vj::list_of(vj::as_string)(r));
    case ArgKind::SourceOrderEntries:
      return settings_record<std::vector<settings::SourceOrderEntry>>(r);
    case ArgKind::TradeNotes:
      return wrap(read_trade_notes(r));
    case ArgKind::AccountAlias:
      return settings_record<settings::AccountAlias>(r);
    case ArgKind::SourceAlias:
      return settings_record<settings::SourceAlias>(r);
    case ArgKind::ClipFilter:
      return wrap(read_clip_filter(r));
    case ArgKind::Settings:
      return settings_record<settings::Settings>(r);
    case ArgKind::RetroClipRequest:
      return wrap(read_retro_clip_request(r));
    case ArgKind::TradovateSettings:
      return wrap(tradovate::read_tradovate_settings(r));
    case ArgKind::SortKey:
      return wrap(read_sort_key(r));
    case ArgKind::SortDir:
      return wrap(read_sort_dir(r));
    case ArgKind::AccountMaskMode:
      return settings_record<settings::AccountMaskMode>(r);
    case ArgKind::Environment:
      return settings_record<settings::Environment>(r);
  }
  return vj::fail(vj::custom("unknown argument kind"));
}

ArgValue absent(ArgKind kind) {
  switch (kind) {
    case ArgKind::OptionalBool:
      return std::optional<bool>();
    case ArgKind::OptionalJson:
      return std::optional<vj::Value>();
    default:
      return std::optional<std::string>();
  }
}

// Answered by the door itself: no state, no arguments, no body.
std::optional<std::string_view> fixed_answer(std::string_view name) {
  if (name == "request_screen_permission") return "true";
  if (name == "open_screen_recording_settings") return "false";
  return std::nullopt;
}

bool takes_state(Context c) {
  return c == Context::State || c == Context::AppState;
}

}  // namespace

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{1}` for command `{0}`: command {0} missing required key {1}", command,
                     key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format(
      "invalid args `{1}` for command `{0}`: command {0} expected a value for key {1} but the IPC call used "
      "a "
      "bytes payload",
      command, key);
}

std::string state_not_managed_text(std::string_view command) {
  return fmt::format(
      "state not managed for field `state` on command `{}`. You must call `.manage()` before using this "
      "command",
      command);
}

std::string not_available_text(std::string_view command) {
  return fmt::format("{} is not available yet", command);
}

std::expected<Arguments, std::string> decode_arguments(const CommandRow& row,
                                                       const shell::bridge::Payload& payload) {
  Arguments args;
  if (row.args.empty()) return args;
  const ArgumentSource source = read_payload(payload);
  for (const ArgSpec& spec : row.args) {
    if (source.bytes) return std::unexpected(bytes_payload_text(row.name, spec.key));
    const vj::Value* value = source.find(spec.key);
    if (arg_kind_optional(spec.kind) && (value == nullptr || value->is_null())) {
      args.add(spec.key, absent(spec.kind));
      continue;
    }
    if (value == nullptr) return std::unexpected(missing_key_text(row.name, spec.key));
    auto decoded = read_value(spec.kind, *value);
    if (!decoded) return std::unexpected(vj::invalid_args_text(spec.key, row.name, decoded.error()));
    args.add(spec.key, std::move(*decoded));
  }
  return args;
}

Door::Door(Hooks hooks) : hooks_(std::move(hooks)) {}

void Door::bind(std::string_view name, Body body) {
  const CommandRow* row = find_command(name);
  if (row == nullptr) velto_base::panic(fmt::format("bind: {} is no command", name));
  if (!bodies_.emplace(row->name, std::move(body)).second)
    velto_base::panic(fmt::format("bind: {} is bound twice", name));
}

bool Door::bound(std::string_view name) const {
  return bodies_.contains(name);
}

bool Door::invoke(shell::bridge::Invocation& call) {
  const CommandRow* row = find_command(call.command);
  if (row == nullptr) return false;
  if (const auto fixed = fixed_answer(row->name)) {
    call.reply.resolve(std::string(*fixed));
    return true;
  }
  if (row->runs == Runs::Sync) {
    run(*row, call);
    return true;
  }
  // The task owns the call from here, and the door lives as long as a task of it.
  auto owned = std::make_shared<shell::bridge::Invocation>(std::move(call));
  hooks_.spawn([self = shared_from_this(), row, owned] {
    try {
      self->run(*row, *owned);
    } catch (const velto_base::PanicUnwind&) {
      // The hooks already ran; the call still gets its one answer.
      owned->reply.reject(fmt::format("command {} panicked", row->name));
    } catch (const std::exception& e) {
      velto_base::run_panic_hooks(velto_base::PanicInfo{e.what(), {__FILE__, __LINE__, 0}, "commands"});
      owned->reply.reject(fmt::format("command {} panicked", row->name));
    }
  });
  return true;
}

void Door::run(const CommandRow& row, shell::bridge::Invocation& call) const {
  if (takes_state(row.context) && !(hooks_.state_managed && hooks_.state_managed())) {
    call.reply.reject(state_not_managed_text(row.name));
    return;
  }
  auto args = decode_arguments(row, call.payload);
  if (!args) {
    call.reply.reject(std::move(args.error()));
    return;
  }
  const auto body = bodies_.find(row.name);
  if (body == bodies_.end()) {
    call.reply.reject(not_available_text(row.name));
    return;
  }
  Answer answer = body->second(Call{row, std::move(*args)});
  switch (answer.kind()) {
    case Answer::Kind::Json:
      // Only a call that asks for tags (naming the text it holds, or "") gets a tagged reply.
      if (!answer.kept() || !call.known)
        call.reply.resolve(answer.text());
      else if (call.known == answer.tag())
        call.reply.resolve_same(answer.tag());
      else
        call.reply.resolve_tagged(answer.kept(), answer.tag());
      break;
    case Answer::Kind::Failure:
      call.reply.reject(answer.text());
      break;
    case Answer::Kind::None:
      break;  // released unanswered: the process restarts
  }
}

shell::bridge::CommandHandler invoke_handler(std::shared_ptr<Door> door) {
  return [door = std::move(door)](shell::bridge::Invocation& call) { return door->invoke(call); };
}

Door::Hooks runtime_hooks(shell::runtime::AsyncRuntime& runtime, std::function<bool()> state_managed) {
  return Door::Hooks{
      .state_managed = std::move(state_managed),
      .spawn = [&runtime](std::function<void()> task) { runtime.spawn_blocking(std::move(task)); },
  };
}

}  // namespace app::commands
