// Built into test builds only: a release build carries no part of the bridge.
#if VELTO_TEST_KIT

#include "shell/test_bridge/test_bridge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "loopback/loopback.hpp"
#include "velto_json/text_reader.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"

namespace shell::test_bridge {
namespace {
namespace lb = shell::loopback;
namespace fs = std::filesystem;
namespace websocket = lb::beast::websocket;
using lb::asio::awaitable;
constexpr const char* kTarget = "shell::test_bridge";
constexpr auto use_tuple = lb::asio::as_tuple(lb::asio::use_awaitable);
constexpr std::string_view kSocketPath = "/__bridge";
constexpr std::string_view kAssetPrefix = "/asset/";
constexpr std::string_view kForbidden = "forbidden";
constexpr std::string_view kOnlyRead = "only GET and HEAD";
constexpr std::string_view kNoSocket = "a WebSocket is expected here";
constexpr std::string_view kNoMedia = "no media is served";
constexpr std::string_view kNotFound = "not found";
constexpr std::string_view kNothing = "";
// Answers and frames this long have their times logged (the page benchmark reads them).
constexpr std::size_t kTimedFrameBytes = 1 << 20;

std::int64_t ms_since(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at).count();
}

std::string_view value_of(const lb::Request& request, lb::http::field field) {
  const auto it = request.find(field);
  return it == request.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
}

// The value of one cookie of a Cookie header ("a=1; velto_bridge=…").
std::string_view cookie(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ')
      pair.remove_prefix(1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return {};
}

// The value of one query parameter, undecoded ("t" of "t=abc&x=1").
std::string_view parameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return {};
}

Status write_state_file(const fs::path& dir, std::uint16_t port, std::string_view token) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return velto_base::fail(fmt::format("create {}: {}", dir.string(), ec.message()));
  std::string text;
  velto_json::Writer w(text);
  w.begin_object().key("port").unsigned_integer(port).key("token").string(token).end_object();
  const fs::path target = dir / kStateFile;
  const fs::path tmp = target.string() + ".tmp";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return velto_base::fail(velto_base::errno_error(fmt::format("create {}", tmp.string()), errno));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return velto_base::fail(fmt::format("write {}", target.string()));
  }
  return {};
}

// A frame to send: its text, or a head, an answer's text shared with the core's kept copy, and a
// tail, written as they stand so a long answer is neither copied nor escaped.
struct OutFrame {
  std::string head;
  std::shared_ptr<const std::string> body = nullptr;
  std::string tail = {};
};

// One page on "/__bridge". Touched only on the bridge's thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(lb::beast::tcp_stream stream) : ws(std::move(stream)) {}

  void send(OutFrame frame) {
    if (closed) return;
    outbox_.push_back(std::move(frame));
    if (writing_) return;
    writing_ = true;
    lb::asio::co_spawn(ws.get_executor(), write_loop(shared_from_this()), lb::asio::detached);
  }

  websocket::stream<lb::beast::tcp_stream> ws;
  bool closed = false;

 private:
  static awaitable<void> write_loop(std::shared_ptr<Session> self) {
    while (!self->outbox_.empty() && !self->closed) {
      const OutFrame frame = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      self->ws.text(true);
      const std::array<lb::asio::const_buffer, 3> parts{
          lb::asio::buffer(frame.head),
          frame.body ? lb::asio::buffer(*frame.body) : lb::asio::const_buffer(),
          lb::asio::buffer(frame.tail),
      };
      const auto started = std::chrono::steady_clock::now();
      auto [ec, n] = co_await self->ws.async_write(parts, use_tuple);
      if (ec) {
        self->closed = true;
        self->outbox_.clear();
      } else if (n >= kTimedFrameBytes) {
        VLOG_DEBUG(kTarget, "frame of {} bytes written in {} ms", n, ms_since(started));
      }
    }
    self->writing_ = false;
  }

  std::deque<OutFrame> outbox_;
  bool writing_ = false;
};

