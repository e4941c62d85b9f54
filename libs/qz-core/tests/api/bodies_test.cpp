#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "api/bodies.hpp"
#include "velto_time/time.hpp"

using namespace qz_core;
using namespace qz_core::api;

namespace {

constexpr const char* kFill =
    R"({"fill_id":"f1","instrument":"NQ 03-25","account":"SIM101","side":"buy","size":2,"price":101.25,)"
    R"("timestamp":"2025-05-01T14:03:22Z"})";

velto_time::Instant at(const char* text) {
  return velto_time::parse_rfc3339(text).value().utc;
}

// "ok", or "syntax: reason" / "data: reason" with the column replaced by C.
template <class T>
std::string outcome(const Decoded<T>& d) {
  if (d) return "ok";
  std::string reason = std::regex_replace(d.error().reason, std::regex(R"( at line (\d+) column \d+$)"),
                                          " at line $1 column C");
  return (d.error().kind == BodyError::Kind::Syntax ? "syntax: " : "data: ") + reason;
}

std::string fill_with(const std::string& key, const std::string& json_value) {
  std::string body = kFill;
  auto k = body.find("\"" + key + "\":");
  auto v = k + key.size() + 3;
  auto end = body.find_first_of(",}", v);
  if (body[v] == '"') end = body.find('"', v + 1) + 1;
  return body.substr(0, v) + json_value + body.substr(end);
}

}  // namespace

TEST(ApiBodies, FillDecodesEveryField) {
  auto f = decode_fill(kFill);
  ASSERT_TRUE(f) << f.error().reason;
  EXPECT_EQ(*f, (Fill{"f1", "NQ 03-25", "SIM101", Side::Buy, 2, 101.25, at("2025-05-01T14:03:22Z")}));
}

TEST(ApiBodies, FillFailures) {
  struct Case {
    std::string body;
    std::string expect;
  } cases[] = {
      {fill_with("size", "0"), "ok"},
      {fill_with("size", "4294967295"), "ok"},
      {fill_with("size", "4294967296"),
       "data: size: invalid value: integer `4294967296`, expected u32 at line 1 column C"},
      {fill_with("size", "2.0"),
       "data: size: invalid type: floating point `2.0`, expected u32 at line 1 column C"},
      {fill_with("size", "2e0"),
       "data: size: invalid type: floating point `2.0`, expected u32 at line 1 column C"},
      {fill_with("size", "-1"), "data: size: invalid value: integer `-1`, expected u32 at line 1 column C"},
      {fill_with("size", R"("2")"),
       R"(data: size: invalid type: string "2", expected u32 at line 1 column C)"},
      {fill_with("price", "100"), "ok"},
      {fill_with("price", R"("1.5")"),
       R"(data: price: invalid type: string "1.5", expected f64 at line 1 column C)"},
      {fill_with("price", "1e400"), "syntax: price: number out of range at line 1 column C"},
      {fill_with("side", R"("sell")"), "ok"},
      {fill_with("side", R"("Buy")"),
       "data: side: unknown variant `Buy`, expected `buy` or `sell` at line 1 column C"},
      {fill_with("side", "null"), "syntax: side: expected value at line 1 column C"},
      {fill_with("side", "1"), "syntax: side: expected value at line 1 column C"},
      {fill_with("side", "true"), "syntax: side: expected value at line 1 column C"},
      {fill_with("side", "[\"buy\"]"), "syntax: side: expected value at line 1 column C"},
      {fill_with("fill_id", "5"),
       "data: fill_id: invalid type: integer `5`, expected a string at line 1 column C"},
      {fill_with("fill_id", R"("")"), "ok"},
      {fill_with("timestamp", R"("2025-05-01T14:03:22")"),
       "data: timestamp: premature end of input at line 1 column C"},
      {fill_with("timestamp", R"("2025-13-01T14:03:22Z")"),
       "data: timestamp: input is out of range at line 1 column C"},
      {fill_with("timestamp", R"("2025-05-01T14:03:22Z x")"),
       "data: timestamp: trailing input at line 1 column C"},
      {fill_with("timestamp", "1746108202"),
       "data: timestamp: invalid type: integer `1746108202`, expected an RFC 3339 formatted date and time "
       "string at "
       "line 1 column C"},
      // Only the first missing field of the declared order is reported.
      {R"({"instrument":"NQ","account":"A","side":"buy","size":1,"timestamp":"2025-05-01T14:03:22Z"})",
       "data: missing field `fill_id` at line 1 column C"},
      {std::string(kFill).insert(1, R"("size":1,)"), "data: duplicate field `size` at line 1 column C"},
      // Unknown keys are skipped whatever they hold; text after the object is not looked at.
      {std::string(kFill).insert(1, R"("extra":{"a":[1,{"b":null}],"c":"d"},)"), "ok"},
      {std::string(kFill) + "garbage", "ok"},
      {std::string("  \n") + kFill, "ok"},
      {std::string(kFill).insert(1, R"("extra":[1,},)"), "syntax: extra: expected value at line 1 column C"},
      {R"("x")", R"(data: invalid type: string "x", expected struct Fill at line 1 column C)"},
      {"null", "data: invalid type: null, expected struct Fill at line 1 column C"},
      {"[]", "data: invalid type: sequence, expected struct Fill at line 1 column C"},
      {"", "syntax: EOF while parsing a value at line 1 column C"},
      {R"({"fill_id":"f1",)", "syntax: EOF while parsing a value at line 1 column C"},
      {"not json", "syntax: expected ident at line 1 column C"},
      {"{]", "syntax: key must be a string at line 1 column C"},
      {R"({"fill_id":"\u00")", "syntax: fill_id: EOF while parsing a string at line 1 column C"},
      {"{\"fill_id\":\"a\xff\"}", "syntax: fill_id: invalid unicode code point at line 1 column C"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(decode_fill(c.body)), c.expect) << c.body;
}

TEST(ApiBodies, ErrorsComeInDocumentOrder) {
  // The bad size comes before the bad side: it is reported, although the side would fail too.
  std::string body = R"({"fill_id":"x","size":-5,"side":"Buy"})";
  EXPECT_EQ(outcome(decode_fill(body)),
            "data: size: invalid value: integer `-5`, expected u32 at line 1 column C");
  // The position counts lines from 1 and bytes within the line.
  auto d = decode_fill("{\n  \"size\": \"2\"\n}");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().reason, R"(size: invalid type: string "2", expected u32 at line 2 column 13)");
}

