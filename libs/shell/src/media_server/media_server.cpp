#include "shell/media_server/media_server.hpp"

#include <fmt/format.h>

#include "loopback/loopback.hpp"
#include "velto_log/log.hpp"

namespace shell::media_server {
namespace {
namespace lb = shell::loopback;
constexpr const char* kTarget = "shell::media_server";
constexpr std::string_view kForbidden = "forbidden";
constexpr std::string_view kOnlyRead = "only GET and HEAD";

class LoopbackMediaServer final : public MediaServer {
 public:
  LoopbackMediaServer(std::shared_ptr<asset_protocol::Scope> scope)
      : scope_(std::move(scope)), token_(lb::random_token()) {}

  velto_base::Status start() {
    auto server = lb::Server::start("media-server", [this](lb::tcp::socket socket) {
      return lb::serve_requests(
          std::move(socket),
          [this](lb::beast::tcp_stream& stream, lb::Request& request) { return answer(stream, request); });
    });
    if (!server) return velto_base::fail(server.error());
    server_ = std::move(*server);
    VLOG_INFO(kTarget, "media server listening on 127.0.0.1:{}", server_->port());
    return {};
  }

  std::string origin() const override { return fmt::format("http://{}", lb::authority(server_->port())); }
  std::string base() const override { return fmt::format("{}/{}/", origin(), token_); }
  std::uint16_t port() const override { return server_->port(); }

 private:
  lb::asio::awaitable<lb::Next> answer(lb::beast::tcp_stream& stream, lb::Request& request) {
    const auto target = lb::split_target(std::string_view(request.target().data(), request.target().size()));
    // "/{token}/{encoded path}"; the token is compared whole, in constant time.
    std::string_view rest = target.path;
    std::string_view token;
    if (rest.starts_with('/')) {
      rest.remove_prefix(1);
      const auto slash = rest.find('/');
      token = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (!lb::host_is(request, server_->port()) || !lb::same_secret(token, token_)) {
      VLOG_WARN(kTarget, "media request refused: wrong host or token");
      co_return lb::after(co_await lb::write_text(stream, request, 403, kForbidden));
    }
    if (request.method() != lb::http::verb::get && request.method() != lb::http::verb::head) {
      std::vector<lb::Header> allow{lb::Header{"Allow", "GET, HEAD"}};
      co_return lb::after(co_await lb::write_text(stream, request, 405, kOnlyRead, std::move(allow)));
    }
    std::optional<std::string_view> range;
    if (const auto r = request.find(lb::http::field::range); r != request.end())
      range = std::string_view(r->value().data(), r->value().size());
    const auto plan = asset_protocol::plan_response(*scope_, rest, range);
    co_return lb::after(co_await lb::write_asset(stream, request, plan));
  }

  std::shared_ptr<asset_protocol::Scope> scope_;
  std::string token_;
  std::unique_ptr<lb::Server> server_;
};
}  // namespace

Result<std::unique_ptr<MediaServer>> MediaServer::start(std::shared_ptr<asset_protocol::Scope> scope) {
  if (!scope) return velto_base::fail("the media server needs an asset scope");
  auto server = std::make_unique<LoopbackMediaServer>(std::move(scope));
  VELTO_TRY(server->start());
  return std::unique_ptr<MediaServer>(std::move(server));
}

}  // namespace shell::media_server
