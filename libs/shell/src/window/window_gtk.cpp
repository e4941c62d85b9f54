#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "icon/pixbuf.hpp"
#include "shell/app/main_thread.hpp"
#include "shell/window/webview_window.hpp"
#include "velto_log/log.hpp"
#include "webview/webkit_view.hpp"
#include "window/gtk_window_of.hpp"

// Xlib names a type "Status" with a macro; ours is included above.
#include <gdk/gdkx.h>
#undef Status

namespace shell::window {
namespace {
constexpr const char* kTarget = "shell::window";

MonitorInfo monitor_info(GdkMonitor* monitor) {
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  auto physical = [scale](const GdkRectangle& r) {
    return Rect{r.x * scale, r.y * scale, static_cast<std::uint32_t>(r.width * scale),
                static_cast<std::uint32_t>(r.height * scale)};
  };
  const char* model = gdk_monitor_get_model(monitor);
  return MonitorInfo{model != nullptr ? model : "", physical(geometry), physical(work),
                     static_cast<double>(scale)};
}

class GtkWebViewWindow final : public WebViewWindow {
 public:
  explicit GtkWebViewWindow(const WindowConfig& config) : label_(config.label) {}

  ~GtkWebViewWindow() override {
    app::call_on_main([this] {
      if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
        window_ = nullptr;
      }
      view_.reset();
    });
  }

