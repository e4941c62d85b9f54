#include "tradovate_connector/socket/websocket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>

#include <boost/asio/strand.hpp>

#include "fakes/async_runtime.hpp"
#include "fakes/ws_server.hpp"
#include "tradovate_connector/runtime/select.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/test_ca.hpp"

namespace tradovate_connector::socket {
namespace {

using namespace std::chrono_literals;
using InboundKind = Inbound::Kind;

TEST(WebSocketUrl, PartsAndHostHeader) {
  struct Case {
    std::string_view url;
    Url want;
    std::string_view host_header;
  };
  const Case cases[] = {
      {"wss://demo.tradovateapi.com/v1/websocket",
       {true, "demo.tradovateapi.com", "443", "/v1/websocket"},
       "demo.tradovateapi.com"},
      {"ws://127.0.0.1:8123/v1/websocket?x=1#frag",
       {false, "127.0.0.1", "8123", "/v1/websocket?x=1"},
       "127.0.0.1:8123"},
      {"WS://host", {false, "host", "80", "/"}, "host"},
      {"ws://host:80?q", {false, "host", "80", "/?q"}, "host"},
      {"wss://host:8443/", {true, "host", "8443", "/"}, "host:8443"},
      {"ws://[::1]:9000/p", {false, "::1", "9000", "/p"}, "[::1]:9000"},
  };
  for (const auto& c : cases) {
    auto got = parse_url(c.url);
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.url;
    EXPECT_EQ(got->host_header(), c.host_header) << c.url;
  }
  for (std::string_view bad : {"https://host/", "ws://", "ws://:80/", "ws://host:99999/", "ws://user@host/",
                               "ws://host:8x/", "ws://[::1/"})
    EXPECT_FALSE(parse_url(bad).has_value()) << bad;
}

// A connection attempt driven from the test's thread, on a strand of the runtime.
struct Client {
  explicit Client(fakes::AsyncRuntime& rt) : strand(boost::asio::make_strand(rt.tasks())), rt_(rt) {}

  velto_base::Result<std::unique_ptr<WebSocket>> connect(std::string url, Options options = {}) {
    return rt_.run(open(strand, std::move(url), std::move(options)));
  }
  std::optional<Inbound> next(WebSocket& ws, std::chrono::milliseconds limit = 5s) {
    return rt_.run(take(strand, &ws, limit));
  }

  boost::asio::any_io_executor strand;

 private:
  static boost::asio::awaitable<velto_base::Result<std::unique_ptr<WebSocket>>> open(
      boost::asio::any_io_executor ex, std::string url, Options options) {
    co_await boost::asio::dispatch(ex, boost::asio::use_awaitable);
    auto attempt = open_websocket(ex, url, std::move(options));
    if (!attempt) co_return velto_base::fail(attempt.error());
    auto r = co_await (*attempt)->result().receive();
    if (!r) co_return velto_base::fail("no result");
    co_return std::move(*r);
  }
  static boost::asio::awaitable<std::optional<Inbound>> take(boost::asio::any_io_executor ex, WebSocket* ws,
                                                             std::chrono::milliseconds limit) {
    co_await boost::asio::dispatch(ex, boost::asio::use_awaitable);
    auto waker = std::make_shared<runtime::Waker>(ex);
    ws->inbound().wake(waker);
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto item = ws->inbound().try_receive()) co_return item;
      co_await runtime::sleep_on(*waker, until);
    }
    co_return std::nullopt;
  }
  fakes::AsyncRuntime& rt_;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TEST(WebSocket, TheUpgradeCarriesOnlyTheProtocolHeaders) {
  fakes::AsyncRuntime rt;
  fakes::FakePlatform platform;
  Client client(rt);
  auto ws = client.connect(platform.url());
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  auto peer = platform.peer(0);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target, "/v1/websocket");
  std::set<std::string> names;
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : peer->headers) {
    names.insert(lower(name));
    values[lower(name)] = value;
  }
  EXPECT_EQ(values["host"], "127.0.0.1:" + std::to_string(platform.port()));
  EXPECT_EQ(lower(values["upgrade"]), "websocket");
  EXPECT_EQ(lower(values["connection"]), "upgrade");
  EXPECT_EQ(values["sec-websocket-version"], "13");
  EXPECT_EQ(values["sec-websocket-key"].size(), 24u);  // 16 random bytes in base64
  EXPECT_EQ(peer->headers.size(), 5u);
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                          "sec-websocket-version"}));
  // Every connection gets a fresh key.
  auto again = client.connect(platform.url());
  ASSERT_TRUE(again.has_value());
  auto second = platform.peer(1);
  ASSERT_TRUE(second);
  auto key = [](const fakes::Peer& p) {
    for (const auto& [n, v] : p.headers)
      if (lower(n) == "sec-websocket-key") return v;
    return std::string();
  };
  EXPECT_NE(key(*peer), key(*second));
}