// Answers one call on the socket it came from, if that is still open. An answer's JSON text is
// the frame's "result" value as it stands, last, so a page takes the text by cutting the frame
// instead of parsing it: {"id":n,"result":TEXT} or {"id":n,"tag":"…","result":TEXT}.
class SocketReply final : public bridge::ReplySink {
 public:
  SocketReply(std::weak_ptr<Session> session, lb::asio::any_io_executor executor, std::string id_json,
              std::string command)
      : session_(std::move(session)),
        executor_(std::move(executor)),
        id_json_(std::move(id_json)),
        command_(std::move(command)) {}

  void resolve(std::string json_text) override {
    send_result(std::make_shared<const std::string>(std::move(json_text)), {});
  }
  void reject(std::string text) override {
    std::string frame;
    velto_json::Writer w(frame);
    w.begin_object().key("id").raw(id_json_).key("error").string(text).end_object();
    post(OutFrame{std::move(frame)});
  }
  void resolve_tagged(std::shared_ptr<const std::string> json_text, std::string tag) override {
    send_result(std::move(json_text), tag);
  }
  void resolve_same(std::string tag) override {
    std::string frame;
    velto_json::Writer w(frame);
    w.begin_object().key("id").raw(id_json_).key("same").string(tag).end_object();
    post(OutFrame{std::move(frame)});
  }

 private:
  void send_result(std::shared_ptr<const std::string> text, std::optional<std::string_view> tag) {
    if (text->size() >= kTimedFrameBytes)
      VLOG_DEBUG(kTarget, "{} answered {} ms after it came: {} bytes", command_, ms_since(came_),
                 text->size());
    std::string head;
    velto_json::Writer w(head);
    w.begin_object().key("id").raw(id_json_);
    if (tag) w.key("tag").string(*tag);
    head += ",\"result\":";
    post(OutFrame{std::move(head), std::move(text), "}"});
  }

  void post(OutFrame frame) {
    lb::asio::post(executor_, [session = session_, frame = std::move(frame)]() mutable {
      if (auto s = session.lock()) s->send(std::move(frame));
    });
  }

  std::weak_ptr<Session> session_;
  lb::asio::any_io_executor executor_;
  std::string id_json_;
  std::string command_;
  std::chrono::steady_clock::time_point came_ = std::chrono::steady_clock::now();
};

class LoopbackTestBridge final : public TestBridge {
 public:
  explicit LoopbackTestBridge(TestBridgeConfig config)
      : config_(std::move(config)), token_(lb::random_token()) {
    if (config_.assets == nullptr) config_.assets = &page::embedded_assets();
  }

  ~LoopbackTestBridge() override {
    // The thread first, then the calls still queued (their answers go to a stopped context),
    // then the context itself.
    if (server_) server_->stop();
    commands_.reset();
    server_.reset();
  }

  Status start() {
    auto commands = bridge::CommandThread::start(config_.command_handler);
    if (!commands) return velto_base::fail(commands.error());
    commands_ = std::move(*commands);
    auto server = lb::Server::start("test-bridge", [this](lb::tcp::socket socket) {
      return lb::serve_requests(
          std::move(socket),
          [this](lb::beast::tcp_stream& stream, lb::Request& request) { return answer(stream, request); });
    });
    if (!server) return velto_base::fail(server.error());
    server_ = std::move(*server);
    origin_ = fmt::format("http://{}", lb::authority(server_->port()));
    policy_.connect_origins = {fmt::format("ws://{}", lb::authority(server_->port()))};
    for (const auto& o : config_.connect_origins)
      policy_.connect_origins.push_back(o);
    policy_.media_sources = "'self'";
    build_script_ = build_settings::script(config_.build, origin_ + std::string(kAssetPrefix));
    VELTO_TRY(write_state_file(config_.data_dir, server_->port(), token_));
    VLOG_INFO(kTarget, "test bridge listening on {}", origin_);
    return {};
  }

  std::uint16_t port() const override { return server_->port(); }
  std::string origin() const override { return origin_; }

