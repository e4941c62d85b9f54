#include "tradovate_connector/contracts/lookup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "dispatch/dispatch_support.hpp"
#include "fakes/async_runtime.hpp"
#include "velto_testing/http_server.hpp"
#include "tradovate_connector/dispatch/dispatcher.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/test_ca.hpp"

namespace tradovate_connector::contracts {
namespace {

using namespace std::chrono_literals;
using velto_testing::Reply;

struct Rest {
  Rest() : ca(velto_testing::make_test_ca(dir.path())), server(ca) {}

  std::shared_ptr<const runtime::LookupContext> context(bool trust_test_ca = true,
                                                        std::chrono::nanoseconds limit = 5s) {
    http::Options options;
    if (trust_test_ca) options.extra_ca_file = ca.ca_file;
    return runtime::contract_lookup_context(server.base_url(), rt.tasks(), rt.blocking(), limit, options);
  }
  std::string fetch(std::int64_t id,
                    std::shared_ptr<TokenSource> tokens = std::make_shared<fakes::FakeTokens>(),
                    std::shared_ptr<const runtime::LookupContext> ctx = nullptr) {
    auto r = rt.run(fetch_contract(ctx ? ctx : context(), std::move(tokens), id));
    return r ? "ok " + std::to_string(r->id) + " " + r->name : r.error();
  }

  velto_testing::TempDir dir;
  velto_testing::TestCa ca;
  velto_testing::HttpServer server;
  fakes::AsyncRuntime rt;
};

TEST(ContractLookup, AnswersAndFailures) {
  struct Case {
    Reply reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Reply::json(200, R"({"id":3517,"name":"ESM4","contractMaturityId":1})"), "ok 3517 ESM4"},
      {Reply::json(404, R"({"id":3517,"name":"ESM4"})"), "contract/item returned 404 Not Found"},
      {Reply::text(500, ""), "contract/item returned 500 Internal Server Error"},
      {Reply::text(599, ""), "contract/item returned 599 <unknown status code>"},
      {Reply::text(200, "<html>nope</html>"), "contract/item body: expected value at line 1 column 1"},
      {Reply::json(200, R"({"id":3517})"), "contract/item body: missing field `name` at line 1 column 11"},
      {Reply::json(200, R"({"id":1,"name":"NQU4"})"), "contract/item answered id 1 for 3517"},
      {Reply::truncated(200, R"({"id":3517,"name":"ESM4"})"),
       "contract/item body: error decoding response body: transfer closed with 100 bytes remaining to read"},
  };
  for (const auto& c : cases) {
    Rest rest;
    rest.server.answer_all(c.reply);
    EXPECT_EQ(rest.fetch(3517), c.want) << c.reply.body;
    auto r = rest.server.requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].method, "GET");
    EXPECT_EQ(r[0].target, "/v1/contract/item?id=3517");
    EXPECT_EQ(r[0].header("Authorization"), "Bearer platform-token");
    EXPECT_EQ(r[0].body, "");
  }
}

TEST(ContractLookup, TokenFailureMakesNoRequest) {
  Rest rest;
  auto tokens =
      std::make_shared<fakes::FakeTokens>(TokenError{TokenError::Kind::Terminal, "refresh refused", {}});
  EXPECT_EQ(rest.fetch(3517, tokens), "token for contract lookup: terminal auth failure: refresh refused");
  EXPECT_EQ(rest.server.count(), 0u);
  EXPECT_EQ(tokens->invalidations, 0);
}

TEST(ContractLookup, TimeLimitAndTrust) {
  Rest rest;
  rest.server.answer_all(Reply::silent());
  auto start = std::chrono::steady_clock::now();
  std::string timed_out = rest.fetch(3517, std::make_shared<fakes::FakeTokens>(), rest.context(true, 300ms));
  EXPECT_NE(timed_out.find("timed out"), std::string::npos) << timed_out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  Rest untrusted;
  untrusted.server.answer_all(Reply::json(200, R"({"id":3517,"name":"ESM4"})"));
  std::string refused =
      untrusted.fetch(3517, std::make_shared<fakes::FakeTokens>(), untrusted.context(false));
  EXPECT_TRUE(refused.starts_with("error sending request for url (")) << refused;
  EXPECT_NE(refused.find("certificate"), std::string::npos) << refused;
  EXPECT_EQ(untrusted.server.count(), 0u);  // nothing reached the handler
}

TEST(ContractLookup, OneRequestPerUnknownContractInFlight) {
  using namespace dispatch_testing;
  Rest rest;
  rest.server.answer_all(Reply::json(200, R"({"id":99,"name":"NQU24"})"));
  Session s;
  s.snapshot(frame({snapshot_message()}));
  auto ctx = rest.context();
  auto tokens = std::make_shared<fakes::FakeTokens>();
  auto [answers_tx, answers_rx] = runtime::make_queue<ContractAnswer>();
  std::unordered_set<std::int64_t> requested;

  // Two frames each name the unknown contract; the outlet runs after each.
  for (int id : {1, 2}) {
    EXPECT_TRUE(s.feed(frame({props("fill", fill_json(id, "10:00:0" + std::to_string(id), 99))})).empty());
    runtime::request_contract_lookups(s.d.pending_lookups, requested, ctx, tokens, answers_tx);
    EXPECT_TRUE(s.d.pending_lookups.empty());
  }
  auto answer = rest.rt.run(
      [](runtime::ContractAnswerReceiver& rx) -> boost::asio::awaitable<std::optional<ContractAnswer>> {
        co_return co_await rx.receive();
      }(answers_rx));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(rest.server.count(), 1u);
  EXPECT_EQ(answer->requested_id, 99);
  ASSERT_TRUE(answer->result.has_value());
  requested.erase(answer->requested_id);
  auto payloads = dispatch::learn_contract(s.d, answer->requested_id, answer->result->name);
  EXPECT_EQ(summaries(payloads), (std::vector<std::string>{"F TV:demo:1", "F TV:demo:2"}));
  EXPECT_EQ(payloads[0].fill().instrument, "NQ 09-24");
}

TEST(ContractLookup, AnAnswerForAnEndedSessionIsDropped) {
  Rest rest;
  rest.server.answer_all(
      Reply{200, {{"Content-Type", "application/json"}}, R"({"id":5,"name":"ESM4"})", 200ms});
  {
    auto ctx = rest.context();
    auto [tx, rx] = runtime::make_queue<ContractAnswer>();
    std::vector<std::int64_t> pending{5};
    std::unordered_set<std::int64_t> requested;
    runtime::request_contract_lookups(pending, requested, ctx, std::make_shared<fakes::FakeTokens>(), tx);
  }  // the session, its queue and its context are gone; the lookup keeps what it needs
  EXPECT_TRUE(rest.server.wait_for(1, 5s));
  std::this_thread::sleep_for(400ms);  // the answer arrived and found nobody
  EXPECT_EQ(rest.server.count(), 1u);
}

}  // namespace
}  // namespace tradovate_connector::contracts
