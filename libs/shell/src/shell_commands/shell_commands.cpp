#include "shell/shell_commands/shell_commands.hpp"

#include <fmt/format.h>

#include "velto_json/value.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"

#if VELTO_TEST_KIT
#include "shell_commands/test_hooks.hpp"
#endif

namespace shell::shell_commands {
namespace {
namespace fs = std::filesystem;
using velto_json::Value;
constexpr const char* kTarget = "shell::shell_commands";

constexpr std::string_view kDialogOpen = "plugin:dialog|open";
constexpr std::string_view kDialogSave = "plugin:dialog|save";
constexpr std::string_view kOpenUrl = "plugin:opener|open_url";
constexpr std::string_view kUpdateCheck = "plugin:updater|check";

std::string invalid_args(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

// The call's arguments as an object ({} when none came).
velto_base::Result<Value> arguments(const bridge::Invocation& call) {
  const auto* json = std::get_if<bridge::JsonPayload>(&call.payload);
  if (json == nullptr) return velto_base::fail(fmt::format("command {} takes JSON arguments", call.command));
  auto v = velto_json::parse_value(json->text);
  if (!v) return velto_base::fail(fmt::format("the arguments of command {} are not JSON", call.command));
  if (v->is_null()) return Value::object();
  if (!v->is_object())
    return velto_base::fail(fmt::format("the arguments of command {} are not an object", call.command));
  return std::move(*v);
}

// A text member: absent or null gives none; another kind is an error.
velto_base::Result<std::optional<std::string>> text_member(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string())
    return velto_base::fail(fmt::format("invalid type: {}, expected a string", v->describe()));
  return std::optional<std::string>(v->as_string());
}

velto_base::Result<bool> flag_member(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  if (v == nullptr || v->is_null()) return false;
  if (v->kind() != Value::Kind::Bool)
    return velto_base::fail(fmt::format("invalid type: {}, expected a boolean", v->describe()));
  return v->as_bool();
}

velto_base::Result<std::vector<dialog::FileFilter>> filters_member(const Value& object) {
  std::vector<dialog::FileFilter> out;
  const Value* v = object.find("filters");
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array())
    return velto_base::fail(fmt::format("invalid type: {}, expected a sequence", v->describe()));
  for (const auto& f : v->elements()) {
    if (!f.is_object())
      return velto_base::fail(fmt::format("invalid type: {}, expected a filter", f.describe()));
    dialog::FileFilter filter;
    auto name = VELTO_TRY(text_member(f, "name"));
    filter.name = name.value_or("");
    if (const Value* ext = f.find("extensions"); ext != nullptr && !ext->is_null()) {
      if (!ext->is_array())
        return velto_base::fail(fmt::format("invalid type: {}, expected a sequence", ext->describe()));
      for (const auto& e : ext->elements()) {
        if (!e.is_string())
          return velto_base::fail(fmt::format("invalid type: {}, expected a string", e.describe()));
        filter.extensions.push_back(e.as_string());
      }
    }
    out.push_back(std::move(filter));
  }
  return out;
}

struct DialogCall {
  Value options;             // what the page passed
  std::string options_json;  // the same as JSON text
};

velto_base::Result<DialogCall> dialog_options(const bridge::Invocation& call) {
  auto args = VELTO_TRY(arguments(call));
  DialogCall out;
  if (const Value* o = args.find("options"); o != nullptr && !o->is_null()) {
    if (!o->is_object())
      return velto_base::fail(invalid_args(call.command, "options",
                                           fmt::format("invalid type: {}, expected a map", o->describe())));
    out.options = *o;
  } else {
    out.options = Value::object();
  }
  out.options_json = velto_json::to_string(out.options);
  return out;
}

velto_base::Result<dialog::OpenOptions> open_options(std::string_view command, const Value& o) {
  auto fail = [&](const velto_base::Error& e) {
    return velto_base::fail(invalid_args(command, "options", e.message()));
  };
  dialog::OpenOptions out;
  auto title = text_member(o, "title");
  auto directory = flag_member(o, "directory");
  auto multiple = flag_member(o, "multiple");
  auto start = text_member(o, "defaultPath");
  auto filters = filters_member(o);
  if (!title) return fail(title.error());
  if (!directory) return fail(directory.error());
  if (!multiple) return fail(multiple.error());
  if (!start) return fail(start.error());
  if (!filters) return fail(filters.error());
  out.title = *title;
  out.directory = *directory;
  out.multiple = *multiple;
  if (*start) out.default_path = fs::path(**start);
  out.filters = std::move(*filters);
  return out;
}

velto_base::Result<dialog::SaveOptions> save_options(std::string_view command, const Value& o) {
  auto fail = [&](const velto_base::Error& e) {
    return velto_base::fail(invalid_args(command, "options", e.message()));
  };
  dialog::SaveOptions out;
  auto title = text_member(o, "title");
  auto start = text_member(o, "defaultPath");
  auto filters = filters_member(o);
  if (!title) return fail(title.error());
  if (!start) return fail(start.error());
  if (!filters) return fail(filters.error());
  out.title = *title;
  if (*start) out.default_path = fs::path(**start);
  out.filters = std::move(*filters);
  return out;
}

std::string path_answer(const std::vector<std::string>& paths, bool list) {
  if (paths.empty()) return "null";
  std::string out;
  velto_json::Writer w(out);
  if (!list) {
    w.string(paths.front());
    return out;
  }
  w.begin_array();
  for (const auto& p : paths)
    w.string(p);
  w.end_array();
  return out;
}

std::vector<std::string> strings_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    out.push_back(p.string());
  return out;
}

