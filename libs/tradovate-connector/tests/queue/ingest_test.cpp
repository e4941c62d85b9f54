#include "tradovate_connector/queue/ingest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/async_runtime.hpp"
#include "velto_testing/http_server.hpp"
#include "tradovate_connector/queue/payload.hpp"
#include "velto_log/log.hpp"

namespace tradovate_connector::queue {
namespace {

using velto_testing::Reply;
using OutcomeKind = DeliveryOutcome::Kind;

std::string outcome_text(const DeliveryOutcome& o) {
  switch (o.kind) {
    case OutcomeKind::Delivered:
      return "delivered";
    case OutcomeKind::Rejected:
      return "rejected: " + o.text;
    case OutcomeKind::RetryLater:
      return "retry: " + o.text;
  }
  return "?";
}

struct Fixture {
  fakes::AsyncRuntime rt;
  velto_testing::HttpServer server;

  DeliveryOutcome post(std::string_view path, std::string_view body, std::string base = {}) {
    IngestClient client(base.empty() ? server.base_url() : base, "ingest-token", rt.blocking(),
                        std::chrono::seconds(5));
    return rt.run(post_payload(client, path, body));
  }
};

TEST(ClassifyResponse, Order) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {202, R"({"status":"accepted"})", "delivered"},
      {202, R"({"status":"reconciled","changed":true})", "delivered"},
      {500, R"({"status":"accepted"})", "delivered"},
      {401, R"({"status":"reconciled"})", "delivered"},
      {202, R"({"status":"Accepted"})", "retry: status 202"},
      {200, "", "retry: status 200"},
      {200, "[]", "retry: status 200"},
      {200, R"({"status":"ok"})", "retry: status 200"},
      {200, R"({"status":["accepted"]})", "retry: status 200"},
      {401, R"({"error":"unauthorized"})", "retry: unauthorized — re-read sidecar.json"},
      {403, "forbidden", "rejected: forbidden"},
      {404, R"({"error":"nope"})", R"(rejected: {"error":"nope"})"},
      {400, "", "rejected: "},
      {499, "x", "rejected: x"},
      {503, "<html>", "retry: status 503"},
      {302, "", "retry: status 302"},
      {100, "", "retry: status 100"},
      {0, "", "retry: status 0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome_text(classify_response(c.status, c.body)), c.want) << c.status << " " << c.body;
}

TEST(PostPayload, RequestIsExact) {
  Fixture f;
  f.server.answer_all(Reply::json(202, R"({"status":"accepted"})"));
  std::string body = R"({"account":"A","fill_id":"TV:demo:1"})" + std::string(2048, ' ');
  EXPECT_EQ(outcome_text(f.post("/v1/fills", body)), "delivered");
  auto r = f.server.requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].target, "/v1/fills");
  EXPECT_EQ(r[0].body, body);
  EXPECT_EQ(r[0].header("Authorization"), "Bearer ingest-token");
  EXPECT_EQ(r[0].header("X-Velto-Sidecar"), "tradovate/1.0.0");
  EXPECT_EQ(r[0].header("Content-Type"), "application/json");
  EXPECT_EQ(r[0].header("Expect"), std::nullopt);
  EXPECT_EQ(r[0].header("Content-Length"), std::to_string(body.size()));
}

TEST(PostPayload, AnswersOverTheWire) {
  struct Case {
    Reply reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Reply::json(202, R"({"status":"accepted"})"), "delivered"},
      {Reply::json(500, R"({"status":"accepted"})"), "delivered"},
      {Reply::json(202, R"({"status":"Accepted"})"), "retry: status 202"},
      {Reply::text(200, ""), "retry: status 200"},
      {Reply::json(200, "[]"), "retry: status 200"},
      {Reply::json(401, R"({"error":"unauthorized"})"), "retry: unauthorized — re-read sidecar.json"},
      {Reply::json(403, R"({"error":"forbidden"})"), R"(rejected: {"error":"forbidden"})"},
      {Reply::text(404, "no such route"), "rejected: no such route"},
      {Reply::text(400, ""), "rejected: "},
      {Reply::json(422, R"({"error":"invalid_fill","detail":"size must be positive"})"),
       R"(rejected: {"error":"invalid_fill","detail":"size must be positive"})"},
      {Reply::text(503, "down"), "retry: status 503"},
      {Reply{302, {{"Location", "/elsewhere"}}, ""}, "retry: status 302"},
      // UTF-16LE with a byte-order mark.
      {Reply::text(
           202,
           std::string("\xFF\xFE{\0\"\0s\0t\0a\0t\0u\0s\0\"\0:\0\"\0a\0c\0c\0e\0p\0t\0e\0d\0\"\0}\0", 44),
           "application/json"),
       "delivered"},
      // A body that breaks off is read as empty: the accepted status in it does not count.
      {Reply::truncated(202, R"({"status":"accepted"})"), "retry: status 202"},
      {Reply::truncated(409, R"({"status":"no"})"), "rejected: "},
      // A charset parameter decides without a mark.
      {Reply::text(409, "caf\xE9", "text/plain; charset=ISO-8859-1"), "rejected: caf\xC3\xA9"},
      {Reply::text(409, "caf\xE9"), "rejected: caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.server.answer_all(c.reply);
    EXPECT_EQ(outcome_text(f.post("/v1/position", "{}")), c.want) << c.reply.status << " " << c.reply.body;
    EXPECT_EQ(f.server.count(), 1u);  // a redirect is not followed
  }
}

