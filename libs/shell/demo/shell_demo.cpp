// A small desktop program on the shell alone, for the end-to-end tests: the main window with the
// embedded page served as the program serves it (media server, build script, the shell's own
// commands, the test bridge when asked for), the tray, single instance, the marker hotkey, notices, window
// state and the fit, wired through the shell's handlers. It reports what happens on standard output, one word
// a line, and takes orders on standard input ("screenshot PATH", "close", "quit", "emit NAME
// JSON", "eval SCRIPT").
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "shell/app/event_loop.hpp"
#include "shell/app/main_thread.hpp"
#include "shell/app_context/app_context.hpp"
#include "shell/dialog/dialog.hpp"
#include "shell/global_shortcut/global_shortcut.hpp"
#include "shell/handlers/handlers.hpp"
#include "shell/icon/png.hpp"
#include "shell/notice/notice.hpp"
#include "shell/opener/opener.hpp"
#include "shell/page_host/page_host.hpp"
#include "shell/single_instance/single_instance.hpp"
#include "shell/tray/tray.hpp"
#include "shell/window/webview_window.hpp"
#include "shell/window_fit/window_fit.hpp"
#include "shell/window_state/window_state.hpp"
#include "velto_base/panic.hpp"
#include "velto_log/log.hpp"
#include "velto_log/sinks.hpp"

namespace {

void report(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

struct Demo {
  std::filesystem::path data_dir;
  std::string hotkey = "CmdOrCtrl+Shift+T";
  std::unique_ptr<shell::app::EventLoop> loop;
  shell::window::Registry windows;
  std::unique_ptr<shell::window_state::WindowStateStore> state;
  std::shared_ptr<shell::window::WebViewWindow> main;
  std::unique_ptr<shell::tray::Tray> tray;
  std::unique_ptr<shell::global_shortcut::GlobalShortcuts> shortcuts;
  std::unique_ptr<shell::notice::Notifier> notifier;
  std::unique_ptr<shell::page_host::PageHost> page_host;
  shell::handlers::Context ctx;
  GDataInputStream* input = nullptr;

  // A stand-in for the core: a few answers, and every call written down.
  bool handle_command(shell::bridge::Invocation& call) {
    const auto* json = std::get_if<shell::bridge::JsonPayload>(&call.payload);
    report("command " + call.command + (call.command == "track_event" && json ? " " + json->text : ""));
    if (call.command == "recording_active") {
      call.reply.resolve("false");
    } else if (call.command == "get_build_info") {
      call.reply.resolve(R"({"version":"0.0.61","commit":"shell-demo"})");
    } else if (call.command == "pending_crash_report" || call.command == "track_event") {
      call.reply.resolve("null");
    } else {
      return false;
    }
    return true;
  }

  void read_orders() {
    g_data_input_stream_read_line_async(
        input, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer self_ptr) {
          auto* self = static_cast<Demo*>(self_ptr);
          char* line =
              g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr);
          if (line == nullptr) return;  // standard input closed
          self->obey(line);
          g_free(line);
          self->read_orders();
        },
        this);
  }

  void obey(const std::string& order) {
    if (order.starts_with("screenshot ")) {
      // Written beside and renamed, so a reader never sees half a file.
      const std::filesystem::path path = order.substr(11);
      auto shot = main->screenshot();
      std::error_code ec;
      const bool ok = shot && shell::icon::write_png(*shot, path.string() + ".tmp") &&
                      (std::filesystem::rename(path.string() + ".tmp", path, ec), !ec);
      report(ok ? "screenshot-saved" : "screenshot-failed");
    } else if (order.starts_with("eval ")) {
      main->webview().evaluate(order.substr(5), [](velto_base::Result<std::string> r) {
        report("eval " + (r ? *r : "error: " + r.error().message()));
      });
    } else if (order == "quit") {
      loop->request_exit(0);
    } else if (order == "close") {
      (void)main->request_close();
    } else if (order.starts_with("emit ")) {
      const auto rest = order.substr(5);
      const auto space = rest.find(' ');
      const std::string name = rest.substr(0, space);
      const std::string payload = space == std::string::npos ? "null" : rest.substr(space + 1);
      (void)main->webview().emit(name, payload);
      page_host->emit_to_bridge(name, payload);
    } else if (order == "notice") {
      notifier->show("Trade not captured",
                     "A trade just closed with no recording running — footage was not captured.");
      report("notice-sent");
    }
  }

