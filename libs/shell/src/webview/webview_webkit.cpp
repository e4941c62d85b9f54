#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "shell/app/main_thread.hpp"
#include "shell/build_settings/build_settings.hpp"
#include "velto_log/log.hpp"
#include "webview/webkit_view.hpp"

namespace shell::webview::detail {
namespace {
constexpr const char* kTarget = "shell::webview";
// A page whose process ends is loaded again, this many times within the window below; after that
// it is left down rather than loaded in a loop.
constexpr std::size_t kReloadsAfterCrash = 3;
constexpr std::chrono::seconds kCrashWindow{60};

// ---- the process-wide web context: one web process pool, the two schemes, the web data ----

struct SharedContext {
  WebKitWebContext* context = nullptr;
  std::mutex mutex;  // the page settings below; requests are answered on the main thread
  const page::AssetTable* assets = nullptr;
  page::PolicyOptions policy;
  std::string build_script;
};

struct Header {
  std::string name, value;
};

void finish(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& media_type,
            GInputStream* stream, gint64 length, const std::vector<Header>& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  if (!media_type.empty()) webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Headers given here replace the response's own, the media type included.
  if (!media_type.empty()) soup_message_headers_append(h, "Content-Type", media_type.c_str());
  for (const auto& header : headers)
    soup_message_headers_append(h, header.name.c_str(), header.value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

GInputStream* memory_stream(std::string body) {
  auto* heap = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

void finish_text(WebKitURISchemeRequest* request, int status, const char* reason, std::string text,
                 std::vector<Header> headers = {}) {
  const auto size = static_cast<gint64>(text.size());
  GInputStream* stream = memory_stream(std::move(text));
  finish(request, status, reason, "text/plain", stream, size, headers);
  g_object_unref(stream);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// velto://HOST/PATH?QUERY#FRAGMENT -> HOST and the percent-decoded PATH.
bool split_page_uri(std::string_view uri, std::string& host, std::string& path) {
  constexpr std::string_view scheme = "velto://";
  if (!uri.starts_with(scheme)) return false;
  uri.remove_prefix(scheme.size());
  const auto slash = uri.find_first_of("/?#");
  host = std::string(uri.substr(0, slash));
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  if (const auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  path.clear();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex_digit(rest[i + 1]) >= 0 && hex_digit(rest[i + 2]) >= 0) {
      path += static_cast<char>(hex_digit(rest[i + 1]) * 16 + hex_digit(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return true;
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* ctx = static_cast<SharedContext*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string host, path;
  if (!split_page_uri(uri, host, path) || host != "app") {
    finish_text(request, 404, "Not Found", "not found");
    return;
  }
  const page::AssetTable* assets = nullptr;
  page::PolicyOptions policy;
  std::string build_script;
  {
    std::lock_guard lock(ctx->mutex);
    assets = ctx->assets;
    policy = ctx->policy;
    build_script = ctx->build_script;
  }
  if (path == build_settings::kScriptPath && !build_script.empty()) {
    static constexpr page::PageAsset kScript{build_settings::kScriptPath, "text/javascript", "", 0, "", ""};
    const auto size = static_cast<gint64>(build_script.size());
    GInputStream* stream = memory_stream(std::move(build_script));
    finish(request, 200, "OK", "text/javascript", stream, size,
           {{"Content-Security-Policy", page::content_security_policy(policy, kScript)},
            {"X-Content-Type-Options", "nosniff"},
            {"Cache-Control", "no-store"}});
    g_object_unref(stream);
    return;
  }
  const page::PageAsset* asset = page::resolve(*assets, path);
  if (asset == nullptr) {
    finish_text(request, 404, "Not Found", "not found");
    return;
  }
  auto body = page::decode(*asset);
  if (!body) {
    VLOG_ERROR(kTarget, "{}", body.error().message());
    finish_text(request, 500, "Internal Server Error", body.error().message());
    return;
  }
  const auto size = static_cast<gint64>(body->size());
  GInputStream* stream = memory_stream(std::move(*body));
  finish(request, 200, "OK", std::string(asset->media_type), stream, size,
         {{"Content-Security-Policy", page::content_security_policy(policy, *asset)},
          {"X-Content-Type-Options", "nosniff"},
          {"Cache-Control", "no-store"}});
  g_object_unref(stream);
}

Status make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return velto_base::fail(fmt::format("create {}: {}", dir.string(), ec.message()));
  ::chmod(dir.c_str(), 0700);
  return {};
}

// Pages and media of every view come from the context; a new view's configuration replaces
// them (the program's views all serve one page).
void apply_page_config(SharedContext& ctx, const WebViewConfig& config) {
  std::lock_guard lock(ctx.mutex);
  ctx.assets = config.assets != nullptr ? config.assets : &page::embedded_assets();
  ctx.policy = config.policy;
  ctx.build_script = config.build_script;
}

Result<SharedContext*> shared_context(const WebViewConfig& config) {
  static SharedContext* shared = nullptr;
  if (shared != nullptr) {
    apply_page_config(*shared, config);
    return shared;
  }
  WebKitWebsiteDataManager* data = nullptr;
  if (config.data_dir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    VELTO_TRY(make_private_dir(config.data_dir));
    VELTO_TRY(make_private_dir(config.data_dir / "cache"));
    data =
        webkit_website_data_manager_new("base-data-directory", config.data_dir.c_str(),
                                        "base-cache-directory", (config.data_dir / "cache").c_str(), nullptr);
  }
  auto* ctx = new SharedContext;
  ctx->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  apply_page_config(*ctx, config);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "velto");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velto");
  webkit_web_context_register_uri_scheme(ctx->context, "velto", on_page_request, ctx, nullptr);
  shared = ctx;
  return shared;
}

// Runs before the page's own scripts: a rejected call hands the page the core's text itself,
// not an Error wrapping it.
// WebKit hands a posted message to the program as plain values: a typed array arrives as an
// object of its indices and an ArrayBuffer as {}. So binary arguments travel as base64 text
// under "argsBase64" instead, and the program turns them back into bytes.
constexpr const char* kBridgeScript = R"js((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.velto;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const binary = (message) => {
    const a = message !== null && typeof message === 'object' ? message.args : undefined;
    if (!(a instanceof ArrayBuffer) && !ArrayBuffer.isView(a)) return message;
    const bytes = a instanceof ArrayBuffer ? new Uint8Array(a) : new Uint8Array(a.buffer, a.byteOffset, a.byteLength);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return {cmd: message.cmd, argsBase64: btoa(text)};
  };
  Object.defineProperty(handler, 'postMessage', {
    value: (message) => post(binary(message)).catch((e) => { throw e instanceof Error ? e.message : e; }),
    writable: false,
    configurable: false,
  });
})();)js";

bool is_page_uri(std::string_view uri) {
  return uri.starts_with(std::string(kPageOrigin) + "/") || uri == kPageOrigin;
}

// ---- answers to the page ----

class ScriptReplySink final : public bridge::ReplySink {
 public:
  ScriptReplySink(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ScriptReplySink() override {
    auto release = [reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (app::on_main_thread()) {
      release();
    } else {
      app::post_to_main(release);
    }
  }
  void resolve(std::string json_text) override {
    app::post_to_main([reply = webkit_script_message_reply_ref(reply_),
                       context = JSC_CONTEXT(g_object_ref(context_)), text = std::move(json_text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  // Tagged answers go as an object {result, tag} or {same}; plain ones as the text alone.
  void resolve_tagged(std::shared_ptr<const std::string> json_text, std::string tag) override {
    reply_object("result", std::move(json_text), std::move(tag));
  }
  void resolve_same(std::string tag) override { reply_object("same", nullptr, std::move(tag)); }
  void reject(std::string text) override {
    app::post_to_main([reply = webkit_script_message_reply_ref(reply_),
                       context = JSC_CONTEXT(g_object_ref(context_)), text = std::move(text)] {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  void reply_object(const char* key, std::shared_ptr<const std::string> text, std::string tag) {
    app::post_to_main([reply = webkit_script_message_reply_ref(reply_),
                       context = JSC_CONTEXT(g_object_ref(context_)), key, text = std::move(text),
                       tag = std::move(tag)] {
      JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
      JSCValue* tag_value = jsc_value_new_string(context, tag.c_str());
      if (text) {
        JSCValue* value = jsc_value_new_string(context, text->c_str());
        jsc_value_object_set_property(object, key, value);
        jsc_value_object_set_property(object, "tag", tag_value);
        g_object_unref(value);
      } else {
        jsc_value_object_set_property(object, key, tag_value);
      }
      webkit_script_message_reply_return_value(reply, object);
      g_object_unref(tag_value);
      g_object_unref(object);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

std::string take_string(char* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

std::vector<std::uint8_t> copy_bytes(const void* data, gsize size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(p, p + size);
}

// ---- the view ----

class WebKitViewImpl final : public WebKitView {
 public:
  WebKitViewImpl(WebViewConfig config, std::string window_label)
      : config_(std::move(config)), window_label_(std::move(window_label)) {}

  ~WebKitViewImpl() override {
    commands_.reset();  // finish queued calls first
    if (view_ != nullptr) {
      g_signal_handlers_disconnect_by_data(view_, this);
      if (content_ != nullptr) g_signal_handlers_disconnect_by_data(content_, this);
      g_object_unref(view_);
    }
  }

  Status init() {
    auto ctx = VELTO_TRY(shared_context(config_));
    content_ = webkit_user_content_manager_new();
    view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx->context, "user-content-manager",
                                    content_, nullptr));
    g_object_unref(content_);  // the view holds it
    g_object_ref_sink(view_);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
    webkit_settings_set_enable_developer_extras(settings, config_.devtools);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, config_.devtools);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    if (config_.command_bridge) {
      auto thread = bridge::CommandThread::start([this](bridge::Invocation& call) {
        return config_.command_handler && config_.command_handler(call);
      });
      if (!thread) return velto_base::fail(thread.error());
      commands_ = std::move(*thread);
      g_signal_connect(content_, "script-message-with-reply-received::velto", G_CALLBACK(on_message), this);
      webkit_user_content_manager_register_script_message_handler_with_reply(content_, "velto", nullptr);
      WebKitUserScript* script =
          webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content_, script);
      webkit_user_script_unref(script);
    }
    if (!config_.init_script.empty()) {
      WebKitUserScript* script =
          webkit_user_script_new(config_.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content_, script);
      webkit_user_script_unref(script);
    }
    if (config_.transparent) {
      const GdkRGBA clear{0.0, 0.0, 0.0, 0.0};
      webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &clear);
    }
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    const std::string start =
        std::string(kPageOrigin) + (config_.start_path.starts_with('/') ? "" : "/") + config_.start_path;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), start.c_str());
    return {};
  }

  GtkWidget* widget() override { return view_; }

  Status emit(std::string_view event, std::string_view payload_json) override {
    VELTO_TRY(bridge::check_event_name(event));
    app::post_to_main([this, script = bridge::event_script(event, payload_json)] {
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(), -1, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
    return {};
  }

  Status load_path(std::string_view path) override {
    const std::string uri = std::string(kPageOrigin) + (path.starts_with('/') ? "" : "/") + std::string(path);
    app::call_on_main([&] { webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), uri.c_str()); });
    return {};
  }

  Result<std::string> uri() override {
    return app::call_on_main([&]() -> std::string {
      const char* u = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
      return u != nullptr ? u : "";
    });
  }

  void evaluate(std::string script, std::function<void(Result<std::string>)> done) override {
    app::post_to_main([this, script = std::move(script), done = std::move(done)]() mutable {
      auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
      // As a function body, so a promise is awaited before its value comes back.
      const std::string body = "return await (" + script + ");";
      webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view_), body.c_str(), -1, nullptr,
                                                     nullptr, nullptr, nullptr, on_evaluated, cb);
    });
  }

  void snapshot(std::function<void(Result<icon::Image>)> done) override {
    app::post_to_main([this, done = std::move(done)]() mutable {
      auto* cb = new std::function<void(Result<icon::Image>)>(std::move(done));
      webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(view_), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                   WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, cb);
    });
  }

  void set_load_handler(std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(mutex_);
    load_handler_ = std::move(handler);
  }

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self_ptr) {
    auto* self = static_cast<WebKitViewImpl*>(self_ptr);
    bridge::Reply answer(std::make_shared<ScriptReplySink>(reply, jsc_value_get_context(message)));
    const char* current = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(self->view_));
    if (current == nullptr || !is_page_uri(current)) {
      answer.reject("command calls are accepted only from the Velto page");
      return TRUE;
    }
    if (!jsc_value_is_object(message)) {
      answer.reject("a command call must be an object {cmd, args}");
      return TRUE;
    }
    JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
    const bool cmd_ok = jsc_value_is_string(cmd);
    std::string name = cmd_ok ? take_string(jsc_value_to_string(cmd)) : "";
    g_object_unref(cmd);
    if (!cmd_ok) {
      answer.reject("a command call must name its command in cmd");
      return TRUE;
    }
    bridge::Invocation call;
    call.command = std::move(name);
    call.window_label = self->window_label_;
    call.origin = std::string(kPageOrigin);
    call.local_origin = true;  // checked above: the view shows a velto://app page
    // The tag of the answer the page holds for this call, if it holds one.
    JSCValue* known = jsc_value_object_get_property(message, "known");
    if (jsc_value_is_string(known)) call.known = take_string(jsc_value_to_string(known));
    g_object_unref(known);
    JSCValue* encoded = jsc_value_object_get_property(message, "argsBase64");
    const bool binary = jsc_value_is_string(encoded);
    std::string base64 = binary ? take_string(jsc_value_to_string(encoded)) : "";
    g_object_unref(encoded);
    JSCValue* args = jsc_value_object_get_property(message, "args");
    if (binary) {
      gsize size = 0;
      guchar* data = g_base64_decode(base64.c_str(), &size);
      call.payload = bridge::BytesPayload{copy_bytes(data, size)};
      g_free(data);
    } else if (jsc_value_is_undefined(args)) {
      call.payload = bridge::JsonPayload{"{}"};
    } else if (jsc_value_is_array_buffer(args)) {
      gsize size = 0;
      const void* data = jsc_value_array_buffer_get_data(args, &size);
      call.payload = bridge::BytesPayload{copy_bytes(data, size)};
    } else if (jsc_value_is_typed_array(args)) {
      gsize length = 0;
      const void* data = jsc_value_typed_array_get_data(args, &length);
      call.payload = bridge::BytesPayload{copy_bytes(data, jsc_value_typed_array_get_size(args))};
    } else {
      char* json = jsc_value_to_json(args, 0);
      JSCContext* js = jsc_value_get_context(message);
      if (json == nullptr || jsc_context_get_exception(js) != nullptr) {
        jsc_context_clear_exception(js);
        g_free(json);
        g_object_unref(args);
        answer.reject(fmt::format("the arguments of command {} are not JSON", call.command));
        return TRUE;
      }
      call.payload = bridge::JsonPayload{take_string(json)};
    }
    g_object_unref(args);
    call.reply = std::move(answer);
    self->commands_->submit(std::move(call));
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self_ptr) {
    auto* self = static_cast<WebKitViewImpl*>(self_ptr);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    self->follow_out(
        uri,
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
        action);
    return TRUE;
  }

  // window.open asks for a window here without a policy decision: no window of the page's own
  // is made, and the address is treated as a link opened in a new window.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self_ptr) {
    auto* self = static_cast<WebKitViewImpl*>(self_ptr);
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    self->follow_out(uri != nullptr ? uri : "", true, action);
    return nullptr;
  }

  // A link the user followed to another place goes to open_external (which applies the opener's
  // scope); everything else that leaves the page is refused.
  void follow_out(const std::string& uri, bool link, WebKitNavigationAction* action) {
    if (link && webkit_navigation_action_is_user_gesture(action) && !is_page_uri(uri) &&
        config_.open_external) {
      config_.open_external(uri);
    } else {
      VLOG_WARN(kTarget, "navigation to {} refused", velto_log::escape_control(uri));
    }
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* self = static_cast<WebKitViewImpl*>(self_ptr);
    const char* u = webkit_web_view_get_uri(view);
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(self->mutex_);
      handler = self->load_handler_;
    }
    if (handler) handler(u != nullptr ? u : "");
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
        !g_error_matches(error, WEBKIT_POLICY_ERROR,
                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      VLOG_WARN(kTarget, "page {} failed to load: {}", velto_log::escape_control(uri ? uri : ""),
                error->message);
    }
    return FALSE;
  }

  static void on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer self_ptr) {
    VLOG_ERROR(kTarget, "the web content process ended ({})",
               reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
               : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                    : "terminated");
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // The page keeps nothing the core does not: loading it again brings the window back, where
    // it would otherwise stay blank with recording going on behind it.
    auto* self = static_cast<WebKitViewImpl*>(self_ptr);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(self->crash_reloads_, [&](auto at) { return now - at >= kCrashWindow; });
    if (self->crash_reloads_.size() >= kReloadsAfterCrash) {
      VLOG_ERROR(kTarget, "the page's process ended {} times within {} s; the page is not loaded again",
                 self->crash_reloads_.size() + 1, kCrashWindow.count());
      return;
    }
    self->crash_reloads_.push_back(now);
    VLOG_WARN(kTarget, "loading the page again after its process ended");
    webkit_web_view_reload(view);
  }

  static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(Result<std::string>)>> done(
        static_cast<std::function<void(Result<std::string>)>*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
      std::string text = error != nullptr ? error->message : "script failed";
      if (error != nullptr) g_error_free(error);
      (*done)(velto_base::fail(text));
      return;
    }
    std::string json = jsc_value_is_undefined(value) ? "null" : take_string(jsc_value_to_json(value, 0));
    g_object_unref(value);
    (*done)(json.empty() ? std::string("null") : json);
  }

