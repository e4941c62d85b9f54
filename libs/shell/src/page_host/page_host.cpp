#include "shell/page_host/page_host.hpp"

#include "shell/acl/acl.hpp"
#include "shell/media_server/media_server.hpp"
#include "velto_log/log.hpp"

#if VELTO_TEST_KIT
#include "shell/test_bridge/test_bridge.hpp"
#endif

namespace shell::page_host {
namespace {
constexpr const char* kTarget = "shell::page_host";

class LoopbackPageHost final : public PageHost {
 public:
  explicit LoopbackPageHost(PageHostConfig config) : config_(std::move(config)) {
    if (!config_.services) config_.services = std::make_shared<shell_commands::ServiceSet>();
    if (!config_.media_scope) config_.media_scope = std::make_shared<asset_protocol::Scope>();
  }

  velto_base::Status start() {
    auto media = media_server::MediaServer::start(config_.media_scope);
    if (!media) return velto_base::fail(media.error().context("start the media server"));
    media_ = std::move(*media);
    handler_ = shell_commands::route(acl::access_tables(), config_.services, config_.core);
    policy_.media_sources = media_->origin();
    if (const auto auth = build_settings::origin_of(config_.build.auth_url); !auth.empty())
      policy_.connect_origins.push_back(auth);
    build_script_ = build_settings::script(config_.build, media_->base());
#if VELTO_TEST_KIT
    if (test_bridge::requested()) {
      test_bridge::TestBridgeConfig tb;
      tb.data_dir = config_.data_dir;
      tb.assets = config_.assets;
      tb.build = config_.build;
      tb.connect_origins = policy_.connect_origins;
      tb.media_scope = config_.media_scope;
      tb.command_handler = handler_;
      auto bridge = test_bridge::TestBridge::start(std::move(tb));
      if (!bridge) return velto_base::fail(bridge.error().context("start the test bridge"));
      bridge_ = std::move(*bridge);
    }
#endif
    return {};
  }

  webview::WebViewConfig webview_config() const override {
    webview::WebViewConfig vc;
    vc.assets = config_.assets;
    vc.policy = policy_;
    vc.build_script = build_script_;
    vc.data_dir = config_.data_dir / "webview";
    vc.devtools = config_.devtools;
    vc.command_bridge = true;
    vc.command_handler = handler_;
    // A followed link meets the opener's scope as the page's own open_url does.
    vc.open_external = shell_commands::link_opener(acl::access_tables(), config_.services);
    return vc;
  }

  std::string media_base() const override {
    return media_->base();
  }

  void emit_to_bridge(std::string_view event, std::string_view payload_json) override {
#if VELTO_TEST_KIT
    if (bridge_) {
      if (auto st = bridge_->emit(event, payload_json); !st)
        VLOG_WARN(kTarget, "test bridge event: {}", st.error().message());
    }
#else
    (void)event;
    (void)payload_json;
#endif
  }

  bool test_bridge_running() const override {
#if VELTO_TEST_KIT
    return bridge_ != nullptr;
#else
    return false;
#endif
  }

 private:
  PageHostConfig config_;
  std::unique_ptr<media_server::MediaServer> media_;
  bridge::CommandHandler handler_;
  page::PolicyOptions policy_;
  std::string build_script_;
#if VELTO_TEST_KIT
  std::unique_ptr<test_bridge::TestBridge> bridge_;
#endif
};
}  // namespace

Result<std::unique_ptr<PageHost>> PageHost::start(PageHostConfig config) {
  auto host = std::make_unique<LoopbackPageHost>(std::move(config));
  VELTO_TRY(host->start());
  if (host->test_bridge_running()) VLOG_INFO(kTarget, "the test bridge runs beside the web view");
  return std::unique_ptr<PageHost>(std::move(host));
}

}  // namespace shell::page_host