TEST(PostPayload, BaseUrlIsNotNormalised) {
  Fixture f;
  f.server.answer_all(Reply::json(202, R"({"status":"accepted"})"));
  EXPECT_EQ(outcome_text(f.post("/v1/fills", "{}", f.server.base_url() + "/")), "delivered");
  EXPECT_EQ(f.server.requests().at(0).target, "//v1/fills");
}

TEST(PostPayload, NoAnswerIsRetriedWithTheClientsText) {
  fakes::AsyncRuntime rt;
  std::string base;
  {
    velto_testing::HttpServer gone;
    base = gone.base_url();
  }
  velto_log::testing::Capture cap;
  IngestClient client(base, "t", rt.blocking());
  auto outcome = rt.run(post_payload(client, "/v1/fills", "{}"));
  EXPECT_EQ(outcome.kind, OutcomeKind::RetryLater);
  EXPECT_TRUE(outcome.text.starts_with("error sending request for url (" + base + "/v1/fills)"))
      << outcome.text;
  auto warned = cap.messages(velto_log::Level::Warn, "tradovate_connector::queue");
  EXPECT_EQ(warned, std::vector<std::string>{"tradovate ingest: request failed, will retry"});

  // A server that closes the connection without an answer.
  velto_testing::HttpServer closing;
  closing.answer_all(Reply::close());
  IngestClient to_closing(closing.base_url(), "t", rt.blocking());
  auto closed = rt.run(post_payload(to_closing, "/v1/fills", "{}"));
  EXPECT_EQ(closed.kind, OutcomeKind::RetryLater);
  EXPECT_NE(closed.text.find("Empty reply from server"), std::string::npos) << closed.text;

  // A server that answers nothing within the limit.
  velto_testing::HttpServer silent;
  silent.answer_all(Reply::silent());
  IngestClient quick(silent.base_url(), "t", rt.blocking(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto timed_out = rt.run(post_payload(quick, "/v1/fills", "{}"));
  EXPECT_EQ(timed_out.kind, OutcomeKind::RetryLater);
  EXPECT_NE(timed_out.text.find("timed out"), std::string::npos) << timed_out.text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(PostPayload, ResponseLogShowsABoundedRedactedBody) {
  struct Case {
    std::string body;
    std::string logged;
  };
  std::string e1000;
  for (int i = 0; i < 1000; ++i)
    e1000 += "\xC3\xA9";
  std::string e400;
  for (int i = 0; i < 400; ++i)
    e400 += "\xC3\xA9";
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlYWJj";
  const std::vector<Case> cases = {
      {std::string(1000, 'x'), std::string(400, 'x')},
      {e1000, e400},
      {R"({"error":"bad token )" + jwt + R"("})", R"({"error":"bad token <redacted-token>"})"},
      {R"({"accountId":5})", R"({"accountId":5})"},  // only the token rule applies here
  };
  for (const auto& c : cases) {
    Fixture f;
    f.server.answer_all(Reply::json(400, c.body));
    velto_log::testing::Capture cap;
    f.post("/v1/fills", "{}");
    std::vector<velto_log::Event> logged;
    for (auto& e : cap.events())
      if (e.message == "tradovate ingest: response") logged.push_back(e);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, velto_log::Level::Debug);
    EXPECT_EQ(logged[0].target, "tradovate_connector::queue");
    ASSERT_EQ(logged[0].fields.size(), 3u);
    EXPECT_EQ(logged[0].fields[0].value, "/v1/fills");
    EXPECT_EQ(logged[0].fields[1].value, "400");
    EXPECT_EQ(logged[0].fields[2].value, c.logged);
  }
}

}  // namespace
}  // namespace tradovate_connector::queue
