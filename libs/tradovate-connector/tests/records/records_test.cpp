#include "tradovate_connector/records/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tradovate_connector/frames/frames.hpp"
#include "velto_json/value.hpp"
#include "velto_json/writer.hpp"

namespace tradovate_connector::records {
namespace {

velto_json::Value parse(std::string_view text) {
  auto v = velto_json::parse_value(text);
  if (!v) throw std::runtime_error("bad fixture: " + v.error().text());
  return std::move(*v);
}

template <class T>
std::string error_of(const velto_base::Result<T>& r) {
  return r ? "ok" : r.error().message();
}

Instant at(std::string_view text) {
  auto t = parse_instant(text);
  if (!t) throw std::runtime_error("bad instant: " + std::string(text));
  return *t;
}

TEST(SocketMessages, ReadFromTextWithPositions) {
  struct Case {
    std::string text;
    std::string want;
  };
  std::string deep = R"([{"d":)" + std::string(127, '[') + std::string(127, ']') + "}]";
  std::string fine = R"([{"d":)" + std::string(100, '[') + std::string(100, ']') + "}]";
  std::string deep_unknown = R"([{"x":)" + std::string(127, '[') + std::string(127, ']') + "}]";
  const std::vector<Case> cases = {
      {R"([{"s":200,"s":200}])", "duplicate field `s` at line 1 column 13"},
      {"[{\"i\":1,\n\"i\":1}]", "duplicate field `i` at line 2 column 3"},
      {R"([{"s":70000}])", "invalid value: integer `70000`, expected u16 at line 1 column 12"},
      {R"([{"s":-1}])", "invalid value: integer `-1`, expected u16 at line 1 column 8"},
      {R"([{"i":1.0}])", "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
      {R"([{"e":5}])", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"([5])", "invalid type: integer `5`, expected struct SocketMessage at line 1 column 2"},
      {R"([[1,200,"e",null,9]])", "trailing characters at line 1 column 18"},
      {deep, "recursion limit exceeded at line 1 column 132"},
      {deep_unknown, "recursion limit exceeded at line 1 column 132"},
      {fine, "ok"},
      {R"([{"s":null,"i":7,"d":{},"Unknown":{"i":[1,{"s":"x"}]}}])", "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(read_socket_messages(c.text)), c.want) << c.text;
}

TEST(SocketMessages, FieldsAndPositionalForm) {
  auto m = read_socket_messages(R"([{"s":200,"i":7,"d":{"k":1}},{"s":null},[3,404,"ev",null]])");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].i, 7u);
  EXPECT_EQ((*m)[0].s, 200);
  EXPECT_FALSE((*m)[0].e.has_value());
  EXPECT_EQ(*(*m)[0].d, parse(R"({"k":1})"));
  EXPECT_FALSE((*m)[1].s.has_value());
  EXPECT_EQ((*m)[2], (SocketMessage{3, 404, "ev", std::nullopt}));
}

TEST(Contract, FromRestText) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"id":3517,"name":"ESM4","extra":[1,2]})", "ok"},
      {R"(  {"id":3517,"name":"ESM4"}  )", "ok"},
      {R"({"id":3517,"name":"ESM4","id":3517})", "duplicate field `id` at line 1 column 29"},
      {R"({"id":3517,"name":"ESM4"} x)", "trailing characters at line 1 column 27"},
      {R"({"id":3517})", "missing field `name` at line 1 column 11"},
      {"<html>", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(read_contract_text(c.text)), c.want) << c.text;
  EXPECT_EQ(*read_contract_text(R"({"name":"ESM4","id":3517})"), (Contract{3517, "ESM4"}));
}

constexpr std::string_view kFill =
    R"({"id":4123,"contractId":3517,"accountId":11,"orderId":900,"action":"Buy","qty":1,"price":5201.25,)"
    R"("timestamp":"2024-05-01T13:45:10.250Z"})";

std::string fill_with(std::string_view key, std::string_view json_value) {
  auto v = parse(kFill);
  for (auto& m : v.members())
    if (m.key == key) m.value = parse(json_value);
  return velto_json::to_string(v);
}