TEST(ApiBodies, NestingBeyondTheLimitFails) {
  auto nested = [](int levels) {
    return std::string(R"({"fill_id":"x","extra":)") + std::string(levels, '[') + std::string(levels, ']') +
           "}";
  };
  EXPECT_EQ(outcome(decode_fill(nested(100))), "data: missing field `instrument` at line 1 column C");
  EXPECT_EQ(outcome(decode_fill(nested(128))), "syntax: extra: recursion limit exceeded at line 1 column C");
}

TEST(ApiBodies, Instants) {
  struct Case {
    const char* text;
    const char* utc;  // or nullptr when it fails
  } cases[] = {
      {"2025-05-01 16:03:22.25+02:00", "2025-05-01T14:03:22.250+00:00"},
      {"2025-05-01t14:03:22z", "2025-05-01T14:03:22+00:00"},
      {"2025-5-1T4:3:2 UTC", "2025-05-01T04:03:02+00:00"},
      {"2025-05-01T16:03:22+0200", "2025-05-01T14:03:22+00:00"},
      {"2025-05-01T14:03:22.1234567891Z", "2025-05-01T14:03:22.123456789+00:00"},
      {"2025-05-01T14:03:22Z  ", "2025-05-01T14:03:22+00:00"},
      {"2025-02-30T14:03:22Z", nullptr},
  };
  for (const auto& c : cases) {
    auto f = decode_fill(fill_with("timestamp", std::string("\"") + c.text + "\""));
    if (c.utc == nullptr) {
      EXPECT_FALSE(f) << c.text;
      continue;
    }
    ASSERT_TRUE(f) << c.text << ": " << f.error().reason;
    EXPECT_EQ(velto_time::to_rfc3339(f->timestamp), c.utc) << c.text;
  }
}

TEST(ApiBodies, Positions) {
  constexpr const char* base =
      R"({"instrument":"ES","account":"A","net_position":-3,"average_price":5000,"timestamp":"2025-05-01T14:03:22Z")";
  auto with = [&](const std::string& rest) { return std::string(base) + rest + "}"; };

  auto p = decode_position(with(""));
  ASSERT_TRUE(p) << p.error().reason;
  EXPECT_EQ(p->net_position, -3);
  EXPECT_EQ(p->average_price, 5000.0);
  EXPECT_FALSE(p->excursion);

  EXPECT_FALSE(decode_position(with(R"(,"excursion":null)"))->excursion);
  auto x = decode_position(with(R"(,"excursion":{"high_price":104,"low_price":98.5,"high_ts":null,)"
                                R"("low_ts":"2025-05-01T14:00:00Z"})"));
  ASSERT_TRUE(x) << x.error().reason;
  ASSERT_TRUE(x->excursion);
  EXPECT_EQ(*x->excursion, (Excursion{104.0, 98.5, std::nullopt, at("2025-05-01T14:00:00Z"), false}));

  struct Case {
    std::string body;
    std::string expect;
  } cases[] = {
      {with(R"(,"excursion":{})"), "data: excursion: missing field `high_price` at line 1 column C"},
      {with(R"(,"excursion":{"high_price":1,"low_price":1,"partial":null})"),
       "data: excursion.partial: invalid type: null, expected a boolean at line 1 column C"},
      {with(R"(,"excursion":{"high_price":1,"low_price":1,"high_ts":"x"})"),
       "data: excursion.high_ts: input contains invalid characters at line 1 column C"},
      {with(R"(,"excursion":null,"excursion":null)"), "data: duplicate field `excursion` at line 1 column C"},
      {with(R"(,"excursion":"x")"),
       R"(data: excursion: invalid type: string "x", expected struct Excursion at line 1 column C)"},
      {std::string(base).replace(std::string(base).find("-3"), 2, "1.5") + "}",
       "data: net_position: invalid type: floating point `1.5`, expected i64 at line 1 column C"},
      {R"({"net_position":9223372036854775808})",
       "data: net_position: invalid value: integer `9223372036854775808`, expected i64 at line 1 column C"},
      {"5", "data: invalid type: integer `5`, expected struct PositionBody at line 1 column C"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(decode_position(c.body)), c.expect) << c.body;
}

TEST(ApiBodies, Tags) {
  auto t = decode_tag(R"({"timestamp":"2025-05-01T14:03:22Z"})");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->note);
  EXPECT_EQ(decode_tag(R"({"timestamp":"2025-05-01T14:03:22Z","note":""})")->note,
            std::optional<std::string>(""));
  EXPECT_FALSE(decode_tag(R"({"timestamp":"2025-05-01T14:03:22Z","note":null})")->note);
  EXPECT_EQ(outcome(decode_tag(R"({"note":"n"})")), "data: missing field `timestamp` at line 1 column C");
  EXPECT_EQ(outcome(decode_tag("true")),
            "data: invalid type: boolean `true`, expected struct TagBody at line 1 column C");
}
