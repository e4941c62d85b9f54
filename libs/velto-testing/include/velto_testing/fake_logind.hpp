#pragma once

// A stand-in for systemd-logind on a bus the test names (a private dbus-daemon): it owns
// "org.freedesktop.login1", answers Inhibit with a real lock descriptor (the write end of a pipe, so the fake
// sees when every copy is closed) and emits PrepareForSleep and PrepareForShutdown from the name's owner.
// Needs GIO (gio-unix-2.0).

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velto_testing/bus_daemon.hpp"

namespace velto_testing {

class FakeLogind {
 public:
  struct Inhibit {
    std::string what, who, why, mode;
    int read_fd = -1;
  };

  explicit FakeLogind(std::string address) : address_(std::move(address)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }

  ~FakeLogind() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    for (auto& i : inhibits_)
      if (i.read_fd >= 0) ::close(i.read_fd);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // True once the fake owns the name.
  bool ok() const { return owned_; }
  const std::string& address() const { return address_; }

  void emit(const char* member, bool starting) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", member, g_variant_new("(b)", starting),
                                  nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

  // Every Inhibit call so far.
  std::vector<Inhibit> calls() {
    std::lock_guard lock(mutex_);
    return inhibits_;
  }

  // How many locks of `what` some process still holds.
  int held(const std::string& what) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& i : inhibits_) {
      if (i.what != what) continue;
      pollfd p{i.read_fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) ++n;  // no hang-up: a write end is still open
    }
    return n;
  }

  // Polls `condition` every 20 ms for up to `bound`.
  template <class F>
  static bool wait_for(F condition, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.login1.Manager'>"
      "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
      "<signal name='PrepareForSleep'><arg type='b'/></signal>"
      "<signal name='PrepareForShutdown'><arg type='b'/></signal>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeLogind*>(data);
    if (g_strcmp0(method, "Inhibit") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 method);
      return;
    }
    const gchar *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
      return;
    }
    {
      std::lock_guard lock(self->mutex_);
      self->inhibits_.push_back({what, who, why, mode, fds[0]});
    }
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes the write end over
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }

  void run() {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* info = nullptr;
    guint registration = 0;
    if (connection_) {
      info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      registration = g_dbus_connection_register_object(connection_, "/org/freedesktop/login1",
                                                       info->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.login1", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned_ = result == 1;  // PRIMARY_OWNER
        g_variant_unref(reply);
      }
    } else {
      g_error_free(error);
    }
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    changed_.notify_all();
    if (connection_) g_main_loop_run(loop_);
    if (connection_) {
      g_dbus_connection_unregister_object(connection_, registration);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      g_dbus_node_info_unref(info);
    }
    g_main_context_pop_thread_default(context_);
  }

  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool owned_ = false;
  std::vector<Inhibit> inhibits_;
};

}  // namespace velto_testing
