// The listener on systemd-logind: PrepareForSleep and PrepareForShutdown announce sleep, wake and
// shutdown; delay inhibitor locks (a file descriptor each, released by closing it) hold them back.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "power/log_target.hpp"
#include "qz_recorder/power/power.hpp"
#include "velto_base/thread.hpp"
#include "velto_log/log.hpp"

namespace qz_recorder::power {
namespace {

constexpr const char* kName = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// A hung logind must not stall the listener for the bus's default 25 s.
constexpr int kCallTimeoutMs = 5000;

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

class InhibitorLock final : public DelayLock {
 public:
  explicit InhibitorLock(int fd) : fd_(fd) {}
  ~InhibitorLock() override { ::close(fd_); }

 private:
  int fd_;
};

class LogindManager final : public PowerManager {
 public:
  explicit LogindManager(GDBusConnection* connection) : connection_(connection) {}

  velto_base::Result<std::unique_ptr<DelayLock>> take_delay_lock(Hold what, const std::string& why) override {
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        connection_, kName, kPath, kManager, "Inhibit",
        g_variant_new("(ssss)", what == Hold::Sleep ? "sleep" : "shutdown", "Velto", why.c_str(), "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    if (!reply) return velto_base::fail("logind Inhibit: " + take_message(error));
    gint32 handle = -1;
    g_variant_get(reply, "(h)", &handle);
    g_variant_unref(reply);
    int fd = -1;
    if (fds) {
      fd = g_unix_fd_list_get(fds, handle, &error);  // a duplicate, ours to close
      g_object_unref(fds);
    }
    if (fd < 0)
      return velto_base::fail("logind Inhibit: no lock descriptor in the reply" +
                              (error ? ": " + take_message(error) : std::string()));
    return std::unique_ptr<DelayLock>(std::make_unique<InhibitorLock>(fd));
  }

 private:
  GDBusConnection* connection_;
};

class LogindListener final : public RunningListener {
 public:
  LogindListener(PowerCallbacks callbacks, ListenerOptions options)
      : callbacks_(std::move(callbacks)),
        options_(std::move(options)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {}

  ~LogindListener() override {
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  velto_base::Status start() {
    auto thread = VELTO_TRY(velto_base::spawn_thread({"power-broadcast-listener"}, [this] { body(); }));
    thread_ = std::move(thread);
    return {};
  }

  velto_base::Status ready(std::chrono::milliseconds bound) override {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [this] { return ready_.has_value(); }))
      return velto_base::fail("power listener did not start in time");
    return *ready_;
  }

  void stop() override {
    if (!thread_.joinable()) return;
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

 private:
  void set_ready(velto_base::Status status) {
    std::lock_guard lock(mutex_);
    ready_ = std::move(status);
    changed_.notify_all();
  }

  velto_base::Result<GDBusConnection*> connect() {
    GError* error = nullptr;
    std::string address;
    if (options_.bus_address) {
      address = *options_.bus_address;
    } else {
      gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
      if (!found) return velto_base::fail("find the system bus: " + take_message(error));
      address = found;
      g_free(found);
    }
    // A private connection: unlike the shared one it does not end the process when the bus goes.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) return velto_base::fail("connect to the system bus: " + take_message(error));
    // Also starts logind where it is started on demand.
    GVariant* pong =
        g_dbus_connection_call_sync(connection, kName, kPath, "org.freedesktop.DBus.Peer", "Ping", nullptr,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!pong) {
      g_object_unref(connection);
      return velto_base::fail("logind is not reachable: " + take_message(error));
    }
    g_variant_unref(pong);
    return connection;
  }

  static void on_bus_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean starting = FALSE;
    g_variant_get(parameters, "(b)", &starting);
    auto& listener = *static_cast<Listener*>(data);
    if (g_strcmp0(name, "PrepareForSleep") == 0) {
      listener.on_signal(starting ? PowerSignal::Suspending : PowerSignal::Woke);
    } else {
      listener.on_signal(starting ? PowerSignal::ShuttingDown : PowerSignal::ShutdownCancelled);
    }
  }

  void body() {
    g_main_context_push_thread_default(context_);
    auto connected = connect();
    if (!connected) {
      VLOG_ERROR(kLogTarget, "power listener failed; suspend/resume handling disabled: {:#}",
                 connected.error());
      g_main_context_pop_thread_default(context_);
      set_ready(velto_base::fail(connected.error()));
      return;
    }
    GDBusConnection* connection = *connected;
    LogindManager manager(connection);
    Listener listener(std::move(callbacks_), manager);

    // Only logind's own announcements count: the sender is the name's owner.
    guint subscriptions[2];
    int n = 0;
    for (const char* member : {"PrepareForSleep", "PrepareForShutdown"}) {
      subscriptions[n++] =
          g_dbus_connection_signal_subscribe(connection, kName, kManager, member, kPath, nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, on_bus_signal, &listener, nullptr);
    }
    GSource* timer = g_timeout_source_new(static_cast<guint>(options_.poll_period.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          static_cast<Listener*>(data)->poll();
          return G_SOURCE_CONTINUE;
        },
        &listener, nullptr);
    g_source_attach(timer, context_);
    auto closed = g_signal_connect(connection, "closed",
                                   G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer loop) {
                                     VLOG_ERROR(kLogTarget,
                                                "power listener: the bus connection closed; suspend/resume "
                                                "handling disabled");
                                     g_main_loop_quit(static_cast<GMainLoop*>(loop));
                                   }),
                                   loop_);

    VLOG_INFO(kLogTarget, "power listener: subscribed to logind PrepareForSleep and PrepareForShutdown");
    listener.poll();
    set_ready({});
    g_main_loop_run(loop_);

    g_signal_handler_disconnect(connection, closed);
    g_source_destroy(timer);
    g_source_unref(timer);
    for (int i = 0; i < n; ++i)
      g_dbus_connection_signal_unsubscribe(connection, subscriptions[i]);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_main_context_pop_thread_default(context_);
  }

  PowerCallbacks callbacks_;
  ListenerOptions options_;
  GMainContext* context_;
  GMainLoop* loop_;
  velto_base::Thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<velto_base::Status> ready_;
};

}  // namespace

velto_base::Result<std::unique_ptr<RunningListener>> start_listener(PowerCallbacks callbacks,
                                                                    ListenerOptions options) {
  auto listener = std::make_unique<LogindListener>(std::move(callbacks), std::move(options));
  VELTO_TRY(listener->start());
  return std::unique_ptr<RunningListener>(std::move(listener));
}

}  // namespace qz_recorder::power
