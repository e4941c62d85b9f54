#include "tradovate_connector/dispatch/resolve.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tradovate_connector/records/records.hpp"

namespace tradovate_connector::dispatch {
namespace {

Books books() {
  Books b;
  b.contracts = {{3517, "ESM4"}};
  b.accounts = {{11, "DEMO-1234-56"}, {12, "OTHER"}};
  b.orders = {{900, 11}, {901, 12}};
  return b;
}

TradovateFill fill(std::optional<std::int64_t> account, std::optional<std::int64_t> order,
                   std::int64_t contract = 3517, std::string action = "Buy", std::int64_t id = 4123) {
  return TradovateFill{id,
                       contract,
                       account,
                       order,
                       std::move(action),
                       2,
                       5201.25,
                       *records::parse_instant("2024-05-01T13:45:10.250Z")};
}

// "ok {fill_id} {account} {side}" or the error text.
std::string outcome(const TradovateFill& f, Environment env = Environment::Demo) {
  auto r = resolve_fill(books(), f, env);
  if (!r) return r.error().text();
  return "ok " + r->fill_id + " " + r->account + " " + std::string(records::side_text(r->side)) + " " +
         r->instrument;
}

TEST(ResolveFill, Table) {
  struct Case {
    TradovateFill f;
    Environment env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {fill(11, std::nullopt), Environment::Demo, "ok TV:demo:4123 DEMO-1234-56 buy ES 06-4"},
      {fill(11, 901), Environment::Demo, "ok TV:demo:4123 DEMO-1234-56 buy ES 06-4"},  // accountId wins
      {fill(std::nullopt, 901), Environment::Demo, "ok TV:demo:4123 OTHER buy ES 06-4"},
      {fill(std::nullopt, 999), Environment::Demo,
       "fill 4123 carries neither an accountId nor a resolvable orderId"},
      {fill(std::nullopt, std::nullopt), Environment::Demo,
       "fill 4123 carries neither an accountId nor a resolvable orderId"},
      {fill(13, std::nullopt), Environment::Demo, "unknown account id 13"},
      {fill(11, std::nullopt, 1, "Bought"), Environment::Demo, "unknown contract id 1"},
      {fill(13, std::nullopt, 3517, "Bought"), Environment::Demo, "unknown account id 13"},
      {fill(11, std::nullopt, 3517, "Sell "), Environment::Demo, "unrecognized fill action: sell "},
      {fill(11, std::nullopt, 3517, "COVER"), Environment::Demo, "unrecognized fill action: cover"},
      {fill(11, std::nullopt, 3517, "SELL"), Environment::Live, "ok TV:live:4123 DEMO-1234-56 sell ES 06-4"},
      {fill(11, std::nullopt, 3517, "buy", -5), Environment::Demo, "ok TV:demo:-5 DEMO-1234-56 buy ES 06-4"},
      {fill(11, std::nullopt, 3517, "buy", 7), Environment::Staging,
       "ok TV:staging:7 DEMO-1234-56 buy ES 06-4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.f, c.env), c.want) << records::debug_form(c.f);
}

TEST(ResolveFill, CopiesQuantityPriceAndTime) {
  auto r = resolve_fill(books(), fill(11, std::nullopt), Environment::Demo);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size, 2u);
  EXPECT_EQ(r->price, 5201.25);
  EXPECT_EQ(records::format_instant(r->timestamp), "2024-05-01T13:45:10.250Z");
}

TEST(ResolveNames, ContractBeforeAccount) {
  Books b = books();
  EXPECT_EQ(resolve_names(b, 1, 99).error().kind, ResolveError::Kind::UnknownContract);
  EXPECT_EQ(resolve_names(b, 3517, 99).error().text(), "unknown account id 99");
  EXPECT_EQ(*resolve_names(b, 3517, 12), (ResolvedNames{"ES 06-4", "OTHER"}));
  EXPECT_EQ(resolve_names(Books{}, 3517, 12).error().text(), "unknown contract id 3517");
}

}  // namespace
}  // namespace tradovate_connector::dispatch