class Router {
 public:
  Router(const acl::AccessTables& tables, std::shared_ptr<ServiceSet> services, bridge::CommandHandler core)
      : tables_(tables), services_(std::move(services)), core_(std::move(core)) {}

  bool handle(bridge::Invocation& call) {
    if (!call.command.starts_with("plugin:")) return core_ && core_(call);
    if (auto admitted = tables_.admit(call.command, {call.window_label, call.local_origin}); !admitted) {
      VLOG_WARN(kTarget, "{} (window {})", admitted.error().message(),
                velto_log::escape_control(call.window_label));
      call.reply.reject(admitted.error().message());
      return true;
    }
    if (call.command == kDialogOpen || call.command == kDialogSave) {
      dialog_body(call);
    } else if (call.command == kOpenUrl) {
      open_url_body(call);
    } else if (call.command == kUpdateCheck) {
      update_check_body(call);
    } else {
      call.reply.reject(unavailable_text(call.command));
    }
    return true;
  }

 private:
  void dialog_body(bridge::Invocation& call) {
    const bool save = call.command == kDialogSave;
    auto options = dialog_options(call);
    if (!options) return call.reply.reject(options.error().message());
    // Read whole before anything is shown, so a bad record changes nothing.
    std::optional<dialog::OpenOptions> open;
    std::optional<dialog::SaveOptions> save_opts;
    if (save) {
      auto o = save_options(call.command, options->options);
      if (!o) return call.reply.reject(o.error().message());
      save_opts = std::move(*o);
    } else {
      auto o = open_options(call.command, options->options);
      if (!o) return call.reply.reject(o.error().message());
      open = std::move(*o);
    }
    const bool list = open && open->multiple;
#if VELTO_TEST_KIT
    if (const auto file = test_hooks::dialog_answers_file()) {
      auto answer = test_hooks::next_dialog_answer(*file, options->options_json);
      if (!answer) return call.reply.reject(answer.error().message());
      return call.reply.resolve(path_answer(*answer, list));
    }
#endif
    const auto dialogs = services_->get().dialogs;
    if (!dialogs) return call.reply.reject(unavailable_text(call.command));
    // std::function wants a copyable target; the one-shot reply is shared instead.
    auto reply = std::make_shared<bridge::Reply>(std::move(call.reply));
    if (save) {
      dialogs->pick_save(std::move(*save_opts), [reply](std::optional<fs::path> chosen) {
        reply->resolve(chosen ? path_answer({chosen->string()}, false) : "null");
      });
    } else {
      dialogs->pick_open(std::move(*open), [reply, list](std::vector<fs::path> chosen) {
        reply->resolve(path_answer(strings_of(chosen), list));
      });
    }
  }