TEST(Fills, FieldRules) {
  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::string(kFill), "ok"},
      {fill_with("qty", "2.0"), "invalid type: floating point `2.0`, expected u32"},
      {fill_with("qty", "-1"), "invalid value: integer `-1`, expected u32"},
      {fill_with("qty", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {fill_with("qty", "4294967295"), "ok"},
      {fill_with("price", "null"), "invalid type: null, expected f64"},
      {fill_with("price", "\"1\""), "invalid type: string \"1\", expected f64"},
      {fill_with("accountId", "\"x\""), "invalid type: string \"x\", expected i64"},
      {fill_with("accountId", "null"), "ok"},
      {fill_with("id", "9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {fill_with("timestamp", "5"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {fill_with("timestamp", "\"2024-05-01T13:45:10\""), "premature end of input"},
      {R"({"id":1,"ContractId":2,"action":"Buy","qty":1,"price":1,"timestamp":"2024-05-01T13:45:10Z"})",
       "missing field `contractId`"},
      {R"({"id":1,"contractId":2,"action":"Buy","qty":1,"price":1,"timestamp":"2024-05-01T13:45:10Z",)"
       R"("tradeDate":{"year":2024},"active":true})",
       "ok"},
      {"true", "invalid type: boolean `true`, expected struct TradovateFill"},
      {R"([4123,3517,null,900,"Buy",1,5201.25,"2024-05-01T13:45:10.250Z"])", "ok"},
      {R"([4123,3517,null,900,"Buy",1,5201.25])",
       "invalid length 7, expected struct TradovateFill with 8 elements"},
      {R"([4123,3517,null,900,"Buy",1,5201.25,"2024-05-01T13:45:10.250Z",0])",
       "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(read_fill(parse(c.json))), c.want) << c.json;

  auto f = read_fill(parse(fill_with("price", "5012")));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->price, 5012.0);
  auto without = read_fill(parse(
      R"({"id":1,"contractId":2,"action":"Buy","qty":1,"price":1,"timestamp":"2024-05-01T13:45:10Z"})"));
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->account_id.has_value());
  EXPECT_FALSE(without->order_id.has_value());
}

TEST(Fills, RepeatedKeyInsideDataKeepsTheLast) {
  auto frame = frames::parse_frame(
      R"(a[{"e":"props","d":{"entityType":"fill","entity":{"id":1,"contractId":2,"action":"Sell","qty":1,)"
      R"("price":1.5,"timestamp":"2024-05-01T13:45:10Z","price":2.5}}}])");
  ASSERT_TRUE(frame.has_value());
  const auto* entity = frame->messages.at(0).d->find("entity");
  ASSERT_NE(entity, nullptr);
  auto f = read_fill(*entity);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->price, 2.5);
}