TEST(WebSocket, TheMailboxCarriesEveryKindOfItem) {
  fakes::AsyncRuntime rt;
  fakes::FakePlatform platform;
  Client client(rt);
  auto ws = client.connect(platform.url());
  ASSERT_TRUE(ws.has_value());
  auto peer = platform.peer(0);
  peer->send("o");
  peer->send_binary("bin");
  peer->ping();
  // Bigger than Beast's default limit of 16 MiB.
  std::string big(17u << 20, 'x');
  peer->send(big);
  peer->close(4000, "Access DENIED");
  auto a = client.next(**ws);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, InboundKind::Text);
  EXPECT_EQ(a->data, "o");
  auto b = client.next(**ws);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, InboundKind::Binary);
  EXPECT_EQ(b->data, "bin");
  auto c = client.next(**ws);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, InboundKind::Ping);
  auto d = client.next(**ws, 20s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, InboundKind::Text);
  EXPECT_EQ(d->data.size(), big.size());
  auto e = client.next(**ws);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, InboundKind::Close);
  EXPECT_EQ(e->close_reason, "Access DENIED");
}

TEST(WebSocket, ClosesAndEnds) {
  fakes::AsyncRuntime rt;
  fakes::FakePlatform platform;
  Client client(rt);

  // A close without payload carries no reason.
  auto quiet = client.connect(platform.url());
  ASSERT_TRUE(quiet.has_value());
  platform.peer(0)->close();
  auto closed = client.next(**quiet);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, InboundKind::Close);
  EXPECT_EQ(closed->close_reason, std::nullopt);

  // A connection dropped under the client is the end of the stream.
  auto dropped = client.connect(platform.url());
  ASSERT_TRUE(dropped.has_value());
  platform.peer(1)->drop();
  auto ended = client.next(**dropped);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, InboundKind::Ended);

  // Our close has no payload, and the server's answer ends it.
  auto ours = client.connect(platform.url());
  ASSERT_TRUE(ours.has_value());
  rt.run([](boost::asio::any_io_executor ex, WebSocket* ws) -> boost::asio::awaitable<void> {
    co_await boost::asio::dispatch(ex, boost::asio::use_awaitable);
    co_await ws->close();
  }(client.strand, ours->get()));
  auto peer = platform.peer(2);
  ASSERT_TRUE(peer->wait_for_end(5s));
  EXPECT_EQ(peer->client_close_was_empty(), true);
}

// A server that hangs up right after its close frame: the client's answer to the close, or the
// end of the handshake, then meets a connection that is gone (reset, not connected). The close
// frame has come all the same, and its reason is what the session must see.
TEST(WebSocket, ACloseReasonSurvivesAServerThatHangsUpAtOnce) {
  velto_testing::TempDir tmp;
  auto ca = velto_testing::make_test_ca(tmp.path());
  fakes::AsyncRuntime rt;
  Client client(rt);
  fakes::FakePlatform plain;
  fakes::FakePlatform secure(ca);
  struct Case {
    const char* name;
    fakes::FakePlatform& platform;
    Options options;
  } cases[] = {{"ws", plain, {}}, {"wss", secure, Options{ca.ca_file}}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t round = 0; round < 12; ++round) {
      auto ws = client.connect(c.platform.url(), c.options);
      ASSERT_TRUE(ws.has_value()) << ws.error().message();
      c.platform.peer(round)->close_and_hang_up(4001, "Unauthorized");
      std::optional<Inbound> end = client.next(**ws);
      ASSERT_TRUE(end) << "round " << round;
      EXPECT_EQ(end->kind, InboundKind::Close) << "round " << round << ": " << end->data;
      EXPECT_EQ(end->close_reason, "Unauthorized") << "round " << round;
    }
  }
}

TEST(WebSocket, SecureOnlyWithATrustedAuthority) {
  velto_testing::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "ours");
  std::filesystem::create_directories(tmp.path() / "theirs");
  auto ca = velto_testing::make_test_ca(tmp.path() / "ours");
  auto stranger = velto_testing::make_test_ca(tmp.path() / "theirs");
  fakes::AsyncRuntime rt;
  Client client(rt);

  fakes::FakePlatform trusted(ca);
  auto ws = client.connect(trusted.url(), Options{ca.ca_file});
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  trusted.peer(0)->send("o");
  auto open = client.next(**ws);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->data, "o");

  // The built-in roots alone know neither authority; another authority's file does not help.
  EXPECT_FALSE(client.connect(trusted.url()).has_value());
  fakes::FakePlatform untrusted(stranger);
  auto refused = client.connect(untrusted.url(), Options{ca.ca_file});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("tls handshake: ")) << refused.error().message();
}

TEST(WebSocket, BuiltInRootsAreThePublicTrustList) {
  std::string_view pem = builtin_roots_pem();
  std::size_t certs = 0;
  for (std::size_t at = pem.find("BEGIN CERTIFICATE"); at != std::string_view::npos;
       at = pem.find("BEGIN CERTIFICATE", at + 1))
    ++certs;
  EXPECT_GT(certs, 50u);
}

}  // namespace
}  // namespace tradovate_connector::socket