  void open_url_body(bridge::Invocation& call) {
    auto args = arguments(call);
    if (!args) return call.reply.reject(args.error().message());
    auto url = text_member(*args, "url");
    if (!url) return call.reply.reject(invalid_args(call.command, "url", url.error().message()));
    if (!*url) return call.reply.reject(invalid_args(call.command, "url", "missing required key url"));
    auto with = text_member(*args, "with");
    if (!with) return call.reply.reject(invalid_args(call.command, "with", with.error().message()));
    if (auto opened = open_url(tables_, *services_, **url, with->value_or("")); !opened)
      return call.reply.reject(opened.error().message());
    call.reply.resolve("null");
  }

  void update_check_body(bridge::Invocation& call) {
    const auto updates = services_->get().updates;
    if (!updates) return call.reply.resolve("null");
    auto reply = std::make_shared<bridge::Reply>(std::move(call.reply));
    updates->check([reply](velto_base::Result<std::optional<updater::UpdateOffer>> offer) {
      if (!offer) return reply->reject(offer.error().message());
      reply->resolve(updater::offer_json(*offer));
    });
  }

  const acl::AccessTables& tables_;
  std::shared_ptr<ServiceSet> services_;
  bridge::CommandHandler core_;
};

}  // namespace

velto_base::Status open_url(const acl::AccessTables& tables, const ServiceSet& services, std::string_view url,
                            std::string_view with) {
  const acl::ScopeLists* scope = tables.area_scope("opener");
  static const acl::ScopeLists kNone;
  auto opened = [&]() -> velto_base::Status {
    VELTO_TRY(acl::check_open_url(scope != nullptr ? *scope : kNone, url, with));
#if VELTO_TEST_KIT
    if (const auto file = test_hooks::opened_urls_file()) return test_hooks::record_opened_url(*file, url);
#endif
    const auto opener = services.get().opener;
    if (!opener) return velto_base::fail(unavailable_text(kOpenUrl));
    return opener->open_url(url);
  }();
  if (!opened) VLOG_WARN(kTarget, "{}", velto_log::escape_control(opened.error().message()));
  return opened;
}

std::function<void(const std::string&)> link_opener(const acl::AccessTables& tables,
                                                    std::shared_ptr<ServiceSet> services) {
  return [&tables, services = std::move(services)](const std::string& url) {
    (void)open_url(tables, *services, url);
  };
}

std::string unavailable_text(std::string_view command) {
  return fmt::format("{} is not available in this shell", command);
}

void ServiceSet::set_dialogs(std::shared_ptr<dialog::FileDialogs> dialogs) {
  std::lock_guard lock(mutex_);
  services_.dialogs = std::move(dialogs);
}

void ServiceSet::set_opener(std::shared_ptr<opener::Opener> opener) {
  std::lock_guard lock(mutex_);
  services_.opener = std::move(opener);
}

void ServiceSet::set_updates(std::shared_ptr<updater::UpdateCheck> updates) {
  std::lock_guard lock(mutex_);
  services_.updates = std::move(updates);
}

Services ServiceSet::get() const {
  std::lock_guard lock(mutex_);
  return services_;
}

bridge::CommandHandler route(const acl::AccessTables& tables, Services services,
                             bridge::CommandHandler core) {
  return route(tables, std::make_shared<ServiceSet>(std::move(services)), std::move(core));
}

bridge::CommandHandler route(const acl::AccessTables& tables, std::shared_ptr<ServiceSet> services,
                             bridge::CommandHandler core) {
  if (!services) services = std::make_shared<ServiceSet>();
  auto router = std::make_shared<Router>(tables, std::move(services), std::move(core));
  return [router](bridge::Invocation& call) { return router->handle(call); };
}

}  // namespace shell::shell_commands
