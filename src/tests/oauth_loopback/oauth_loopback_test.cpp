// The sign-in listener: its request reading, page and event, over real sockets on 127.0.0.1 with
// a raw TCP client and with curl.
#include "oauth_loopback/oauth_loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "oauth_loopback/runtime.hpp"
#include "velto_base/uuid.hpp"

namespace {

namespace ol = app::oauth_loopback;
using namespace std::chrono_literals;
using ol::OauthCallback;

OauthCallback cb(std::optional<std::string> code = {}, std::optional<std::string> state = {},
                 std::optional<std::string> error = {}, std::optional<std::string> error_code = {},
                 std::optional<std::string> error_description = {}) {
  return OauthCallback{std::move(code), std::move(state), std::move(error), std::move(error_code),
                       std::move(error_description)};
}

// ---- the request, the query and the page ----

TEST(RequestTarget, IsTheSecondPieceOfTheFirstLine) {
  struct Case {
    std::string request;
    std::optional<std::string> target;
  } cases[] = {
      {"GET /cb?code=1 HTTP/1.1\r\nHost: x\r\n\r\n", "/cb?code=1"},
      {"GET   /a \t HTTP/1.1\n", "/a"},
      {"GET /a\r\n", "/a"},
      {"GET /no-line-end", "/no-line-end"},
      {"GET\xE2\x80\x83/em-space HTTP/1.1\r\n", "/em-space"},  // U+2003 is white space
      {"GET\r\n/next-line\r\n", std::nullopt},
      {"GET", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ol::request_target(c.request), c.target) << c.request;
}

TEST(ParseQuery, DecodesTheFiveKeysOnly) {
  struct Case {
    std::optional<std::string> target;
    OauthCallback want;
  } cases[] = {
      {std::nullopt, {}},
      {"/favicon.ico", {}},
      {"/cb?state=x+y%2B%zz", cb({}, "x y+%zz")},
      {"/cb?code=1&code=2", cb("2")},
      {"/cb?Code=1&code", {}},
      {"/cb?&&code=a&&", cb("a")},
      {"/cb?code=", cb("")},
      {"/cb?code=a=b", cb("a=b")},
      {"/cb?code=%4", cb("%4")},
      {"/cb?code=%e2%9c%93", cb("\xE2\x9C\x93")},
      {"/cb?code=%ff", cb("\xEF\xBF\xBD")},
      {"/p?x=1?code=2", {}},
      {"/p?a=1&code=c&state=s&error=e&error_code=ec&error_description=a%3Cb", {"c", "s", "e", "ec", "a<b"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ol::parse_query(c.target), c.want) << c.target.value_or("(none)");
}

std::string page_of(std::string heading, std::string message) {
  return "<!doctype html><meta charset=utf-8><title>Velto</title><body style=\"font-family:system-ui;"
         "background:#14161a;color:#e6e6e6;display:grid;place-items:center;height:100vh;margin:0\"><div "
         "style=\"text-align:center\"><h2>" +
         heading + "</h2><p>" + message + "</p></div>";
}

TEST(RenderPage, SucceedsOnlyWithCodeAndStateAndEscapesTheDetail) {
  const std::string s = "S";
  const std::string fail = "✗ Sign-in failed";
  struct Case {
    OauthCallback callback;
    std::string page;
  } cases[] = {
      {cb("abc", "S"), page_of("✓ Signed in", "You can return to Velto.")},
      {cb("abc", "T"), page_of(fail, "Sign-in did not complete. Return to Velto and try again.")},
      {cb({}, "S"), page_of(fail, "Sign-in did not complete. Return to Velto and try again.")},
      {cb("abc", "S", "e"), page_of(fail, "e Return to Velto and try again.")},
      {cb({}, {}, "access_denied", {}, "a<b"), page_of(fail, "a&lt;b Return to Velto and try again.")},
      {cb({}, {}, "<&>\"'"), page_of(fail, "&lt;&amp;&gt;&quot;' Return to Velto and try again.")},
      {cb({}, {}, "&lt;"), page_of(fail, "&amp;lt; Return to Velto and try again.")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ol::render_page(c.callback, s), c.page);
  EXPECT_EQ(ol::render_page(cb("abc", "S"), s).size(), 268u);
  EXPECT_EQ(ol::render_page({}, s).size(), 305u);
  EXPECT_EQ(ol::render_page(cb({}, {}, "x", {}, "a<b"), s).size(), 286u);
}

TEST(OauthCallbackJson, HasAllFiveKeys) {
  EXPECT_EQ(ol::to_json(OauthCallback{}),
            R"({"code":null,"state":null,"error":null,"errorCode":null,"errorDescription":null})");
  EXPECT_EQ(ol::to_json(OauthCallback{"c", "s", "e", "ec", "d\""}),
            R"({"code":"c","state":"s","error":"e","errorCode":"ec","errorDescription":"d\""})");
  EXPECT_EQ(ol::to_json(ol::LoopbackStart{52141, "st"}), R"({"port":52141,"state":"st"})");
}

// ---- the listener ----

using oauth_loopback_test::Runtime;

struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;
  void add(std::string_view event, std::string_view payload) {
    std::lock_guard lock(mutex);
    got.emplace_back(event, payload);
    cv.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> wait_for(std::size_t n,
                                                            std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, limit, [&] { return got.size() >= n; });
    return got;
  }
};

int connect_to(std::uint16_t port, const char* address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &at.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// Sends the pieces (a pause between them), ends its side and reads the answer to its end.
std::string exchange(std::uint16_t port, std::vector<std::string> pieces) {
  int fd = connect_to(port);
  if (fd < 0) return "(refused)";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    (void)::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

std::string get(std::uint16_t port, const std::string& target) {
  return exchange(port, {"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n"});
}

bool refused(std::uint16_t port) {
  int fd = connect_to(port);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

// Waits for the listener to end and its port to refuse.
bool closes(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    if (refused(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

const std::string kSuccessAnswer = ol::http_answer(page_of("✓ Signed in", "You can return to Velto."));
const std::string kIncompleteAnswer =
    ol::http_answer(page_of("✗ Sign-in failed", "Sign-in did not complete. Return to Velto and try again."));

std::string callback_json(std::optional<std::string> code, std::optional<std::string> state,
                          std::optional<std::string> error = {},
                          std::optional<std::string> description = {}) {
  return ol::to_json(OauthCallback{code, state, error, std::nullopt, description});
}

struct Listening : ::testing::Test {
  Runtime runtime;
  Events events;
  ol::LoopbackStart started;

  void start(ol::ListenerConfig config = {}) {
    config.emit = [this](std::string_view e, std::string_view p) { events.add(e, p); };
    const std::uint16_t any[] = {0};
    auto s = ol::start(runtime.io.get_executor(), std::move(config), any);
    ASSERT_TRUE(s) << s.error().message();
    started = *s;
  }
  void SetUp() override { start(); }
};

TEST_F(Listening, TheExpectedStateWithACodeSignsInAndCloses) {
  EXPECT_TRUE(velto_base::is_uuid_v4(started.state));
  const std::string answer = get(started.port, "/auth/callback?code=abc&state=" + started.state);
  EXPECT_EQ(answer, kSuccessAnswer);
  EXPECT_NE(answer.find("\r\nContent-Length: 268\r\n"), std::string::npos);
  auto got = events.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "oauth-callback");
  EXPECT_EQ(got[0].second, callback_json("abc", started.state));
  EXPECT_TRUE(closes(started.port));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events.wait_for(2, 0ms).size(), 1u);
}

TEST_F(Listening, RequestsWithoutTheStateAreAnsweredAndListeningGoesOn) {
  struct Case {
    std::string target;
    std::string answer;
  } cases[] = {
      {"/auth/callback?code=abc&state=other", kIncompleteAnswer},
      {"/favicon.ico", kIncompleteAnswer},
      {"/auth/callback?code=abc&state=" + std::string(started.state.size(), 'A'), kIncompleteAnswer},
      // An error without the expected state cannot end the sign-in from another page.
      {"/auth/callback?error=access_denied&error_description=a%3Cb",
       ol::http_answer(page_of("✗ Sign-in failed", "a&lt;b Return to Velto and try again."))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get(started.port, c.target), c.answer) << c.target;
  }
  EXPECT_NE(kIncompleteAnswer.find("\r\nContent-Length: 305\r\n"), std::string::npos);
  EXPECT_EQ(exchange(started.port, {}), kIncompleteAnswer);  // connected and closed without a byte
  EXPECT_TRUE(events.wait_for(1, 200ms).empty());
  EXPECT_EQ(get(started.port, "/cb?code=abc&state=" + started.state), kSuccessAnswer);
  EXPECT_EQ(events.wait_for(1).size(), 1u);
}

TEST_F(Listening, AnErrorWithTheStateIsHandedOnEscapedOnThePage) {
  EXPECT_EQ(get(started.port, "/cb?error=access_denied&error_description=a%3Cb&state=" + started.state),
            ol::http_answer(page_of("✗ Sign-in failed", "a&lt;b Return to Velto and try again.")));
  auto got = events.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, callback_json(std::nullopt, started.state, "access_denied", "a<b"));
  EXPECT_TRUE(closes(started.port));
}

TEST_F(Listening, TheStateWithoutACodeIsHandedOnWithTheFailurePage) {
  EXPECT_EQ(get(started.port, "/cb?state=" + started.state), kIncompleteAnswer);
  auto got = events.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, callback_json(std::nullopt, started.state));
}

TEST_F(Listening, ARequestLineInPiecesIsReadToItsEnd) {
  EXPECT_EQ(exchange(started.port, {"GET /cb?code=abc&sta", "te=" + started.state + " HTTP/1.1\r\n\r\n"}),
            kSuccessAnswer);
  EXPECT_EQ(events.wait_for(1).size(), 1u);
}

TEST_F(Listening, OnlyTheFirst8192BytesAreRead) {
  const std::string head = "GET /cb?state=" + started.state + "&code=";
  const std::string request = head + std::string(9000, 'c') + " HTTP/1.1\r\n\r\n";
  (void)exchange(started.port, {request});
  auto got = events.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, callback_json(std::string(8192 - head.size(), 'c'), started.state));
}

TEST_F(Listening, ASilentClientIsDroppedAfterFiveSeconds) {
  const auto t0 = std::chrono::steady_clock::now();
  int silent = connect_to(started.port);
  ASSERT_GE(silent, 0);
  std::string real;
  std::thread caller([&] { real = get(started.port, "/cb?code=abc&state=" + started.state); });
  EXPECT_EQ(read_all(silent), kIncompleteAnswer);
  const auto held = std::chrono::steady_clock::now() - t0;
  ::close(silent);
  caller.join();
  EXPECT_GE(held, 4900ms);
  EXPECT_LT(held, 8s);
  EXPECT_EQ(real, kSuccessAnswer);
  EXPECT_EQ(events.wait_for(1).size(), 1u);
}

TEST_F(Listening, OnlyTheLoopbackAddressIsBound) {
  EXPECT_FALSE(refused(started.port));
  EXPECT_LT(connect_to(started.port, "127.0.0.2"), 0);
}

TEST_F(Listening, CurlGetsThePage) {
  const std::string command = "curl -s -i --max-time 10 'http://127.0.0.1:" + std::to_string(started.port) +
                              "/auth/callback?code=abc&state=" + started.state + "'";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p))
    out.append(buf.data(), n);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, kSuccessAnswer);
  EXPECT_EQ(events.wait_for(1).size(), 1u);
}

TEST(Listener, TheDeadlineClosesItWithoutAnEvent) {
  Runtime runtime;
  Events events;
  ol::ListenerConfig config;
  config.deadline = 300ms;
  config.emit = [&](std::string_view e, std::string_view p) { events.add(e, p); };
  const std::uint16_t any[] = {0};
  auto s = ol::start(runtime.io.get_executor(), config, any);
  ASSERT_TRUE(s);
  EXPECT_EQ(get(s->port, "/favicon.ico"), kIncompleteAnswer);
  EXPECT_TRUE(closes(s->port));
  EXPECT_TRUE(events.wait_for(1, 100ms).empty());
}

TEST(Listener, CloseAllEndsEveryListener) {
  Runtime runtime;
  const std::uint16_t any[] = {0};
  auto a = ol::start(runtime.io.get_executor(), {}, any);
  auto b = ol::start(runtime.io.get_executor(), {}, any);
  ASSERT_TRUE(a && b);
  ol::close_all();
  EXPECT_TRUE(closes(a->port));
  EXPECT_TRUE(closes(b->port));
}

// The fixed ports are the machine's: tests that take them run one at a time.
class FixedPorts {
 public:
  FixedPorts() : fd_(::open("/tmp/velto-test-loopback-ports.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FixedPorts() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

TEST(Listener, ThreeListenersTakeTheThreePortsAndAFourthFails) {
  FixedPorts lock;
  Runtime runtime;
  std::vector<ol::LoopbackStart> started;
  for (int i = 0; i < 3; ++i) {
    auto s = ol::start(runtime.io.get_executor(), {});
    ASSERT_TRUE(s) << s.error().message();
    started.push_back(*s);
  }
  EXPECT_EQ(started[0].port, 52141);
  EXPECT_EQ(started[1].port, 52142);
  EXPECT_EQ(started[2].port, 52143);
  EXPECT_NE(started[0].state, started[1].state);
  auto fourth = ol::start(runtime.io.get_executor(), {});
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().message(), "no free loopback port (52141-52143)");
  // Each listener checks only its own state.
  EXPECT_EQ(get(52142, "/cb?code=abc&state=" + started[0].state), kIncompleteAnswer);
  EXPECT_EQ(get(52142, "/cb?code=abc&state=" + started[1].state), kSuccessAnswer);
  EXPECT_TRUE(closes(52142));
  auto again = ol::start(runtime.io.get_executor(), {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, 52142);
  ol::close_all();
  for (std::uint16_t port : {52141, 52142, 52143})
    EXPECT_TRUE(closes(port));
}

}  // namespace
