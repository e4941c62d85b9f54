#if VELTO_TEST_KIT
#include "shell/test_bridge/test_bridge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "http_client.hpp"
#include "shell/shell_commands/shell_commands.hpp"
#include "velto_json/value.hpp"
#include "velto_testing/temp_dir.hpp"

namespace shell::page {
const AssetTable& test_page_assets();
}

namespace {
namespace fs = std::filesystem;
namespace tb = shell::test_bridge;
using shell_test::http_request;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A kept answer whose strings read like the frame's own keys.
constexpr const char* kKeptText = R"([{"note":"a,\"result\":1}"}, 1.50])";

struct Bridge {
  velto_testing::TempDir tmp;
  fs::path clips = tmp / "Velto" / "clips";
  std::unique_ptr<tb::TestBridge> bridge;
  std::string token;
  std::string host;

  Bridge() {
    velto_testing::write_file(clips / "t1" / "main.mp4", std::string(5000, 'm'));
    velto_testing::write_file(tmp / "Velto" / "app.db", "journal");
    auto scope = std::make_shared<shell::asset_protocol::Scope>();
    if (!scope->allow_folder(clips)) throw std::runtime_error("scope");
    tb::TestBridgeConfig config;
    config.data_dir = tmp / "Velto";
    config.assets = &shell::page::test_page_assets();
    config.build.auth_url = "http://127.0.0.1:9999";
    config.connect_origins = {"http://127.0.0.1:9999"};
    config.media_scope = scope;
    config.command_handler = shell::shell_commands::route(
        shell::acl::access_tables(), shell::shell_commands::Services{}, [](shell::bridge::Invocation& call) {
          // A kept answer, tagged "k1" to a call that asks for tags, the same again to one that names it.
          if (call.command == "kept") {
            if (!call.known) {
              call.reply.resolve(kKeptText);
            } else if (call.known == "k1") {
              call.reply.resolve_same("k1");
            } else {
              call.reply.resolve_tagged(std::make_shared<const std::string>(kKeptText), "k1");
            }
            return true;
          }
          if (call.command != "echo") return false;
          const auto& json = std::get<shell::bridge::JsonPayload>(call.payload).text;
          call.reply.resolve(R"({"window":")" + call.window_label + R"(","args":)" + json + "}");
          return true;
        });
    auto started = tb::TestBridge::start(std::move(config));
    if (!started) throw std::runtime_error(started.error().chain());
    bridge = std::move(*started);
    host = "127.0.0.1:" + std::to_string(bridge->port());
    auto state = velto_json::parse_value(velto_testing::read_file(tmp / "Velto" / "test-bridge.json"));
    if (!state) throw std::runtime_error("state file");
    token = state->find("token")->as_string();
  }
  std::string cookie() const { return std::string(tb::kCookie) + "=" + token; }
  shell_test::HttpAnswer get(const std::string& target, Headers headers = {},
                             std::string host_header = "") const {
    return http_request(bridge->port(), "GET", target, host_header.empty() ? host : host_header, headers);
  }
};

// A WebSocket client on the bridge's "/__bridge"; an empty `error` once it is open.
struct Socket {
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws{io};
  std::string error;

  Socket(const Bridge& b, const std::string& origin, const std::string& cookie) {
    namespace websocket = boost::beast::websocket;
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(ws).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), b.bridge->port()), ec);
    if (ec) {
      error = ec.message();
      return;
    }
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(boost::beast::http::field::origin, origin);
      if (!cookie.empty()) req.set(boost::beast::http::field::cookie, cookie);
    }));
    websocket::response_type res;
    ws.handshake(res, b.host, "/__bridge", ec);
    if (ec) error = std::to_string(res.result_int());
  }
  void send(const std::string& text) { ws.write(boost::asio::buffer(text)); }
  std::string receive() {
    boost::beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) return "read failed: " + ec.message();
    return boost::beast::buffers_to_string(buffer.data());
  }
};

