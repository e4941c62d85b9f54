#include <gio/gio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "app/guard.hpp"
#include "shell/app/main_thread.hpp"
#include "shell/icon/png.hpp"
#include "shell/tray/tray.hpp"
#include "velto_log/log.hpp"

namespace shell::tray {
namespace fs = std::filesystem;
namespace {
constexpr const char* kTarget = "shell::tray";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

Result<fs::path> make_icon_dir(const std::string& app_id, const std::string& id) {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  fs::path base = runtime != nullptr && *runtime != '\0' ? fs::path(runtime) : fs::temp_directory_path();
  std::string tmpl = (base / (app_id + "-tray-" + id + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return velto_base::fail(
        velto_base::errno_error("create the tray icon folder under " + base.string(), errno));
  }
  return fs::path(tmpl);
}

class AppIndicatorTray final : public Tray {
 public:
  explicit AppIndicatorTray(TrayConfig config) : config_(std::move(config)) {}

  ~AppIndicatorTray() override {
    app::call_on_main([this] {
      if (indicator_ != nullptr) {
        g_signal_handlers_disconnect_by_data(indicator_, this);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
      }
      if (menu_ != nullptr) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
      }
    });
    if (bus_ != nullptr) g_object_unref(bus_);
    std::error_code ec;
    fs::remove_all(icon_dir_, ec);
  }

  Status init() {
    icon_dir_ = VELTO_TRY(make_icon_dir(config_.app_id, config_.id));
    const std::string first = VELTO_TRY(write_icon(config_.icon));
    // The indicator library gets the session bus and looks up the tray host at once, and uses the
    // bus when the host answers: if the host's answer came first, the icon was never registered.
    // With the process's bus connection already up, the library's own request completes first.
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      VLOG_WARN(kTarget, "tray: no session bus ({}); the tray icon is not shown", error->message);
      g_error_free(error);
    }
    // Without a tray host the library falls back to a status icon and first looks its icon
    // folder up in the icon theme's search path; while the folder is not in it, that lookup reads
    // past the end of the path list (libayatana-appindicator 0.5), which crashed the program under
    // the address sanitizer. With the folder already there the lookup stops at it.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_dir_.c_str());
    indicator_ = app_indicator_new_with_path(config_.app_id.c_str(), first.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    if (indicator_ == nullptr) return velto_base::fail("the tray indicator could not be created");
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const auto& item : config_.menu) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(entry), "velto-item-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
    }
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    g_signal_connect(indicator_, "connection-changed", G_CALLBACK(on_connection_changed), this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    check_host();
    return {};
  }

  const std::string& id() const override { return config_.id; }

  Status set_icon(const icon::Image& image) override {
    return app::call_on_main([&]() -> Status {
      const std::string name = VELTO_TRY(write_icon(image));
      app_indicator_set_icon_full(indicator_, name.c_str(), "Velto");
      return {};
    });
  }

  Status set_tooltip(const std::optional<std::string>& text) override {
    return app::call_on_main([&]() -> Status {
      // Without a text the library reports the program's name.
      app_indicator_set_title(indicator_, text ? text->c_str() : nullptr);
      return {};
    });
  }

  bool host_connected() override { return connected_.load(); }

 private:
  // Each image gets a new name, so a host that caches icons by name shows the new one; the
  // file before the current one is removed.
  Result<std::string> write_icon(const icon::Image& image) {
    const std::string name = fmt::format("{}-tray-{}", config_.app_id, ++icon_serial_);
    VELTO_TRY(icon::write_png(image, icon_dir_ / (name + ".png")));
    if (icon_serial_ > 2) {
      std::error_code ec;
      fs::remove(icon_dir_ / fmt::format("{}-tray-{}.png", config_.app_id, icon_serial_ - 2), ec);
    }
    return name;
  }

  // Only logs, so it holds nothing of the tray (which may be gone when the answer comes).
  static void check_host() { g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr); }

  static void on_bus(GObject*, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (bus == nullptr) {
      VLOG_WARN(kTarget, "tray: no session bus ({}); the tray icon is not shown", error->message);
      g_error_free(error);
      return;
    }
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"),
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_has_owner, nullptr);
    g_object_unref(bus);
  }

  static void on_has_owner(GObject* bus, GAsyncResult* result, gpointer) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    if (!owned) VLOG_WARN(kTarget, "tray: no tray host on the session bus; the tray icon is not shown");
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer self_ptr) {
    auto* self = static_cast<AppIndicatorTray*>(self_ptr);
    const bool was = self->connected_.exchange(connected != FALSE);
    if (connected) {
      VLOG_DEBUG(kTarget, "tray: icon {} shown by the tray host", self->config_.id);
    } else if (was) {
      VLOG_WARN(kTarget, "tray: the tray host went away; the tray icon is not shown");
    }
  }

  static void on_activate(GtkMenuItem* entry, gpointer self_ptr) {
    auto* self = static_cast<AppIndicatorTray*>(self_ptr);
    const char* item = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "velto-item-id"));
    if (item == nullptr || !self->config_.on_menu_event) return;
    const std::string id = item;
    app::detail::run_guarded([&] { self->config_.on_menu_event(id); });
  }

  TrayConfig config_;
  fs::path icon_dir_;
  unsigned icon_serial_ = 0;
  GDBusConnection* bus_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::atomic<bool> connected_{false};
};
}  // namespace

Result<std::unique_ptr<Tray>> open_tray(TrayConfig config) {
  if (!config.icon.complete() || config.icon.width == 0)
    return velto_base::fail("the tray icon image is empty");
  return app::call_on_main([&]() -> Result<std::unique_ptr<Tray>> {
    auto tray = std::make_unique<AppIndicatorTray>(std::move(config));
    VELTO_TRY(tray->init());
    return std::unique_ptr<Tray>(std::move(tray));
  });
}

}  // namespace shell::tray