  Status emit(std::string_view event, std::string_view payload_json) override {
    VELTO_TRY(bridge::check_event_name(event));
    std::string frame;
    velto_json::Writer w(frame);
    w.begin_object().key("event").string(event).key("payload").string(payload_json).end_object();
    lb::asio::post(server_->context(), [this, frame = std::move(frame)] {
      for (const auto& weak : sessions_) {
        if (auto s = weak.lock()) s->send(OutFrame{frame});
      }
    });
    return {};
  }

 private:
  awaitable<lb::Next> answer(lb::beast::tcp_stream& stream, lb::Request& request) {
    const auto target = lb::split_target(std::string_view(request.target().data(), request.target().size()));
    const std::string_view refusal = refusal_of(request, target);
    if (!refusal.empty()) {
      VLOG_WARN(kTarget, "request refused: {}", refusal);
      request.keep_alive(false);
      co_return lb::after(co_await lb::write_text(stream, request, 403, kForbidden));
    }
    if (target.path == "/" && !parameter(target.query, "t").empty()) {
      std::vector<lb::Header> headers{
          lb::Header{"Location", "/"},
          lb::Header{"Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, token_)}};
      co_return lb::after(co_await lb::write_text(stream, request, 302, kNothing, std::move(headers)));
    }
    if (target.path == kSocketPath) {
      if (!websocket::is_upgrade(request))
        co_return lb::after(co_await lb::write_text(stream, request, 400, kNoSocket));
      co_await run_socket(stream, request);
      co_return lb::Next::Taken;
    }
    if (request.method() != lb::http::verb::get && request.method() != lb::http::verb::head) {
      std::vector<lb::Header> allow{lb::Header{"Allow", "GET, HEAD"}};
      co_return lb::after(co_await lb::write_text(stream, request, 405, kOnlyRead, std::move(allow)));
    }
    if (target.path.starts_with(kAssetPrefix)) {
      if (!config_.media_scope) co_return lb::after(co_await lb::write_text(stream, request, 403, kNoMedia));
      std::optional<std::string_view> range;
      if (const auto r = request.find(lb::http::field::range); r != request.end())
        range = std::string_view(r->value().data(), r->value().size());
      const auto plan =
          asset_protocol::plan_response(*config_.media_scope, target.path.substr(kAssetPrefix.size()), range);
      co_return lb::after(co_await lb::write_asset(stream, request, plan));
    }
    static constexpr page::PageAsset kScript{build_settings::kScriptPath, "text/javascript", "", 0, "", ""};
    if (target.path == build_settings::kScriptPath) {
      co_return lb::after(co_await lb::write_text(stream, request, 200, build_script_, page_headers(kScript),
                                                  kScript.media_type));
    }
    const page::PageAsset* asset = page::resolve(*config_.assets, target.path);
    if (asset == nullptr) co_return lb::after(co_await lb::write_text(stream, request, 404, kNotFound));
    auto body = page::decode(*asset);
    if (!body) {
      VLOG_ERROR(kTarget, "{}", body.error().message());
      co_return lb::after(co_await lb::write_text(stream, request, 500, body.error().message()));
    }
    co_return lb::after(
        co_await lb::write_text(stream, request, 200, *body, page_headers(*asset), asset->media_type));
  }

  // Why a request is refused (empty: it is not): every request needs the Host 127.0.0.1:{port};
  // the sign-in address needs the token, everything else the cookie; the socket also its Origin.
  std::string_view refusal_of(const lb::Request& request, const lb::Target& target) const {
    if (!lb::host_is(request, server_->port())) return "wrong host";
    if (target.path == "/" && !parameter(target.query, "t").empty()) {
      const bool read = request.method() == lb::http::verb::get || request.method() == lb::http::verb::head;
      if (!read) return "wrong method for the sign-in address";
      return lb::same_secret(parameter(target.query, "t"), token_) ? "" : "wrong token";
    }
    if (!lb::same_secret(cookie(value_of(request, lb::http::field::cookie), kCookie), token_))
      return "no bridge cookie";
    if (target.path == kSocketPath && websocket::is_upgrade(request) &&
        value_of(request, lb::http::field::origin) != origin_)
      return "wrong origin for the socket";
    return "";
  }

  std::vector<lb::Header> page_headers(const page::PageAsset& asset) const {
    return {lb::Header{"Content-Security-Policy", page::content_security_policy(policy_, asset)}};
  }

  awaitable<void> run_socket(lb::beast::tcp_stream& stream, lb::Request& request) {
    auto session = std::make_shared<Session>(std::move(stream));
    lb::beast::get_lowest_layer(session->ws).expires_never();
    session->ws.set_option(websocket::stream_base::timeout::suggested(lb::beast::role_type::server));
    // A message goes as one frame: cut into frames of a few kilobytes (the stream's default), a
    // list of megabytes reaches the browser as a thousand pieces, each a task of its main thread.
    session->ws.auto_fragment(false);
    auto [accept_ec] = co_await session->ws.async_accept(request, use_tuple);
    if (accept_ec) co_return;
    sessions_.push_back(session);
    lb::beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await session->ws.async_read(buffer, use_tuple);
      if (ec) break;
      const std::string text = lb::beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (session->ws.got_text()) on_frame(session, text);
    }
    session->closed = true;
    std::erase_if(sessions_, [&](const std::weak_ptr<Session>& w) {
      auto s = w.lock();
      return !s || s == session;
    });
  }

  // {"id": n, "cmd": name, "args": {...}} becomes a call from the window "main".
  void on_frame(const std::shared_ptr<Session>& session, const std::string& text) {
    velto_json::TextReader reader(text);
    auto frame = reader.read_content();
    const velto_json::Value* id = frame && frame->is_object() ? frame->find("id") : nullptr;
    const bool numeric = id != nullptr && (id->kind() == velto_json::Value::Kind::Unsigned ||
                                           id->kind() == velto_json::Value::Kind::Signed);
    if (!numeric) {
      VLOG_WARN(kTarget, "a socket frame without a call id was dropped");
      return;
    }
    const velto_json::Value* cmd = frame->find("cmd");
    bridge::Invocation call;
    call.reply = bridge::Reply(
        std::make_shared<SocketReply>(session, server_->context().get_executor(), velto_json::to_string(*id),
                                      cmd != nullptr && cmd->is_string() ? cmd->as_string() : ""));
    if (cmd == nullptr || !cmd->is_string())
      return call.reply.reject("a command call must name its command in cmd");
    const velto_json::Value* args = frame->find("args");
    call.command = cmd->as_string();
    call.payload = bridge::JsonPayload{args == nullptr ? std::string("{}") : velto_json::to_string(*args)};
    // The tag of the answer the page holds for this call, if it holds one.
    if (const velto_json::Value* known = frame->find("known"); known != nullptr && known->is_string())
      call.known = known->as_string();
    call.window_label = "main";
    call.origin = origin_;
    call.local_origin = true;  // the socket's Origin was checked to be the bridge's own
    commands_->submit(std::move(call));
  }

  TestBridgeConfig config_;
  std::string token_;
  std::string origin_;
  page::PolicyOptions policy_;
  std::string build_script_;
  std::unique_ptr<bridge::CommandThread> commands_;
  std::unique_ptr<lb::Server> server_;
  std::vector<std::weak_ptr<Session>> sessions_;  // the bridge's thread only
};
}  // namespace

bool requested() {
  const char* v = std::getenv("VELTO_TEST_BRIDGE");
  return v != nullptr && std::string_view(v) == "1";
}

Result<std::unique_ptr<TestBridge>> TestBridge::start(TestBridgeConfig config) {
  auto bridge = std::make_unique<LoopbackTestBridge>(std::move(config));
  VELTO_TRY(bridge->start());
  return std::unique_ptr<TestBridge>(std::move(bridge));
}

}  // namespace shell::test_bridge

#endif  // VELTO_TEST_KIT
