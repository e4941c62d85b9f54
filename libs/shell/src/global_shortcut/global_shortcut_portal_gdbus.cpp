// Global shortcuts on a Wayland desktop through the desktop portal's GlobalShortcuts interface,
// where the desktop offers it; elsewhere the X key grabs, which on Wayland see keys only while an
// XWayland window has focus. The portal binds a whole set of shortcuts per session, so every
// change binds the current set in a new session. Its Activated signal arrives on the service's own
// thread, which runs the session's main context.

#include <gio/gio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "global_shortcut/log_target.hpp"
#include "shell/global_shortcut/global_shortcut.hpp"
#include "velto_log/log.hpp"

namespace shell::global_shortcut {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";

std::mutex note_mutex;
std::optional<std::string> scope_note;

void set_scope_note(std::optional<std::string> note) {
  std::lock_guard lock(note_mutex);
  scope_note = std::move(note);
}

std::uint32_t portal_version(GDBusConnection* bus) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", kInterface, "version"), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return 0;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  const std::uint32_t v =
      g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : 0;
  g_variant_unref(inner);
  g_variant_unref(reply);
  return v;
}

class PortalShortcuts final : public GlobalShortcuts {
 public:
  explicit PortalShortcuts(GDBusConnection* bus) : bus_(bus), context_(g_main_context_new()) {
    std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;
    for (auto& ch : sender)
      if (ch == '.') ch = '_';
    sender_ = std::move(sender);
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~PortalShortcuts() override {
    (void)unregister_all();
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_object_unref(bus_);
  }

  Status register_shortcut(std::string_view accelerator,
                           std::function<void(const ShortcutEvent&)> handler) override {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return std::unexpected(parsed.error());
    std::lock_guard lock(mutex_);
    const std::string id = parsed->canonical();
    if (shortcuts_.contains(id))
      return velto_base::fail(fmt::format("{} is registered already", accelerator));
    shortcuts_[id] = Entry{std::string(accelerator), portal_trigger(*parsed), std::move(handler)};
    if (auto bound = rebind(); !bound) {
      shortcuts_.erase(id);
      (void)rebind();
      return bound;
    }
    return {};
  }

  Status unregister(std::string_view accelerator) override {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return std::unexpected(parsed.error());
    std::lock_guard lock(mutex_);
    if (shortcuts_.erase(parsed->canonical()) == 0) return {};
    return rebind();
  }

  Status unregister_all() override {
    std::lock_guard lock(mutex_);
    shortcuts_.clear();
    return rebind();
  }

  bool is_registered(std::string_view accelerator) override {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return false;
    std::lock_guard lock(mutex_);
    return shortcuts_.contains(parsed->canonical());
  }

 private:
  struct Entry {
    std::string text;
    std::string trigger;
    std::function<void(const ShortcutEvent&)> handler;
  };

  // The current set in a fresh session (none when the set is empty). Called with the lock held.
  Status rebind() {
    close_session();
    if (shortcuts_.empty()) return {};
    const std::string token = fmt::format("velto_keys{}_{}", ::getpid(), ++counter_);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
    auto created = ask("CreateSession", g_variant_new("(a{sv})", &options));
    if (!created) return std::unexpected(created.error());
    const char* handle = nullptr;
    if (!g_variant_lookup(*created, "session_handle", "&s", &handle)) {
      g_variant_unref(*created);
      return velto_base::fail("the shortcuts portal gave no session");
    }
    session_ = handle;
    g_variant_unref(*created);
    g_main_context_push_thread_default(context_);
    activated_ = g_dbus_connection_signal_subscribe(
        bus_, kPortal, kInterface, "Activated", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           gpointer self) { static_cast<PortalShortcuts*>(self)->on_activated(params); },
        this, nullptr);
    g_main_context_pop_thread_default(context_);

    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& [id, entry] : shortcuts_) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string("Drop a marker"));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(entry.trigger.c_str()));
      g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&props));
    }
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    auto bound = ask("BindShortcuts", g_variant_new("(o@a(sa{sv})sa{sv})", session_.c_str(),
                                                    g_variant_builder_end(&list), "", &options));
    if (!bound) return std::unexpected(bound.error());
    g_variant_unref(*bound);
    return {};
  }

  void close_session() {
    if (activated_ != 0) g_dbus_connection_signal_unsubscribe(bus_, activated_);
    activated_ = 0;
    if (session_.empty()) return;
    GVariant* r = g_dbus_connection_call_sync(bus_, kPortal, session_.c_str(),
                                              "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
    session_.clear();
  }

  void on_activated(GVariant* params) {
    const char* session = nullptr;
    const char* id = nullptr;
    g_variant_get(params, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
    std::function<void(const ShortcutEvent&)> handler;
    std::string text;
    {
      std::lock_guard lock(mutex_);
      if (session_ != session) return;
      const auto it = shortcuts_.find(id);
      if (it == shortcuts_.end()) return;
      handler = it->second.handler;
      text = it->second.text;
    }
    if (handler) handler(ShortcutEvent{std::move(text)});
  }

  // One request, answered through its Request object's Response signal.
  Result<GVariant*> ask(const char* method, GVariant* args) {
    struct Pending {
      std::mutex mutex;
      std::condition_variable cv;
      bool answered = false;
      std::uint32_t code = 0;
      GVariant* results = nullptr;
    } pending;
    // The token is the last option of every request here: put it in place of the empty one.
    const std::string token = fmt::format("velto_keyreq{}_{}", ::getpid(), ++counter_);
    GVariant* with_token = add_handle_token(args, token);
    const std::string path = fmt::format("{}/request/{}/{}", kPortalPath, sender_, token);
    g_main_context_push_thread_default(context_);
    const guint sub = g_dbus_connection_signal_subscribe(
        bus_, kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           gpointer data) {
          auto* p = static_cast<Pending*>(data);
          std::lock_guard lock(p->mutex);
          g_variant_get(params, "(u@a{sv})", &p->code, &p->results);
          p->answered = true;
          p->cv.notify_all();
        },
        &pending, nullptr);
    g_main_context_pop_thread_default(context_);
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, kInterface, method, with_token,
                                    G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr, &error);
    if (reply == nullptr) {
      g_dbus_connection_signal_unsubscribe(bus_, sub);
      std::string text = fmt::format("{}: {}", method, error->message);
      g_error_free(error);
      return velto_base::fail(std::move(text));
    }
    g_variant_unref(reply);
    std::unique_lock lock(pending.mutex);
    pending.cv.wait_for(lock, std::chrono::seconds(60), [&] { return pending.answered; });
    const bool answered = pending.answered;
    lock.unlock();
    g_dbus_connection_signal_unsubscribe(bus_, sub);
    if (!answered) return velto_base::fail(fmt::format("{} had no answer in time", method));
    if (pending.code != 0) {
      if (pending.results != nullptr) g_variant_unref(pending.results);
      return velto_base::fail(
          fmt::format("the desktop declined the shortcut ({} answered {})", method, pending.code));
    }
    return pending.results;
  }

  // `args` with ("handle_token", token) added to its last member, the options.
  static GVariant* add_handle_token(GVariant* args, const std::string& token) {
    g_variant_ref_sink(args);
    const gsize n = g_variant_n_children(args);
    GVariantBuilder tuple;
    g_variant_builder_init(&tuple, G_VARIANT_TYPE_TUPLE);
    for (gsize i = 0; i + 1 < n; ++i)
      g_variant_builder_add_value(&tuple, g_variant_get_child_value(args, i));
    GVariant* old = g_variant_get_child_value(args, n - 1);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GVariantIter it;
    g_variant_iter_init(&it, old);
    while (GVariant* entry = g_variant_iter_next_value(&it)) {
      g_variant_builder_add_value(&options, entry);
      g_variant_unref(entry);
    }
    g_variant_unref(old);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add_value(&tuple, g_variant_builder_end(&options));
    g_variant_unref(args);
    return g_variant_builder_end(&tuple);
  }

  GDBusConnection* bus_;
  GMainContext* context_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::string sender_;
  std::mutex mutex_;
  std::map<std::string, Entry> shortcuts_;
  std::string session_;
  guint activated_ = 0;
  std::atomic<unsigned> counter_{0};
};

}  // namespace