TEST(TestBridge, SignsInWithTheTokenThenServesPageScriptAndMediaToTheCookieOnly) {
  Bridge b;
  struct stat st {};
  ASSERT_EQ(::stat((b.tmp / "Velto" / "test-bridge.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(b.token.size(), 64u);
  EXPECT_EQ(b.bridge->origin(), "http://" + b.host);

  auto signin = b.get("/?t=" + b.token);
  EXPECT_EQ(signin.status, 302);
  EXPECT_EQ(signin.header("Location"), "/");
  EXPECT_EQ(signin.header("Set-Cookie"), b.cookie() + "; Path=/; HttpOnly; SameSite=Strict");

  const Headers with_cookie{{"Cookie", "theme=1; " + b.cookie()}};
  auto page = b.get("/", with_cookie);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html");
  const auto policy = page.header("Content-Security-Policy");
  EXPECT_NE(policy.find("connect-src 'self' ws://" + b.host + " http://127.0.0.1:9999;"), std::string::npos)
      << policy;
  EXPECT_NE(policy.find("media-src 'self';"), std::string::npos) << policy;

  auto script = b.get("/velto-build.js", with_cookie);
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("Content-Type"), "text/javascript");
  EXPECT_NE(script.body.find(R"("authUrl":"http://127.0.0.1:9999")"), std::string::npos) << script.body;
  EXPECT_NE(script.body.find(R"("mediaBase":"http://)" + b.host + R"(/asset/")"), std::string::npos)
      << script.body;

  const auto clip = "/asset/" + shell::asset_protocol::url_for_path("", b.clips / "t1" / "main.mp4");
  auto part = b.get(clip, {{"Cookie", b.cookie()}, {"Range", "bytes=10-19"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 10-19/5000");
  EXPECT_EQ(part.body, std::string(10, 'm'));
  EXPECT_EQ(
      b.get("/asset/" + shell::asset_protocol::url_for_path("", b.tmp / "Velto" / "app.db"), with_cookie)
          .status,
      403);

  // Everything else is refused: no cookie, a wrong cookie or token, another Host.
  const struct {
    const char* what;
    shell_test::HttpAnswer answer;
  } refused[] = {
      {"no cookie", b.get("/")},
      {"no cookie for the script", b.get("/velto-build.js")},
      {"no cookie for media", b.get(clip)},
      {"a wrong cookie", b.get("/", {{"Cookie", std::string(tb::kCookie) + "=" + std::string(64, '0')}})},
      {"a wrong token", b.get("/?t=" + std::string(64, '0'))},
      {"a short token", b.get("/?t=" + b.token.substr(0, 10))},
      {"another host", b.get("/", with_cookie, "localhost:" + std::to_string(b.bridge->port()))},
      {"another host signing in", b.get("/?t=" + b.token, {}, "evil.example")},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(r.answer.status, 403) << r.what;
    EXPECT_EQ(r.answer.header("Set-Cookie"), "") << r.what;
  }
}

TEST(TestBridge, CarriesCallsRepliesAndEventsOnTheSocket) {
  Bridge b;
  // The socket needs the cookie and the bridge's own Origin.
  EXPECT_EQ(Socket(b, b.bridge->origin(), "").error, "403");
  EXPECT_EQ(Socket(b, "http://evil.example", b.cookie()).error, "403");
  EXPECT_EQ(Socket(b, "velto://app", b.cookie()).error, "403");

  Socket s(b, b.bridge->origin(), b.cookie());
  ASSERT_EQ(s.error, "");
  s.send(R"({"id":1,"cmd":"echo","args":{"tradeId":7}})");
  // The answer's text stands in the frame as the core wrote it.
  EXPECT_EQ(s.receive(), R"({"id":1,"result":{"window":"main","args":{"tradeId":7}}})");
  s.send(R"({"id":2,"cmd":"plugin:opener|open_path","args":{"path":"/bin/sh"}})");
  EXPECT_EQ(s.receive(), R"({"id":2,"error":"Command plugin:opener|open_path not allowed by ACL"})");
  s.send(R"({"id":3,"cmd":"plugin:dialog|message"})");
  EXPECT_EQ(s.receive(), R"({"id":3,"error":"plugin:dialog|message is not available in this shell"})");
  s.send(R"({"id":4,"args":{}})");
  EXPECT_EQ(s.receive(), R"({"id":4,"error":"a command call must name its command in cmd"})");
  s.send(R"(not json)");  // dropped: it has no id to answer
  s.send(R"({"cmd":"echo"})");
  ASSERT_TRUE(b.bridge->emit("marker-added", R"({"id":1,"note":null})"));
  EXPECT_EQ(s.receive(), R"({"event":"marker-added","payload":"{\"id\":1,\"note\":null}"})");
  EXPECT_FALSE(b.bridge->emit("bad name!", "null"));
}

TEST(TestBridge, KeptAnswersComeWithTheirTagAndTheirTextAsTheCoreWroteIt) {
  Bridge b;
  Socket s(b, b.bridge->origin(), b.cookie());
  ASSERT_EQ(s.error, "");
  struct {
    const char* call;
    std::string frame;
  } cases[] = {
      {R"({"id":1,"cmd":"kept","args":{}})", std::string(R"({"id":1,"result":)") + kKeptText + "}"},
      {R"({"id":2,"cmd":"kept","args":{},"known":""})",
       std::string(R"({"id":2,"tag":"k1","result":)") + kKeptText + "}"},
      {R"({"id":3,"cmd":"kept","args":{},"known":"k1"})", R"({"id":3,"same":"k1"})"},
  };
  for (const auto& c : cases) {
    s.send(c.call);
    const std::string frame = s.receive();
    EXPECT_EQ(frame, c.frame) << c.call;
    // The frame is JSON, and the text is cut out of it unchanged.
    EXPECT_TRUE(velto_json::parse_value(frame)) << frame;
    if (frame.find("same") == std::string::npos) {
      EXPECT_EQ(tb::result_text(frame), std::optional<std::string_view>(kKeptText)) << c.call;
    }
  }
  for (const char* other : {R"({"id":4,"error":"a,\"result\":1"})", R"({"id":4,"same":"k1"})",
                            R"({"event":"x","payload":"{\"id\":1,\"result\":2}"})"}) {
    EXPECT_EQ(tb::result_text(other), std::nullopt) << other;
  }
}

}  // namespace
#endif
