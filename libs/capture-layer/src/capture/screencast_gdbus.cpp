// The ScreenCast portal over GDBus. Each request answers through a Request object's Response
// signal, so the signal is subscribed before the call: its path is known from this connection's
// unique name and the handle_token sent. The signals are dispatched on a main context of the
// session's own, run by the thread that asked (the capture thread), never on the GTK main loop.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "capture/log_target.hpp"
#include "capture/screencast.hpp"
#include "velto_log/log.hpp"

namespace capture_layer::detail {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
using Clock = std::chrono::steady_clock;

struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantFree>;
struct ObjectFree {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectFree>;
struct ContextFree {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
using Context = std::unique_ptr<GMainContext, ContextFree>;

velto_base::Error failure(PortalFailure kind, std::string text) {
  return velto_base::Error(std::move(text), static_cast<int>(kind), velto_base::ErrorDomain::Kind);
}

velto_base::Error gerror(std::string_view what, GError* error) {
  std::string text = fmt::format("{}: {}", what, error != nullptr ? error->message : "failed");
  if (error != nullptr) g_error_free(error);
  return failure(PortalFailure::Unavailable, std::move(text));
}

velto_base::Result<Connection> session_bus() {
  GError* error = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (c == nullptr) return velto_base::fail(gerror("session bus", error));
  return Connection(c);
}

std::uint32_t uint_property(GDBusConnection* c, const char* name) {
  GError* error = nullptr;
  Variant reply(g_dbus_connection_call_sync(c, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
  if (!reply) {
    g_error_free(error);
    return 0;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  Variant value(inner);
  return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value.get()) : 0;
}

std::optional<std::pair<std::int32_t, std::int32_t>> pair_of(GVariant* dict, const char* key) {
  std::int32_t a = 0, b = 0;
  if (!g_variant_lookup(dict, key, "(ii)", &a, &b)) return std::nullopt;
  return std::pair{a, b};
}

// Makes `context` the thread's default while it lives, so signal subscriptions made meanwhile
// are dispatched there.
class ThreadDefault {
 public:
  explicit ThreadDefault(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ~ThreadDefault() { g_main_context_pop_thread_default(context_); }
  ThreadDefault(const ThreadDefault&) = delete;
  ThreadDefault& operator=(const ThreadDefault&) = delete;

 private:
  GMainContext* context_;
};

std::string next_token() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("velto{}_{}", ::getpid(), ++counter);
}

class GdbusScreenCast final : public ScreenCastSession {
 public:
  GdbusScreenCast(Connection bus, Context context) : bus_(std::move(bus)), context_(std::move(context)) {
    // The connection's unique name ":1.42" appears in request paths as "1_42".
    std::string sender = g_dbus_connection_get_unique_name(bus_.get()) + 1;
    for (auto& ch : sender)
      if (ch == '.') ch = '_';
    sender_ = std::move(sender);
  }

  ~GdbusScreenCast() override {
    close();
    if (closed_subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), closed_subscription_);
    if (fd_ >= 0) ::close(fd_);
    // Whatever the portal still sends for this session is dropped with the context.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
  }

  const ScreenCastStream& stream() const override { return stream_; }
  const std::optional<std::string>& restore_token() const override { return token_; }
  const std::string& handle() const override { return session_; }
  int take_pipewire_fd() override { return std::exchange(fd_, -1); }

  bool poll_closed() override {
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    return portal_closed_;
  }

  void close() override {
    if (session_.empty() || session_closed_) return;
    session_closed_ = true;
    GError* error = nullptr;
    Variant reply(g_dbus_connection_call_sync(bus_.get(), kPortal, session_.c_str(),
                                              "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error));
    if (!reply) {
      VLOG_DEBUG(kLogTarget, "capture: closing portal session {}: {}", session_, error->message);
      g_error_free(error);
    }
  }

  velto_base::Status run(const ScreenCastRequest& request, Clock::time_point deadline) {
    ThreadDefault as_default(context_.get());
    const auto offer = version();

    const std::string session_token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(session_token.c_str()));
    auto created = VELTO_TRY(ask("CreateSession", &options, {}, deadline));
    const char* handle = nullptr;
    if (!g_variant_lookup(created.get(), "session_handle", "&s", &handle))
      return velto_base::fail(failure(PortalFailure::Unavailable, "CreateSession gave no session handle"));
    session_ = handle;
    closed_subscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kPortal, "org.freedesktop.portal.Session", "Closed", session_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer self) { static_cast<GdbusScreenCast*>(self)->portal_closed_ = true; },
        this, nullptr);

    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(request.source_type));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    if (offer >= 2 && request.cursor_mode != 0)
      g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(request.cursor_mode));
    if (offer >= 4) {
      g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(2));
      if (request.restore_token)
        g_variant_builder_add(&options, "{sv}", "restore_token",
                              g_variant_new_string(request.restore_token->c_str()));
    }
    VELTO_TRY(ask("SelectSources", &options, session_, deadline));

    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    auto started = VELTO_TRY(ask("Start", &options, session_, deadline));
    GVariant* streams_raw = g_variant_lookup_value(started.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
    Variant streams(streams_raw);
    if (!streams || g_variant_n_children(streams.get()) == 0)
      return velto_base::fail(failure(PortalFailure::Refused, "the portal started no stream"));
    GVariant* props_raw = nullptr;
    g_variant_get_child(streams.get(), 0, "(u@a{sv})", &stream_.node, &props_raw);
    Variant props(props_raw);
    stream_.position = pair_of(props.get(), "position");
    stream_.size = pair_of(props.get(), "size");
    const char* token = nullptr;
    if (g_variant_lookup(started.get(), "restore_token", "&s", &token)) token_ = token;

    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariantBuilder empty;
    g_variant_builder_init(&empty, G_VARIANT_TYPE_VARDICT);
    Variant remote(g_dbus_connection_call_with_unix_fd_list_sync(
        bus_.get(), kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", session_.c_str(), &empty), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &fds, nullptr, &error));
    if (!remote) return velto_base::fail(gerror("OpenPipeWireRemote", error));
    gint32 index = -1;
    g_variant_get(remote.get(), "(h)", &index);
    fd_ = g_unix_fd_list_get(fds, index, &error);
    g_object_unref(fds);
    if (fd_ < 0) return velto_base::fail(gerror("OpenPipeWireRemote fd", error));
    return {};
  }

 private:
  std::uint32_t version() {
    if (!version_) version_ = uint_property(bus_.get(), "version");
    return *version_;
  }

  struct Pending {
    bool answered = false;
    std::uint32_t code = 0;
    Variant results;
  };

  // One request: subscribe to its Response, call, and wait for the answer until the deadline.
  velto_base::Result<Variant> ask(const char* method, GVariantBuilder* options, const std::string& session,
                                  Clock::time_point deadline) {
    const std::string token = next_token();
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    const std::string path = fmt::format("{}/request/{}/{}", kPortalPath, sender_, token);
    Pending pending;
    auto on_response = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
      auto* p = static_cast<Pending*>(data);
      GVariant* results = nullptr;
      g_variant_get(parameters, "(u@a{sv})", &p->code, &results);
      p->results.reset(results);
      p->answered = true;
    };
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus_.get(), kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &pending, nullptr);
    // The bus takes the subscription's match rule before the call below: both go out in order.

    GVariant* args = session.empty() ? g_variant_new("(a{sv})", options)
                                     : (std::string_view(method) == "Start"
                                            ? g_variant_new("(osa{sv})", session.c_str(), "", options)
                                            : g_variant_new("(oa{sv})", session.c_str(), options));
    GError* error = nullptr;
    Variant reply(g_dbus_connection_call_sync(bus_.get(), kPortal, kPortalPath, kScreenCast, method, args,
                                              G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr,
                                              &error));
    if (!reply) {
      g_dbus_connection_signal_unsubscribe(bus_.get(), subscription);
      // A token the portal does not take (not a UUID, say) is refused here, not in the answer.
      const bool invalid = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS) ||
                           (error != nullptr && std::string_view(error->message).find("InvalidArgument") !=
                                                    std::string_view::npos);
      auto e = gerror(method, error);
      if (invalid) return velto_base::fail(failure(PortalFailure::Refused, e.message()));
      return velto_base::fail(std::move(e));
    }
    // A wakeup at least every 100 ms keeps the deadline checked.
    GSource* tick = g_timeout_source_new(100);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context_.get());
    while (!pending.answered && Clock::now() < deadline)
      g_main_context_iteration(context_.get(), TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
    g_dbus_connection_signal_unsubscribe(bus_.get(), subscription);
    if (!pending.answered) {
      const char* request_path = nullptr;
      g_variant_get(reply.get(), "(&o)", &request_path);
      Variant closed(g_dbus_connection_call_sync(bus_.get(), kPortal, request_path,
                                                 "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
      return velto_base::fail(
          failure(PortalFailure::Refused, fmt::format("{} had no answer in time", method)));
    }
    if (pending.code != 0) {
      return velto_base::fail(failure(PortalFailure::Refused,
                                      fmt::format("the portal answered {} with {} ({})", method, pending.code,
                                                  pending.code == 1 ? "cancelled" : "ended")));
    }
    return std::move(pending.results);
  }

  Connection bus_;
  Context context_;
  std::string sender_;
  std::optional<std::uint32_t> version_;
  std::string session_;
  bool session_closed_ = false;
  bool portal_closed_ = false;
  guint closed_subscription_ = 0;
  ScreenCastStream stream_;
  std::optional<std::string> token_;
  int fd_ = -1;
};

}  // namespace

velto_base::Result<PortalOffer> portal_offer() {
  auto bus = VELTO_TRY(session_bus());
  PortalOffer offer;
  offer.version = uint_property(bus.get(), "version");
  if (offer.version == 0)
    return velto_base::fail(failure(PortalFailure::Unavailable, "the desktop has no ScreenCast portal"));
  offer.source_types = uint_property(bus.get(), "AvailableSourceTypes");
  offer.cursor_modes = uint_property(bus.get(), "AvailableCursorModes");
  return offer;
}

velto_base::Result<std::unique_ptr<ScreenCastSession>> start_screencast(const ScreenCastRequest& request,
                                                                        std::chrono::milliseconds bound) {
  auto bus = VELTO_TRY(session_bus());
  auto session = std::make_unique<GdbusScreenCast>(std::move(bus), Context(g_main_context_new()));
  VELTO_TRY(session->run(request, Clock::now() + bound));
  VLOG_INFO(kLogTarget, "capture: portal session {} started (PipeWire node {})", session->handle(),
            session->stream().node);
  return std::unique_ptr<ScreenCastSession>(std::move(session));
}

}  // namespace capture_layer::detail