std::string portal_trigger(const Accelerator& accelerator) {
  std::string out;
  if (accelerator.modifiers & Control) out += "CTRL+";
  if (accelerator.modifiers & Alt) out += "ALT+";
  if (accelerator.modifiers & Shift) out += "SHIFT+";
  if (accelerator.modifiers & Super) out += "LOGO+";
  static const std::map<std::string, std::string, std::less<>> named{
      {"Space", "space"},
      {"Tab", "Tab"},
      {"Enter", "Return"},
      {"Escape", "Escape"},
      {"Backspace", "BackSpace"},
      {"Delete", "Delete"},
      {"Insert", "Insert"},
      {"Home", "Home"},
      {"End", "End"},
      {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"},
      {"Up", "Up"},
      {"Down", "Down"},
      {"Left", "Left"},
      {"Right", "Right"},
      {"PrintScreen", "Print"},
      {"Minus", "minus"},
      {"Equal", "equal"},
      {"Comma", "comma"},
      {"Period", "period"},
      {"Slash", "slash"},
      {"Backslash", "backslash"},
      {"Semicolon", "semicolon"},
      {"Quote", "apostrophe"},
      {"Backquote", "grave"},
  };
  const auto& key = accelerator.key;
  if (const auto it = named.find(key); it != named.end()) return out + it->second;
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return out + static_cast<char>(key[0] - 'A' + 'a');
  return out + key;
}

std::optional<std::string> hotkey_scope_note() {
  std::lock_guard lock(note_mutex);
  return scope_note;
}

Result<std::unique_ptr<GlobalShortcuts>> open_desktop_global_shortcuts(bool wayland_session) {
  if (wayland_session) {
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      if (portal_version(bus) >= 1) {
        VLOG_INFO(kTarget, "global shortcut: through the desktop portal");
        set_scope_note(std::nullopt);
        return std::unique_ptr<GlobalShortcuts>(std::make_unique<PortalShortcuts>(bus));
      }
      g_object_unref(bus);
    }
    VLOG_INFO(kTarget,
              "global shortcut: the desktop offers no shortcuts portal; X key grabs (XWayland windows only)");
    set_scope_note(std::string(kFocusOnlyNote));
  }
  return open_global_shortcuts();
}

}  // namespace shell::global_shortcut