  Status init(const WindowConfig& config, webview::WebViewConfig webview_config) {
    auto view = webview::detail::WebKitView::create(std::move(webview_config), config.label);
    if (!view) return velto_base::fail(view.error());
    view_ = std::move(*view);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, config.title.c_str());
    apply_overlay_hints(config);
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width);
    hints.min_height = static_cast<int>(config.min_height);
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (config.placement) {
      const Rect& r = *config.placement;
      const int scale = gtk_widget_get_scale_factor(window_);
      gtk_window_set_default_size(w, std::max(1, static_cast<int>(r.width) / scale),
                                  std::max(1, static_cast<int>(r.height) / scale));
      gtk_window_move(w, r.x / scale, r.y / scale);
      hidden_at_ = GdkPoint{r.x / scale, r.y / scale};
    } else {
      gtk_window_set_default_size(w, static_cast<int>(config.width), static_cast<int>(config.height));
      gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    }
    if (config.icon != nullptr && config.icon->complete() && config.icon->width > 0) {
      GdkPixbuf* pixbuf = icon::detail::pixbuf_from_image(*config.icon);
      gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
      g_object_unref(pixbuf);
    }
    gtk_container_add(GTK_CONTAINER(window_), view_->widget());
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
    gtk_widget_realize(window_);
    if (config.override_redirect) gdk_window_set_override_redirect(gtk_widget_get_window(window_), TRUE);
    if (config.click_through) {
      // GTK keeps the region and sets it again whenever the window is realized.
      cairo_region_t* none = cairo_region_create();
      gtk_widget_input_shape_combine_region(window_, none);
      cairo_region_destroy(none);
    }
    if (config.visible) {
      gtk_widget_show_all(window_);
    } else {
      gtk_widget_show(view_->widget());
    }
    return {};
  }

  // Set before the window is realized: GTK hands them to the X server when it is first mapped.
  void apply_overlay_hints(const WindowConfig& config) {
    GtkWindow* w = GTK_WINDOW(window_);
    if (config.transparent) {
      GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
      if (rgba != nullptr) {
        gtk_widget_set_visual(window_, rgba);
      } else {
        VLOG_WARN(kTarget, "window {}: the screen has no RGBA visual, it cannot be transparent", label_);
      }
      // The window's own background stays unpainted; the content draws what shows.
      gtk_widget_set_app_paintable(window_, TRUE);
    }
    if (!config.decorated) gtk_window_set_decorated(w, FALSE);
    if (config.keep_above) gtk_window_set_keep_above(w, TRUE);
    if (config.skip_taskbar) {
      gtk_window_set_skip_taskbar_hint(w, TRUE);
      gtk_window_set_skip_pager_hint(w, TRUE);
    }
    if (!config.accept_focus) {
      gtk_window_set_accept_focus(w, FALSE);
      gtk_window_set_focus_on_map(w, FALSE);
    }
  }

  const std::string& label() const override { return label_; }
  webview::WebView& webview() override { return *view_; }
  GtkWindow* gtk_window() { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }

  Status show() override {
    return on_window([&](GtkWindow* w) {
      if (gtk_widget_get_visible(GTK_WIDGET(w))) return;
      // GTK would place a re-shown window anew; it comes back where it was hidden.
      if (hidden_at_) gtk_window_move(w, hidden_at_->x, hidden_at_->y);
      gtk_widget_show_all(GTK_WIDGET(w));
    });
  }

  Status hide() override {
    return on_window([&](GtkWindow* w) {
      if (!gtk_widget_get_visible(GTK_WIDGET(w))) return;
      gint x = 0, y = 0;
      gtk_window_get_position(w, &x, &y);
      hidden_at_ = GdkPoint{x, y};
      gtk_widget_hide(GTK_WIDGET(w));
    });
  }

  Status unminimize() override {
    return on_window([](GtkWindow* w) { gtk_window_deiconify(w); });
  }

  Status set_focus() override {
    return on_window([](GtkWindow* w) {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
      if (gdk == nullptr || !gtk_widget_get_visible(GTK_WIDGET(w))) return;
      // A window built to take no focus is not handed it (X would, without a window manager).
      if (!gtk_window_get_accept_focus(w)) return;
      // Without a window manager the focus is set directly, which X refuses for an unmapped
      // window; that refusal is not an error of ours.
      GdkDisplay* display = gdk_window_get_display(gdk);
      gdk_x11_display_error_trap_push(display);
      gdk_window_focus(gdk, gtk_get_current_event_time());
      gdk_x11_display_error_trap_pop_ignored(display);
    });
  }

  Status maximize() override {
    return on_window([](GtkWindow* w) { gtk_window_maximize(w); });
  }

  Status set_title(const std::string& title) override {
    return on_window([&](GtkWindow* w) { gtk_window_set_title(w, title.c_str()); });
  }

  Status set_size(PhysicalSize size) override {
    return on_window([&](GtkWindow* w) {
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
      gtk_window_resize(w, std::max(1, static_cast<int>(size.width) / scale),
                        std::max(1, static_cast<int>(size.height) / scale));
    });
  }

  Status set_position(PhysicalPosition position) override {
    return on_window([&](GtkWindow* w) {
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
      // A place asked for replaces the centring the window was made with, which GTK would
      // otherwise apply when it is first shown.
      gtk_window_set_position(w, GTK_WIN_POS_NONE);
      gtk_window_move(w, position.x / scale, position.y / scale);
      if (!gtk_widget_get_visible(GTK_WIDGET(w)))
        hidden_at_ = GdkPoint{position.x / scale, position.y / scale};
    });
  }

  Result<std::string> title() override {
    return query<std::string>([](GtkWindow* w) {
      const char* t = gtk_window_get_title(w);
      return std::string(t != nullptr ? t : "");
    });
  }

  Result<bool> is_visible() override {
    return query<bool>([](GtkWindow* w) { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))); });
  }
  Result<bool> is_maximized() override {
    return query<bool>([](GtkWindow* w) { return static_cast<bool>(gtk_window_is_maximized(w)); });
  }
  Result<bool> is_minimized() override {
    return query<bool>([this](GtkWindow*) { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; });
  }
  Result<bool> is_focused() override {
    return query<bool>([](GtkWindow* w) { return static_cast<bool>(gtk_window_has_toplevel_focus(w)); });
  }

  Result<std::optional<MonitorInfo>> current_monitor() override {
    return query<std::optional<MonitorInfo>>([this](GtkWindow* w) -> std::optional<MonitorInfo> {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
      GdkMonitor* monitor = nullptr;
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
      if (gdk != nullptr && gtk_widget_get_visible(GTK_WIDGET(w))) {
        monitor = gdk_display_get_monitor_at_window(display, gdk);
      } else {
        const auto frame = frame_logical(w);
        monitor =
            gdk_display_get_monitor_at_point(display, frame.x + frame.width / 2, frame.y + frame.height / 2);
      }
      if (monitor == nullptr) return std::nullopt;
      return monitor_info(monitor);
    });
  }

  Result<std::vector<MonitorInfo>> available_monitors() override {
    return query<std::vector<MonitorInfo>>([](GtkWindow* w) {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
      std::vector<MonitorInfo> out;
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        out.push_back(monitor_info(gdk_display_get_monitor(display, i)));
      }
      return out;
    });
  }

  Result<PhysicalSize> outer_size() override {
    return query<PhysicalSize>([this](GtkWindow* w) {
      const auto frame = frame_logical(w);
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
      return PhysicalSize{static_cast<std::uint32_t>(frame.width * scale),
                          static_cast<std::uint32_t>(frame.height * scale)};
    });
  }

  Result<PhysicalSize> inner_size() override {
    return query<PhysicalSize>([](GtkWindow* w) {
      gint width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
      return PhysicalSize{static_cast<std::uint32_t>(width * scale),
                          static_cast<std::uint32_t>(height * scale)};
    });
  }

  Result<PhysicalPosition> outer_position() override {
    return query<PhysicalPosition>([this](GtkWindow* w) {
      const auto frame = frame_logical(w);
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
      return PhysicalPosition{frame.x * scale, frame.y * scale};
    });
  }

  Status request_close() override {
    return on_window([](GtkWindow* w) { gtk_window_close(w); });
  }

  void set_event_handler(WindowEventHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  Result<icon::Image> screenshot() override {
    return app::call_on_main([this]() -> Result<icon::Image> {
      if (window_ == nullptr || !gtk_widget_get_visible(window_)) {
        return velto_base::fail(fmt::format("window {} is not shown", label_));
      }
      // Read from the root window: the web view draws into child windows of its own, which a
      // read of the top-level window alone would leave out.
      GdkWindow* gdk = gtk_widget_get_window(window_);
      const int width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
      gint x = 0, y = 0;
      gdk_window_get_origin(gdk, &x, &y);
      GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
      if (shot == nullptr) return velto_base::fail("the window could not be read from the screen");
      icon::Image img = icon::detail::image_from_pixbuf(shot);
      g_object_unref(shot);
      return img;
    });
  }

 private:
  // The frame's logical rectangle: from the X server while shown, else the last one seen.
  GdkRectangle frame_logical(GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (gdk != nullptr && gtk_widget_get_visible(GTK_WIDGET(w))) {
      GdkRectangle rect{};
      gdk_window_get_frame_extents(gdk, &rect);
      last_frame_ = rect;
      return rect;
    }
    if (hidden_at_) {
      GdkRectangle rect = last_frame_;
      rect.x = hidden_at_->x;
      rect.y = hidden_at_->y;
      return rect;
    }
    return last_frame_;
  }

  template <class F>
  Status on_window(F&& fn) {
    return app::call_on_main([&]() -> Status {
      if (window_ == nullptr) return velto_base::fail(fmt::format("window {} is closed", label_));
      fn(GTK_WINDOW(window_));
      return {};
    });
  }

  template <class T, class F>
  Result<T> query(F&& fn) {
    return app::call_on_main([&]() -> Result<T> {
      if (window_ == nullptr) return velto_base::fail(fmt::format("window {} is closed", label_));
      return fn(GTK_WINDOW(window_));
    });
  }

  void dispatch(WindowEvent& event) {
    WindowEventHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(*this, event);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<GtkWebViewWindow*>(self_ptr);
    WindowEvent event{WindowEventKind::CloseRequested};
    self->dispatch(event);
    return event.close_prevented ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<GtkWebViewWindow*>(self_ptr);
    self->window_ = nullptr;
    VLOG_DEBUG(kTarget, "window {} destroyed", self->label_);
    WindowEvent event{WindowEventKind::Destroyed};
    self->dispatch(event);
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    WindowEvent event{WindowEventKind::Focused};
    static_cast<GtkWebViewWindow*>(self_ptr)->dispatch(event);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    WindowEvent event{WindowEventKind::Unfocused};
    static_cast<GtkWebViewWindow*>(self_ptr)->dispatch(event);
    return FALSE;
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self_ptr) {
    auto* self = static_cast<GtkWebViewWindow*>(self_ptr);
    GdkRectangle before = self->last_frame_;
    const GdkRectangle now = self->frame_logical(GTK_WINDOW(widget));
    if (now.x != before.x || now.y != before.y) {
      WindowEvent event{WindowEventKind::Moved};
      self->dispatch(event);
    }
    if (now.width != before.width || now.height != before.height) {
      WindowEvent event{WindowEventKind::Resized};
      self->dispatch(event);
    }
    return FALSE;
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self_ptr) {
    static_cast<GtkWebViewWindow*>(self_ptr)->state_ = event->new_window_state;
    return FALSE;
  }

  std::string label_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<webview::detail::WebKitView> view_;
  std::mutex mutex_;
  WindowEventHandler handler_;
  GdkRectangle last_frame_{};
  std::optional<GdkPoint> hidden_at_;
  GdkWindowState state_ = static_cast<GdkWindowState>(0);
};
}  // namespace

namespace detail {
GtkWindow* gtk_window_of(Window& window) {
  auto* gtk = dynamic_cast<GtkWebViewWindow*>(&window);
  return gtk != nullptr ? gtk->gtk_window() : nullptr;
}
}  // namespace detail

Result<std::shared_ptr<WebViewWindow>> open_webview_window(const WindowConfig& config,
                                                           webview::WebViewConfig webview_config) {
  return app::call_on_main([&]() -> Result<std::shared_ptr<WebViewWindow>> {
    auto window = std::make_shared<GtkWebViewWindow>(config);
    if (auto st = window->init(config, std::move(webview_config)); !st) {
      return velto_base::fail(st.error().context(fmt::format("open window {}", config.label)));
    }
    VLOG_DEBUG(kTarget, "window {} opened", config.label);
    return std::shared_ptr<WebViewWindow>(std::move(window));
  });
}

}  // namespace shell::window
