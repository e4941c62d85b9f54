// The request pipeline spoken to over real HTTP: routing, the order of the checks, body limits,
// keep-alive and the request log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <thread>

#include "api/support.hpp"
#include "velto_log/log.hpp"

using namespace api_test;
using testing::HasSubstr;
using velto_log::Level;

namespace {

const std::string kFillBody = fill_json("f1", "buy", 1, 100.0);
const std::string kPosition =
    R"({"instrument":"NQ 03-25","account":"SIM101","net_position":0,"average_price":0,"timestamp":"2025-05-01T14:03:22Z"})";
const std::string kTag = R"({"timestamp":"2025-05-01T14:03:22Z"})";

// A valid body padded after its object with blanks to exactly `size` bytes.
std::string padded(const std::string& json, std::size_t size) {
  return json + std::string(size - json.size(), ' ');
}

std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += piece) {
    std::size_t n = std::min(piece, body.size() - i);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body.substr(i, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

using Millis = std::chrono::milliseconds;

// Sends `bytes` one at a time `gap` apart (all at once when `gap` is zero) and reads what comes
// back; answers how long after the first byte the server closed the connection, or none when it
// was still open after `limit`.
std::optional<Millis> closed_after(Client& c, std::string_view bytes, Millis gap, Millis limit) {
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
  };
  std::size_t sent = 0;
  boost::system::error_code ec;
  if (gap.count() == 0) {
    asio::write(c.socket(), asio::buffer(bytes), ec);
    sent = bytes.size();
  }
  while (elapsed() < limit) {
    if (sent < bytes.size()) {
      asio::write(c.socket(), asio::buffer(bytes.substr(sent, 1)), ec);
      ++sent;
    }
    pollfd p{.fd = c.socket().native_handle(), .events = POLLIN, .revents = 0};
    const Millis wait = gap.count() > 0 ? gap : Millis(20);
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) continue;
    char scratch[4096];
    c.socket().read_some(asio::buffer(scratch), ec);
    if (ec) return elapsed();
  }
  return std::nullopt;
}

}  // namespace