  velto_base::Status setup() {
    auto tray_opened = shell::tray::open_tray({"main",
                                               "velto",
                                               shell::icon::default_window_icon(),
                                               {{"show", "Open Velto"}, {"quit", "Quit"}},
                                               [this](const std::string& id) {
                                                 report("tray " + id);
                                                 shell::handlers::on_tray_menu_event(ctx, id);
                                               }});
    if (!tray_opened) return velto_base::fail(tray_opened.error());
    tray = std::move(*tray_opened);
    if (auto st = shortcuts->register_shortcut(
            hotkey, [this](const auto& e) { shell::handlers::on_marker_hotkey(ctx, e); });
        !st) {
      VLOG_WARN(
          "shell::demo",
          "startup: marker hotkey {} failed to register ({}); marking disabled until changed in Settings",
          hotkey, st.error().message());
    }
    shell::window_fit::fit_main_window(*main);
    return {};
  }

  int run(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string key = argv[i];
      if (key == "--data-dir") data_dir = argv[i + 1];
      if (key == "--hotkey") hotkey = argv[i + 1];
    }
    velto_log::install(velto_log::Filter::parse("info,shell=debug"),
                       {std::make_shared<velto_log::StderrSink>()});
    std::vector<std::string> args(argv + 1, argv + argc);
    // The lock lives in the data folder, the user's own.
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    auto instance = shell::single_instance::open_single_instance({data_dir, args}, [this](auto launch) {
      report("second-instance");
      shell::handlers::on_second_instance(ctx, launch);
    });
    if (!instance) {
      VLOG_ERROR("shell::demo", "single instance: {}", instance.error().chain());
    } else if (!(*instance)->is_primary()) {
      report("handed-over");
      return 0;
    }
    auto opened_loop = shell::app::open_event_loop();
    if (!opened_loop) {
      std::fprintf(stderr, "%s\n", opened_loop.error().chain().c_str());
      return 1;
    }
    loop = std::move(*opened_loop);
    state = std::make_unique<shell::window_state::WindowStateStore>(data_dir / ".window-state.json");
    auto opened_shortcuts = shell::global_shortcut::open_global_shortcuts();
    if (opened_shortcuts) shortcuts = std::move(*opened_shortcuts);
    notifier = std::move(*shell::notice::open_notifier());
    ctx = {loop.get(), &windows, state.get(), [] { report("refresh-health"); },
           [this] {
             report("marker");
             (void)main->webview().emit("marker-added", R"({"id":1,"note":null})");
           }};

    auto context = shell::app_context::build(shell::page::embedded_assets());
    if (!context) {
      std::fprintf(stderr, "%s\n", context.error().chain().c_str());
      return 1;
    }
    auto scope = std::make_shared<shell::asset_protocol::Scope>();
    auto services = std::make_shared<shell::shell_commands::ServiceSet>();
    if (auto opener = shell::opener::open_opener()) services->set_opener(std::move(*opener));
    shell::page_host::PageHostConfig host_config;
    host_config.data_dir = data_dir;
    host_config.media_scope = scope;
    host_config.core = [this](shell::bridge::Invocation& call) { return handle_command(call); };
    host_config.services = services;
    host_config.assets = context->page_assets;
    host_config.devtools = context->devtools;
    auto host = shell::page_host::PageHost::start(std::move(host_config));
    if (!host) {
      std::fprintf(stderr, "%s\n", host.error().chain().c_str());
      return 1;
    }
    page_host = std::move(*host);
    std::filesystem::create_directories(data_dir / "clips");
    if (auto st = scope->allow_folder(data_dir / "clips"); !st)
      VLOG_WARN("shell::demo", "media scope: {}", st.error().message());

    auto wc = shell::app_context::window_config(context->windows.front(), *context);
    auto window = shell::window::open_webview_window(wc, page_host->webview_config());
    if (!window) {
      std::fprintf(stderr, "%s\n", window.error().chain().c_str());
      return 101;
    }
    main = *window;
    if (auto dialogs = shell::dialog::open_file_dialogs(main)) services->set_dialogs(std::move(*dialogs));
    (void)state->restore(*main, shell::window_state::All);
    windows.add(main);
    main->set_event_handler([this](shell::window::Window& w, shell::window::WindowEvent& e) {
      if (e.kind == shell::window::WindowEventKind::CloseRequested) report("close-requested");
      shell::handlers::on_window_event(ctx, w, e);
    });
    main->webview().set_load_handler([](const std::string& uri) { report("page-loaded " + uri); });
    input = g_data_input_stream_new(g_unix_input_stream_new(STDIN_FILENO, FALSE));
    read_orders();

    const int code = loop->run([this] { return setup(); },
                               [](const shell::app::RunEvent& event) {
                                 if (event.kind == shell::app::RunEventKind::Ready) report("ready");
                                 if (event.kind == shell::app::RunEventKind::ExitRequested)
                                   report("exit-requested");
                                 if (event.kind == shell::app::RunEventKind::Exit) report("exit");
                               });
    tray.reset();
    windows.remove("main");
    main.reset();
    page_host.reset();
    return code;
  }
};
}  // namespace

int main(int argc, char** argv) {
  return velto_base::run_main([&] {
    Demo demo;
    return demo.run(argc, argv);
  });
}