  static void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(Result<icon::Image>)>> done(
        static_cast<std::function<void(Result<icon::Image>)>*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (surface == nullptr) {
      std::string text = error != nullptr ? error->message : "snapshot failed";
      if (error != nullptr) g_error_free(error);
      (*done)(velto_base::fail(text));
      return;
    }
    cairo_surface_flush(surface);
    icon::Image img;
    img.width = static_cast<std::uint32_t>(cairo_image_surface_get_width(surface));
    img.height = static_cast<std::uint32_t>(cairo_image_surface_get_height(surface));
    img.rgba.resize(static_cast<std::size_t>(img.width) * img.height * 4);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data_ptr = cairo_image_surface_get_data(surface);
    for (std::uint32_t y = 0; y < img.height; ++y) {
      const auto* row =
          reinterpret_cast<const std::uint32_t*>(data_ptr + static_cast<std::size_t>(y) * stride);
      for (std::uint32_t x = 0; x < img.width; ++x) {
        const std::uint32_t p = row[x];  // premultiplied ARGB
        const std::uint32_t a = p >> 24;
        auto un = [a](std::uint32_t c) {
          return static_cast<std::uint8_t>(a == 0 ? 0 : std::min(255u, c * 255 / a));
        };
        std::uint8_t* out = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
        out[0] = un((p >> 16) & 0xff);
        out[1] = un((p >> 8) & 0xff);
        out[2] = un(p & 0xff);
        out[3] = static_cast<std::uint8_t>(a);
      }
    }
    cairo_surface_destroy(surface);
    (*done)(std::move(img));
  }

  WebViewConfig config_;
  std::string window_label_;
  GtkWidget* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::unique_ptr<bridge::CommandThread> commands_;
  std::mutex mutex_;
  std::function<void(const std::string&)> load_handler_;
  std::vector<std::chrono::steady_clock::time_point> crash_reloads_;  // main thread only
};
}  // namespace

Result<std::unique_ptr<WebKitView>> WebKitView::create(WebViewConfig config, std::string window_label) {
  auto view = std::make_unique<WebKitViewImpl>(std::move(config), std::move(window_label));
  VELTO_TRY(view->init());
  return std::unique_ptr<WebKitView>(std::move(view));
}

}  // namespace shell::webview::detail