TEST(ApiHttp, StalledClientsAreCutOffByTheirDeadline) {
  Harness::Options o;
  o.timeouts = {.idle = Millis(1500), .request = Millis(300), .linger = Millis(200)};
  Harness h(o);
  ASSERT_TRUE(h.start());
  const std::string head =
      "POST /v1/fills HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer() + "\r\n" + kJson + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    Millis gap;
    Millis at_least, before;
  } cases[] = {
      // Nothing sent: the idle time, not the request's.
      {"silent", "", Millis(0), Millis(1400), Millis(3000)},
      {"head stops halfway", "POST /v1/fills HTTP/1.1\r\nHost: 127", Millis(0), Millis(250), Millis(1200)},
      {"body stops short", head + "Content-Length: 100\r\n\r\n{\"fill_id\"", Millis(0), Millis(250),
       Millis(1200)},
      // Every byte comes well inside the request time: the deadline covers the whole request.
      {"head trickles", head + std::string(200, 'x'), Millis(40), Millis(250), Millis(1200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = h.client();
    auto closed = closed_after(client, c.bytes, c.gap, Millis(4000));
    ASSERT_TRUE(closed) << "still open";
    EXPECT_GE(*closed, c.at_least);
    EXPECT_LT(*closed, c.before);
  }

  // Between requests a kept-alive connection has the idle time, however short a request's is.
  Client client = h.client();
  EXPECT_EQ(client.request("POST", "/v1/fills", {bearer(), kJson}, kFillBody).status, 202u);
  std::this_thread::sleep_for(Millis(700));
  EXPECT_EQ(client.request("GET", "/v1/health", {bearer()}).status, 200u);
  EXPECT_EQ(client.request("GET", "/v1/health", {bearer()}).status, 200u);
}

TEST(ApiHttp, StatusPrecedence) {
  Harness h;
  ASSERT_TRUE(h.start());
  const std::string big(70'000, 'x');
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    unsigned status;
    std::string body_expect;  // exact, or a prefix when it ends with "*"
    std::string allow = {};
  } cases[] = {
      {"unknown path, no token", "GET", "/v1/nothing", {}, std::nullopt, 404, ""},
      {"trailing slash", "GET", "/v1/health/", {bearer()}, std::nullopt, 404, ""},
      {"root", "POST", "/", {}, "x", 404, ""},
      {"GET on fills, no token", "GET", "/v1/fills", {}, std::nullopt, 405, "", "POST"},
      {"HEAD on fills", "HEAD", "/v1/fills", {bearer()}, std::nullopt, 405, "", "POST"},
      {"PUT on health, no token", "PUT", "/v1/health", {}, std::nullopt, 405, "", "GET,HEAD,POST"},
      {"DELETE on tag", "DELETE", "/v1/tag", {}, std::nullopt, 405, "", "POST"},
      {"no token", "POST", "/v1/fills", {kJson}, kFillBody, 401, R"({"error":"unauthorized"})"},
      {"wrong token, huge body",
       "POST",
       "/v1/fills",
       {bearer("nope"), kJson},
       big,
       401,
       R"({"error":"unauthorized"})"},
      {"wrong token, plain text",
       "POST",
       "/v1/tag",
       {bearer("x"), "Content-Type: text/plain"},
       "hi",
       401,
       R"({"error":"unauthorized"})"},
      {"lower-case scheme",
       "GET",
       "/v1/health",
       {std::string("Authorization: bearer ") + kToken},
       std::nullopt,
       401,
       R"({"error":"unauthorized"})"},
      {"two blanks",
       "GET",
       "/v1/health",
       {std::string("Authorization: Bearer  ") + kToken},
       std::nullopt,
       401,
       R"({"error":"unauthorized"})"},
      {"scheme alone",
       "GET",
       "/v1/health",
       {"Authorization: Bearer"},
       std::nullopt,
       401,
       R"({"error":"unauthorized"})"},
      {"good token, 70,000 bytes of JSON",
       "POST",
       "/v1/position",
       {bearer(), kJson},
       padded(kPosition, 70'000),
       413,
       R"({"detail":"Failed to buffer the request body: length limit exceeded","error":"invalid_position"})"},
      {"good token, plain text",
       "POST",
       "/v1/fills",
       {bearer(), "Content-Type: text/plain"},
       kFillBody,
       415,
       R"({"detail":"Expected request with `Content-Type: application/json`","error":"invalid_fill"})"},
      {"no content type",
       "POST",
       "/v1/tag",
       {bearer()},
       kTag,
       415,
       R"({"detail":"Expected request with `Content-Type: application/json`","error":"invalid_tag"})"},
      {"charset parameter",
       "POST",
       "/v1/tag",
       {bearer(), "Content-Type: application/json; charset=utf-8"},
       kTag,
       200,
       R"({"clipped":false,*)"},
      {"+json type",
       "POST",
       "/v1/position",
       {bearer(), "Content-Type: application/vnd.velto+json"},
       kPosition,
       202,
       R"({"changed":false,"status":"reconciled"})"},
      {"not JSON",
       "POST",
       "/v1/fills",
       {bearer(), kJson},
       "{",
       400,
       R"({"detail":"Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1","error":"invalid_fill"})"},
      {"empty body",
       "POST",
       "/v1/fills",
       {bearer(), kJson},
       "",
       400,
       R"({"detail":"Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0","error":"invalid_fill"})"},
      {"missing field",
       "POST",
       "/v1/tag",
       {bearer(), kJson},
       "{}",
       422,
       R"({"detail":"Failed to deserialize the JSON body into the target type: missing field `timestamp` at line 1 column 2","error":"invalid_tag"})"},
      {"size 0 and price -1",
       "POST",
       "/v1/fills",
       {bearer(), kJson},
       fill_json("z", "buy", 0, -1.0),
       400,
       R"({"detail":"size must be greater than 0","error":"invalid_fill"})"},
      {"blank instrument and empty account",
       "POST",
       "/v1/position",
       {bearer(), kJson},
       R"({"instrument":"   ","account":"","net_position":0,"average_price":0,"timestamp":"2025-05-01T14:03:22Z"})",
       400,
       R"({"detail":"instrument must be non-empty","error":"invalid_position"})"},
  };
  for (const auto& c : cases) {
    Client client = h.client();
    Response r = client.request(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.body_expect.ends_with("*")) {
      EXPECT_THAT(r.body, testing::StartsWith(c.body_expect.substr(0, c.body_expect.size() - 1))) << c.name;
    } else {
      EXPECT_EQ(r.body, c.body_expect) << c.name;
    }
    EXPECT_EQ(r.header("allow"), c.allow) << c.name;
    if (!r.body.empty()) {
      EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
    }
  }
  // Nothing that was refused left a row behind.
  EXPECT_EQ(h.count("fills"), 0);
  EXPECT_EQ(h.count("markers"), 1);
}

TEST(ApiHttp, KeepAliveAcrossRequests) {
  Harness h;
  ASSERT_TRUE(h.start());
  Client c = h.client();
  EXPECT_EQ(c.request("GET", "/v1/health", {bearer()}).status, 200u);
  EXPECT_EQ(c.request("POST", "/v1/fills", {bearer(), kJson}, kFillBody).status, 202u);
  EXPECT_EQ(c.request("GET", "/v1/nothing").status, 404u);
  EXPECT_EQ(c.request("POST", "/v1/fills", {kJson}).status, 401u);
  Response last = c.request("POST", "/v1/position", {bearer(), kJson}, kPosition);
  EXPECT_EQ(last.status, 202u);
  EXPECT_TRUE(last.keep_alive);

  // Requests sent back to back in one write are answered one after the other, in order.
  Client piped = h.client();
  piped.send(Client::format("POST", "/v1/fills", {bearer(), kJson}, fill_json("f2", "buy", 1, 100.0)) +
             Client::format("GET", "/v1/nothing", {}, std::nullopt) +
             Client::format("POST", "/v1/tag", {bearer(), kJson}, kTag));
  EXPECT_EQ(piped.read_response().status, 202u);
  EXPECT_EQ(piped.read_response().status, 404u);
  EXPECT_EQ(piped.read_response().status, 200u);
}

TEST(ApiHttp, BodyLimitWithContentLengthAndChunked) {
  Harness h;
  ASSERT_TRUE(h.start());
  const std::string too_big =
      R"({"detail":"Failed to buffer the request body: length limit exceeded","error":"invalid_fill"})";

  {
    Client c = h.client();
    EXPECT_EQ(c.request("POST", "/v1/fills", {bearer(), kJson}, padded(fill_json("a", "buy", 1, 1.0), 65'536))
                  .status,
              202u);
    // The connection carries on after a body that was read whole.
    EXPECT_EQ(c.request("GET", "/v1/health", {bearer()}).status, 200u);
  }
  {
    Client c = h.client();
    Response r =
        c.request("POST", "/v1/fills", {bearer(), kJson}, padded(fill_json("b", "buy", 1, 1.0), 65'537));
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, too_big);
    // The body was not read: the connection ends with the answer.
    EXPECT_FALSE(r.keep_alive);
    EXPECT_TRUE(c.closed_by_server());
  }
  for (std::size_t size : {65'536u, 65'537u}) {
    Client c = h.client();
    std::string body = padded(fill_json("c" + std::to_string(size), "buy", 1, 1.0), size);
    c.send("POST /v1/fills HTTP/1.1\r\nHost: x\r\n" + bearer() + "\r\n" + kJson +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 10'000));
    Response r = c.read_response();
    if (size == 65'536u) {
      EXPECT_EQ(r.status, 202u);
    } else {
      EXPECT_EQ(r.status, 413u);
      EXPECT_EQ(r.body, too_big);
    }
  }
  EXPECT_EQ(h.count("fills"), 2);
}

TEST(ApiHttp, UnreadBodyClosesTheConnection) {
  Harness h;
  ASSERT_TRUE(h.start());
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::string> headers;
    unsigned status;
  } cases[] = {
      {"404 with a body", "POST", "/v1/elsewhere", {bearer(), kJson}, 404},
      {"405 with a body", "PUT", "/v1/fills", {bearer(), kJson}, 405},
      {"401 with a body", "POST", "/v1/fills", {kJson}, 401},
      {"415 with a body", "POST", "/v1/fills", {bearer(), "Content-Type: text/plain"}, 415},
  };
  for (const auto& c : cases) {
    Client client = h.client();
    Response r = client.request(c.method, c.target, c.headers, kFillBody);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_FALSE(r.keep_alive) << c.name;
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
  // A health poll's body is read and dropped, so its connection stays open.
  Client client = h.client();
  EXPECT_EQ(client.request("POST", "/v1/health", {bearer(), kJson}, "{\"ignored\":true}").status, 200u);
  EXPECT_EQ(client.request("GET", "/v1/health", {bearer()}).status, 200u);
}

// A body announced and never sent is not waited for before the token is checked, on any route.
TEST(ApiHttp, WithoutATokenNoRouteWaitsForTheBody) {
  Harness h;
  ASSERT_TRUE(h.start());
  for (const char* route : {"GET /v1/health", "POST /v1/fills", "POST /v1/position", "POST /v1/tag"}) {
    SCOPED_TRACE(route);
    Client client = h.client();
    const auto started = std::chrono::steady_clock::now();
    client.send(std::string(route) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kJson +
                "\r\nContent-Length: 100\r\n\r\n");
    Response r = client.read_response();
    EXPECT_EQ(r.status, 401u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(r.keep_alive);
  }
}

// Anyone on the machine can reach the port without a token: a request the HTTP parser refuses
// gets a bare 400 on a closing connection, and the service goes on serving.
TEST(ApiHttp, MalformedRequestHeadGets400AndTheServiceGoesOn) {
  Harness h;
  ASSERT_TRUE(h.start());
  const std::string heads[] = {
      "GET /v1/health HTTP/1.1\r\nHost: x\r\nX-Velto-Sidecar: a\x01/b\r\n" + bearer() + "\r\n\r\n",
      "GET /v1/he\x01lth HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /v1/fills HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
  };
  for (const auto& head : heads) {
    Client c = h.client();
    c.send(head);
    Response r = c.read_response();
    EXPECT_EQ(r.status, 400u) << head;
    EXPECT_EQ(r.body, "") << head;
    EXPECT_TRUE(c.closed_by_server()) << head;
  }
  EXPECT_EQ(h.client().request("GET", "/v1/health", {bearer()}).status, 200u);
}

TEST(ApiHttp, HeadOnHealthHasNoBody) {
  Harness h;
  ASSERT_TRUE(h.start());
  Client c = h.client();
  Response get = c.request("GET", "/v1/health", {bearer()});
  Response head = c.request("HEAD", "/v1/health", {bearer()});
  Response post = c.request("POST", "/v1/health", {bearer()});
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(post.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(get.body,
            R"({"api_version":"v1","sidecars":[],"status":"ok","test_nonce":null,"test_requested":false})");
  // The connection still works after the body-less answer.
  EXPECT_EQ(c.request("GET", "/v1/health", {bearer()}).body, get.body);
}

TEST(ApiHttp, ExpectContinueGetsTheGoAhead) {
  Harness h;
  ASSERT_TRUE(h.start());
  Client c = h.client();
  c.send("POST /v1/fills HTTP/1.1\r\nHost: x\r\n" + bearer() + "\r\n" + kJson +
         "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(kFillBody.size()) + "\r\n\r\n");
  std::string interim(25, '\0');
  boost::asio::read(c.socket(), boost::asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send(kFillBody);
  EXPECT_EQ(c.read_response().status, 202u);
}

TEST(ApiHttp, RepeatedHeaderTakesTheFirstValue) {
  Harness h;
  ASSERT_TRUE(h.start());
  Client c = h.client();
  EXPECT_EQ(c.request("GET", "/v1/health", {bearer(), bearer("second")}).status, 200u);
  EXPECT_EQ(c.request("GET", "/v1/health", {bearer("first"), bearer()}).status, 401u);
  // Header names match whatever their case.
  EXPECT_EQ(c.request("GET", "/v1/health", {std::string("AUTHORIZATION: Bearer ") + kToken}).status, 200u);
}

TEST(ApiHttp, RequestLogLevels) {
  velto_log::testing::Capture cap;
  Harness h;
  ASSERT_TRUE(h.start());
  Client c = h.client();
  c.request("GET", "/v1/health?probe=1", {bearer()});
  c.request("POST", "/v1/fills", {bearer(), kJson}, kFillBody);
  c.request("GET", "/v1/fills");
  const std::string tried = "attempted-token-value";
  c.request("POST", "/v1/tag", {bearer(tried), kJson}, kTag);
  h.stop();

  // Neither the token nor a refused one is ever written to the log.
  for (const auto& e : cap.events()) {
    std::string all = e.message;
    for (const auto& f : e.fields)
      all += " " + f.value;
    EXPECT_EQ(all.find(kToken), std::string::npos) << all;
    EXPECT_EQ(all.find(tried), std::string::npos) << all;
  }

  std::vector<std::string> lines;
  for (const auto& e : cap.events()) {
    if (e.message != "request" || e.target != "qz_core::api") continue;
    std::string line = std::string(velto_log::level_name(e.level));
    for (const auto& f : e.fields)
      if (f.name != "elapsed_ms") line += " " + f.name + "=" + f.value;
    lines.push_back(line);
  }
  EXPECT_THAT(lines, testing::ElementsAre("DEBUG method=GET path=/v1/health status=200",
                                          "INFO method=POST path=/v1/fills status=202",
                                          "WARN method=GET path=/v1/fills status=405",
                                          "WARN method=POST path=/v1/tag status=401"));
}

TEST(ApiHttp, JournalHeldByAnotherConnectionGives500) {
  velto_log::testing::Capture cap;
  Harness h;
  ASSERT_TRUE(h.start());
  auto other = store::Connection::open(h.root() / "app.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(store::execute(*other, "BEGIN EXCLUSIVE"));

  Client c = h.client();
  const std::string internal = R"({"error":"internal"})";
  Response fill = c.request("POST", "/v1/fills", {bearer(), kJson}, kFillBody);
  EXPECT_EQ(fill.status, 500u);
  EXPECT_EQ(fill.body, internal);
  Response pos = c.request("POST", "/v1/position", {bearer(), kJson},
                           R"({"instrument":"ES","account":"A","net_position":2,"average_price":5000,)"
                           R"("timestamp":"2025-05-01T14:03:22Z"})");
  EXPECT_EQ(pos.status, 500u);
  EXPECT_EQ(pos.body, internal);
  Response tag = c.request("POST", "/v1/tag", {bearer(), kJson}, kTag);
  EXPECT_EQ(tag.status, 500u);
  EXPECT_EQ(tag.body, internal);

  // The engine was never fed.
  EXPECT_FALSE(h.open_position("NQ 03-25", "SIM101"));
  EXPECT_FALSE(h.open_position("ES", "A"));
  EXPECT_THAT(cap.messages(Level::Error, "qz_core::api"),
              testing::Contains(testing::StartsWith("persist fill f1 failed: ")));
  EXPECT_THAT(cap.messages(Level::Error, "qz_core::api"),
              testing::Contains(testing::StartsWith("post_tag: create_marker failed: ")));

  ASSERT_TRUE(store::execute(*other, "ROLLBACK"));
  EXPECT_EQ(c.request("POST", "/v1/fills", {bearer(), kJson}, kFillBody).status, 202u);
  EXPECT_EQ(h.count("markers"), 0);
}

TEST(ApiHttp, AHandlerWaitingForTheJournalDoesNotHoldUpOtherConnections) {
  Harness::Options o;
  o.busy_timeout = std::chrono::milliseconds(60'000);
  Harness h(o);
  ASSERT_TRUE(h.start());
  auto other = store::Connection::open(h.root() / "app.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(store::execute(*other, "BEGIN EXCLUSIVE"));

  std::atomic<unsigned> fill_status{0};
  std::thread poster([&] {
    Client c = h.client();
    fill_status = c.request("POST", "/v1/fills", {bearer(), kJson}, kFillBody).status;
  });
  // The fill's handler is stuck on the lock; health on another connection still answers.
  Client c = h.client();
  EXPECT_EQ(c.request("GET", "/v1/health", {bearer()}).status, 200u);
  EXPECT_EQ(fill_status.load(), 0u);
  ASSERT_TRUE(store::execute(*other, "ROLLBACK"));
  poster.join();
  EXPECT_EQ(fill_status.load(), 202u);
}