TEST(Positions, FieldRules) {
  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"contractId":1,"accountId":2,"netPos":-3,"netPrice":5.5,"timestamp":"2024-05-01T13:45:10Z"})",
       "ok"},
      {R"({"contractId":1,"accountId":2,"netPos":3.0,"timestamp":"2024-05-01T13:45:10Z"})",
       "invalid type: floating point `3.0`, expected i64"},
      {R"({"contractId":1,"netPos":3,"timestamp":"2024-05-01T13:45:10Z"})", "missing field `accountId`"},
      {R"([1,2,3,null])", "invalid length 4, expected struct TradovatePosition with 5 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(read_position(parse(c.json))), c.want) << c.json;
  auto p = read_position(parse(
      R"({"contractId":1,"accountId":2,"netPos":0,"netPrice":null,"timestamp":"2024-05-01T13:45:10Z"})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->net_price.has_value());
}

TEST(BookRecords, ContractAccountOrder) {
  EXPECT_EQ(*read_contract(parse(R"({"id":5,"name":"ESZ4","x":1})")), (Contract{5, "ESZ4"}));
  EXPECT_EQ(error_of(read_contract(parse(R"({"id":5})"))), "missing field `name`");
  EXPECT_EQ(*read_account(parse(R"([11,"DEMO-1234-56"])")), (Account{11, "DEMO-1234-56"}));
  EXPECT_EQ(error_of(read_account(parse(R"([11])"))),
            "invalid length 1, expected struct Account with 2 elements");
  EXPECT_EQ(*read_order(parse(R"({"id":900,"accountId":11})")), (Order{900, 11}));
  EXPECT_EQ(error_of(read_order(parse(R"("x")"))), "invalid type: string \"x\", expected struct Order");
}

TEST(Instants, Grammar) {
  const Instant ref = at("2024-05-01T13:30:00.250Z");
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T13:30:00.250Z", true},     {"2024-05-01t13:30:00.25z", true},
      {"2024-05-01 13:30:00.250 UTC", true},  {"2024-05-01T13:30:00.250utc", true},
      {"2024-05-01T09:30:00.25-04:00", true}, {"2024-05-01T09:30:00.25-0400", true},
      {"2024-05-01T19:00:00.25+05:30", true}, {"2024-05-01T13:30:00.250Z  ", true},
      {"2024-05-01T13:30:00.250", false},     {"2024-05-01T13:30:00.250+24:00", false},
      {"2024-05-01T13:30:00.250Z x", false},  {"2024-05-01X13:30:00.250Z", false},
  };
  for (const auto& c : cases) {
    auto t = parse_instant(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text << ": " << (t ? "" : t.error().message());
    if (t && c.ok) {
      EXPECT_EQ(*t, ref) << c.text;
    }
  }
  EXPECT_EQ(at("2024-05-01T13:30:00.123456789Z").nanos, 123456789u);
}

// A platform time that the journal could not read back is refused where it is read, before a
// fill or position carries it to the local API.
TEST(Instants, OnlyYearsTheJournalKeeps) {
  for (std::string text : {"0000-01-01T00:00:00+00:01", "-001-12-31T23:59:00Z", "9999-12-31T23:59:60Z",
                           "+10000-01-01T00:00:00Z"}) {
    auto t = parse_instant(text);
    ASSERT_FALSE(t.has_value()) << text << " read as " << format_instant(*t);
    EXPECT_EQ(t.error().message(), "input is out of range") << text;
  }
  EXPECT_EQ(format_instant(at("0000-01-01T00:00:00Z")), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_instant(at("9999-12-31T23:59:59.5Z")), "9999-12-31T23:59:59.500Z");
}

TEST(Instants, WrittenWithTheFewestDigits) {
  EXPECT_EQ(format_instant(at("2024-05-01T13:30:00.123456789Z")), "2024-05-01T13:30:00.123456789Z");
  EXPECT_EQ(format_instant(at("2024-05-01T13:30:00.12Z")), "2024-05-01T13:30:00.120Z");
  EXPECT_EQ(format_instant(at("2024-05-01T13:30:00Z")), "2024-05-01T13:30:00Z");
  EXPECT_EQ(format_instant(at("2024-05-01T13:30:00.000001Z")), "2024-05-01T13:30:00.000001Z");
  EXPECT_EQ(format_instant(at("2024-05-01T13:30:00.1234567Z")), "2024-05-01T13:30:00.123456700Z");
}

TEST(Sides, ActionsFoldAsciiOnly) {
  for (std::string_view a : {"Buy", "BUY", "buy", "bUy"})
    EXPECT_EQ(side_of_action(a), Side::Buy) << a;
  EXPECT_EQ(side_of_action("SELL"), Side::Sell);
  for (std::string_view a : {" buy", "Bought", "", "Sell "})
    EXPECT_EQ(side_of_action(a), std::nullopt) << a;
  EXPECT_EQ(environment_text(Environment::Staging), "staging");
}

TEST(FillJson, KeysInOrderAndExactNumbers) {
  Fill f{"TV:demo:4123", "ES 06-4", "DEMO-1234-56", Side::Buy, 1, 5201.25, at("2024-05-01T13:45:10.250Z")};
  EXPECT_EQ(*fill_json(f),
            R"({"account":"DEMO-1234-56","fill_id":"TV:demo:4123","instrument":"ES 06-4","price":5201.25,)"
            R"("side":"buy","size":1,"timestamp":"2024-05-01T13:45:10.250Z"})");
  f.price = 5012.0;
  f.side = Side::Sell;
  f.account = "a\"b";
  EXPECT_EQ(*fill_json(f),
            R"({"account":"a\"b","fill_id":"TV:demo:4123","instrument":"ES 06-4","price":5012.0,)"
            R"("side":"sell","size":1,"timestamp":"2024-05-01T13:45:10.250Z"})");
  f.account = "\xFF";
  EXPECT_EQ(error_of(fill_json(f)), "account is not valid UTF-8");
}

TEST(DebugForms, AsLogsShowThem) {
  TradovateFill tf{1, 2, 3, std::nullopt, "Buy", 1, 5012.0, at("2024-05-01T13:30:00.250Z")};
  EXPECT_EQ(
      debug_form(tf),
      "TradovateFill { id: 1, contract_id: 2, account_id: Some(3), order_id: None, action: \"Buy\", qty: 1, "
      "price: 5012.0, timestamp: 2024-05-01T13:30:00.250Z }");
  TradovatePosition tp{7, 11, -2, 5201.25, at("2024-05-01T13:30:00Z")};
  EXPECT_EQ(
      debug_form(tp),
      "TradovatePosition { contract_id: 7, account_id: 11, net_pos: -2, net_price: Some(5201.25), timestamp: "
      "2024-05-01T13:30:00Z }");
  Fill f{"TV:demo:4123", "ES 06-4", "DEMO-1234-56", Side::Sell, 2, 5201.25, at("2024-05-01T13:45:10.250Z")};
  EXPECT_EQ(debug_form(f, AccountNames::Shown),
            "Fill { fill_id: \"TV:demo:4123\", instrument: \"ES 06-4\", account: \"DEMO-1234-56\", side: "
            "Sell, size: 2, "
            "price: 5201.25, timestamp: 2024-05-01T13:45:10.250Z }");
  EXPECT_EQ(debug_form(Payload{f}, AccountNames::Masked),
            "Fill(Fill { fill_id: \"TV:demo:4123\", instrument: \"ES 06-4\", account: \"…-56\", side: Sell, "
            "size: 2, "
            "price: 5201.25, timestamp: 2024-05-01T13:45:10.250Z })");
  PositionSnapshot p{
      "ES 06-4",
      "DEMO-1234-56",
      0,
      5201.25,
      at("2024-05-01T14:00:00Z"),
      HoldExcursion{5210.0, at("2024-05-01T13:50:00Z"), 5190.5, at("2024-05-01T13:55:00Z"), true}};
  EXPECT_EQ(debug_form(Payload{p}, AccountNames::Masked),
            "Position(PositionSnapshot { instrument: \"ES 06-4\", account: \"…-56\", net_position: 0, "
            "average_price: "
            "5201.25, timestamp: 2024-05-01T14:00:00Z, excursion: Some(HoldExcursion { high_price: 5210.0, "
            "high_ts: "
            "2024-05-01T13:50:00Z, low_price: 5190.5, low_ts: 2024-05-01T13:55:00Z, partial: true }) })");
  EXPECT_EQ(debug_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
}

TEST(MaskAccount, LastThreeCharacters) {
  EXPECT_EQ(mask_account("DEMO-1234-56"), "…-56");
  EXPECT_EQ(mask_account("abcd"), "…bcd");
  EXPECT_EQ(mask_account("abc"), "…");
  EXPECT_EQ(mask_account(""), "…");
  EXPECT_EQ(mask_account("ab\xC3\xA9\xE2\x82\xAC"
                         "d"),
            "…\xC3\xA9\xE2\x82\xAC"
            "d");
  EXPECT_EQ(mask_account("abc\n\x01z"), "…\\n\\u{1}z");
}

}  // namespace
}  // namespace tradovate_connector::records
