#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velto_json/json.hpp"

using namespace velto_json;

namespace {

// A record with one field of each form, every field defaulted.
struct Rec {
  std::int64_t a = 30;
  std::uint64_t b = 200;
  bool c = true;
  std::string d = "x";
  std::vector<std::string> e;
  std::optional<std::uint64_t> f;
  friend bool operator==(const Rec&, const Rec&) = default;
};

template <class D>
ReadResult<Rec> read_rec(D& d) {
  return read_record<Rec>(
      d, "struct Rec", [] { return Rec{}; }, field("a", &Rec::a, as_i64), field("b", &Rec::b, as_u64),
      field("c", &Rec::c, as_bool), field("d", &Rec::d, as_string), field("e", &Rec::e, list_of(as_string)),
      field("f", &Rec::f, optional(AsU64{"usize"})));
}

// A record whose fields are required.
struct Req {
  std::uint64_t seq = 0;
  std::string path;
  friend bool operator==(const Req&, const Req&) = default;
};

template <class D>
ReadResult<Req> read_req(D& d) {
  return read_record<Req>(
      d, "struct Req", [] { return Req{}; }, field("seq", &Req::seq, as_u64, Absent::Required),
      field("path", &Req::path, as_string, Absent::Required));
}

template <class T, class F>
std::string text_road(std::string_view text, F read, T* out = nullptr) {
  TextReader r(text);
  auto v = read(r);
  if (!v) return v.error().text();
  if (auto e = r.end(); !e) return e.error().text();
  if (out) *out = *v;
  return "ok";
}

template <class T, class F>
std::string value_road(std::string_view text, F read, T* out = nullptr) {
  auto parsed = parse_value(text);
  if (!parsed) return "unparsable: " + parsed.error().text();
  ValueReader r(*parsed);
  auto v = read(r);
  if (!v) return v.error().text();
  if (out) *out = *v;
  return "ok";
}

Rec with(void (*set)(Rec&)) {
  Rec r;
  set(r);
  return r;
}

constexpr std::array<std::string_view, 2> kNames{"all", "nicknames"};

auto rec_reader = [](auto& d) { return read_rec(d); };
auto req_reader = [](auto& d) { return read_req(d); };

}  // namespace

TEST(TextReader, RecordErrorsWithPositions) {
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
      {"null", "invalid type: null, expected struct Rec at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"  {\"a\":45}\nx", "trailing characters at line 2 column 1"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"{\"a\":1,\"a\":1}", "duplicate field `a` at line 1 column 10"},
      {"{\"a\":30.0}", "invalid type: floating point `30.0`, expected i64 at line 1 column 9"},
      {"{\"a\":3e1}", "invalid type: floating point `30.0`, expected i64 at line 1 column 8"},
      {"{\"a\":-0}", "invalid type: floating point `-0.0`, expected i64 at line 1 column 7"},
      {"{\"a\":-0.0}", "invalid type: floating point `-0.0`, expected i64 at line 1 column 9"},
      {"{\"a\":1E+2}", "invalid type: floating point `100.0`, expected i64 at line 1 column 9"},
      {"{\"a\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {"{\"a\":18446744073709551615}",
       "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 25"},
      {"{\"a\":18446744073709551616}",
       "invalid type: floating point `18446744073709552000.0`, expected i64 at line 1 column 25"},
      {"{\"a\":-9223372036854775809}",
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 25"},
      {"{\"a\":\"30\"}", "invalid type: string \"30\", expected i64 at line 1 column 9"},
      {"{\"a\":1e400}", "number out of range at line 1 column 10"},
      {"{\"a\":01}", "invalid number at line 1 column 7"},
      {"{\"a\":1.}", "invalid number at line 1 column 8"},
      {"{\"a\":-}", "invalid number at line 1 column 7"},
      {"{\"a\":1e}", "invalid number at line 1 column 8"},
      {"{\"b\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {"{\"b\":-9223372036854775808}",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 25"},
      {"{\"b\":1.5}", "invalid type: floating point `1.5`, expected u64 at line 1 column 8"},
      {"{\"b\":null}", "invalid type: null, expected u64 at line 1 column 9"},
      {"{\"c\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 6"},
      {"{\"c\":\"true\"}", "invalid type: string \"true\", expected a boolean at line 1 column 11"},
      {"{\"c\":tru}", "expected ident at line 1 column 9"},
      {"{\"d\":null}", "invalid type: null, expected a string at line 1 column 9"},
      {"{\"d\":[]}", "invalid type: sequence, expected a string at line 1 column 5"},
      {"{\"e\":null}", "invalid type: null, expected a sequence at line 1 column 9"},
      {"{\"e\":{}}", "invalid type: map, expected a sequence at line 1 column 5"},
      {"{\"e\":[\"x\",5]}", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"{\"e\":[\"x\",]}", "trailing comma at line 1 column 11"},
      {"{\"e\":[\"x\" \"y\"]}", "expected `,` or `]` at line 1 column 11"},
      {"{\"e\":[\"x\"", "EOF while parsing a list at line 1 column 9"},
      {"{\"f\":-1}", "invalid value: integer `-1`, expected usize at line 1 column 7"},
      {"{\"f\":1.0}", "invalid type: floating point `1.0`, expected usize at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a", "EOF while parsing a string at line 1 column 3"},
      {"{\"d\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"d\":\"\\x\"}", "invalid escape at line 1 column 8"},
      {"{\"d\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 12"},
      {"{\"d\":\"\\ud800x\"}", "unexpected end of hex escape at line 1 column 13"},
      {"{\"d\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
      {"{\n  \"a\": 1,\n  \"c\": 0\n}", "invalid type: integer `0`, expected a boolean at line 3 column 8"},
      {"{\"zz\":[1,2,]}", "expected value at line 1 column 12"},
      {"{\"zz\":{\"k\":1,}}", "key must be a string at line 1 column 14"},
      {"{\"zz\":[1 2]}", "expected `,` or `]` at line 1 column 10"},
      {"{\"zz\":{\"k\" 1}}", "expected `:` at line 1 column 12"},
      {"{\"zz\":[", "EOF while parsing a list at line 1 column 7"},
      {"{\"zz\":nul}", "expected ident at line 1 column 10"},
      {"[1,200,true,\"x\",[],null,7]", "trailing characters at line 1 column 25"},
      {"[1,200,true,\"x\",[],null,]", "trailing comma at line 1 column 25"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1.5]", "invalid type: floating point `1.5`, expected i64 at line 1 column 4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_road<Rec>(c.text, rec_reader), c.expect) << c.text;
}

TEST(TextReader, RecordReadsObjectsArraysAndDefaults) {
  struct Case {
    const char* text;
    Rec expect;
  } cases[] = {
      {"{}", Rec{}},
      {"[]", Rec{}},
      {" \t\r\n{\"a\":45}\n", with([](Rec& r) { r.a = 45; })},
      {"{\"A\":45,\"zz\":[[{\"x\":null}]],\"zz\":1}", Rec{}},
      {"{\"\\u0061\":-5}", with([](Rec& r) { r.a = -5; })},
      {"{\"a\":-9223372036854775808,\"b\":18446744073709551615}", with([](Rec& r) {
         r.a = INT64_MIN;
         r.b = UINT64_MAX;
       })},
      {"{\"f\":0}", with([](Rec& r) { r.f = 0; })},
      {"{\"f\":null,\"d\":\"\"}", with([](Rec& r) { r.d = ""; })},
      {"{\"e\":[\"b\",\"a\",\"b\"]}", with([](Rec& r) {
         r.e = {"b", "a", "b"};
       })},
      {"{\"d\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"}",
       with([](Rec& r) { r.d = "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80"; })},
      {"[45]", with([](Rec& r) { r.a = 45; })},
      {"[1,2,false,\"y\",[\"z\"],3]", with([](Rec& r) { r = Rec{1, 2, false, "y", {"z"}, 3}; })},
  };
  for (const auto& c : cases) {
    Rec got;
    ASSERT_EQ(text_road<Rec>(c.text, rec_reader, &got), "ok") << c.text;
    EXPECT_EQ(got, c.expect) << c.text;
    if (std::string_view(c.text).find("zz\":1") == std::string_view::npos) {
      Rec from_value;
      ASSERT_EQ(value_road<Rec>(c.text, rec_reader, &from_value), "ok") << c.text;
      EXPECT_EQ(from_value, c.expect) << c.text;
    }
  }
}

TEST(TextReader, RequiredFields) {
  struct Case {
    const char* text;
    const char* text_road;
    const char* value_road;
  } cases[] = {
      {"{}", "missing field `seq` at line 1 column 2", "missing field `seq`"},
      {"{\"seq\":1}", "missing field `path` at line 1 column 9", "missing field `path`"},
      {"{\"Seq\":1,\"path\":\"p\"}", "missing field `seq` at line 1 column 20", "missing field `seq`"},
      {"[]", "invalid length 0, expected struct Req with 2 elements at line 1 column 2",
       "invalid length 0, expected struct Req with 2 elements"},
      {"[1]", "invalid length 1, expected struct Req with 2 elements at line 1 column 3",
       "invalid length 1, expected struct Req with 2 elements"},
      {"[1,\"p\",3]", "trailing characters at line 1 column 8",
       "invalid length 3, expected fewer elements in array"},
      {"[1,\"p\"]", "ok", "ok"},
      {"{\"path\":\"p\",\"seq\":1}", "ok", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_road<Req>(c.text, req_reader), c.text_road) << c.text;
    EXPECT_EQ(value_road<Req>(c.text, req_reader), c.value_road) << c.text;
  }
}

TEST(ValueReader, KeysMetInByteOrderWithoutPositions) {
  // Two wrong values: the text road reports the one that stands first, the value road the one
  // whose key sorts first.
  const char* text = "{\"c\":1,\"a\":\"x\"}";
  EXPECT_EQ(text_road<Rec>(text, rec_reader),
            "invalid type: integer `1`, expected a boolean at line 1 column 6");
  EXPECT_EQ(value_road<Rec>(text, rec_reader), "invalid type: string \"x\", expected i64");

  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {"\"x\"", "invalid type: string \"x\", expected struct Rec"},
      {"{\"a\":30.0}", "invalid type: floating point `30.0`, expected i64"},
      {"{\"a\":-0}", "invalid type: floating point `-0.0`, expected i64"},
      {"{\"a\":9223372036854775808}", "invalid value: integer `9223372036854775808`, expected i64"},
      {"{\"b\":-1}", "invalid value: integer `-1`, expected u64"},
      {"{\"d\":null}", "invalid type: null, expected a string"},
      {"{\"e\":{}}", "invalid type: map, expected a sequence"},
      {"[1,200,true,\"x\",[],null,7]", "invalid length 7, expected fewer elements in array"},
      {"{\"a\":1,\"a\":\"dup\"}", "invalid type: string \"dup\", expected i64"},  // last of a key wins
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_road<Rec>(c.text, rec_reader), c.expect) << c.text;
}

TEST(Reader, UnitVariants) {
  auto read = [](auto& d) { return d.read_unit_variant(kNames); };
  struct Case {
    const char* text;
    const char* text_road;
    const char* value_road;
  } cases[] = {
      {"\"all\"", "ok", "ok"},
      {"{\"nicknames\":null}", "ok", "ok"},
      {" { \"all\" : null } ", "ok", "ok"},
      {"\"Nicknames\"", "unknown variant `Nicknames`, expected `all` or `nicknames` at line 1 column 11",
       "unknown variant `Nicknames`, expected `all` or `nicknames`"},
      {"{\"all\":true}", "invalid type: boolean `true`, expected unit at line 1 column 11",
       "invalid type: boolean `true`, expected unit"},
      {"{\"x\":true}", "unknown variant `x`, expected `all` or `nicknames` at line 1 column 4",
       "unknown variant `x`, expected `all` or `nicknames`"},
      {"{}", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {"{\"all\":null,\"x\":1}", "expected value at line 1 column 11",
       "invalid value: map, expected map with a single key"},
      {"{5:null}", "invalid type: integer `5`, expected variant identifier at line 1 column 2",
       "unparsable: key must be a string at line 1 column 2"},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
      {"5", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map"},
      {"[\"all\"]", "expected value at line 1 column 1", "invalid type: sequence, expected string or map"},
      {"", "EOF while parsing a value at line 1 column 0",
       "unparsable: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_road<std::size_t>(c.text, read), c.text_road) << c.text;
    EXPECT_EQ(value_road<std::size_t>(c.text, read), c.value_road) << c.text;
  }
  static constexpr std::array<std::string_view, 3> kEnv{"demo", "live", "staging"};
  TextReader r("\"prod\"");
  EXPECT_EQ(r.read_unit_variant(kEnv).error().message(),
            "unknown variant `prod`, expected one of `demo`, `live`, `staging`");
}

TEST(TextReader, NestingBudget) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto read_any = [](std::string_view text, TextReader::Options o = {}) {
    TextReader r(text, o);
    auto v = r.read_content();
    if (!v) return v.error().message();
    return std::string("ok");
  };
  EXPECT_EQ(read_any(nested(127)), "ok");
  EXPECT_EQ(read_any(nested(128)), "recursion limit exceeded");
  EXPECT_EQ(parse_value(nested(128)).error().text(), "recursion limit exceeded at line 1 column 128");

  // A skipped value counts only when the reader is told so; uncounted, any depth is skipped.
  std::string deep = "{\"zz\":" + nested(100'000) + "}";
  EXPECT_EQ(text_road<Rec>(deep, rec_reader), "ok");
  auto counted = [&](std::string_view text) {
    TextReader r(text, {.count_skipped_levels = true});
    auto v = read_rec(r);
    return v ? std::string("ok") : v.error().message();
  };
  EXPECT_EQ(counted("{\"zz\":" + nested(126) + "}"), "ok");
  EXPECT_EQ(counted("{\"zz\":" + nested(127) + "}"), "recursion limit exceeded");
}

TEST(Value, ParsedObjectsAreSortedAndKeepTheLastKey) {
  auto v = parse_value("{\"b\":1,\"a\":2,\"B\":3,\"a\":4}");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), "{\"B\":3,\"a\":4,\"b\":1}");
  TextReader r("{\"b\":1,\"a\":2,\"b\":3}");
  auto content = r.read_content();
  ASSERT_TRUE(content);
  EXPECT_EQ(to_string(*content), "{\"b\":1,\"a\":2,\"b\":3}");
  EXPECT_EQ(parse_value("-0")->kind(), Value::Kind::Float);
  EXPECT_EQ(parse_value("-1")->kind(), Value::Kind::Signed);
  EXPECT_EQ(parse_value("18446744073709551615")->kind(), Value::Kind::Unsigned);
  EXPECT_EQ(parse_value("1e-400")->as_float(), 0.0);
  EXPECT_EQ(parse_value("[1] x").error().text(), "trailing characters at line 1 column 5");
}

TEST(Found, Descriptions) {
  EXPECT_EQ(found::string("a\"b\\c\n\t\r"), R"(string "a\"b\\c\n\t\r")");
  EXPECT_EQ(found::string(std::string("\x01\x7f", 2)), R"(string "\u{1}\u{7f}")");
  EXPECT_EQ(found::string("caf\xc3\xa9 'q'"), "string \"caf\xc3\xa9 'q'\"");
  // Shortest digits laid out in full, always with a decimal point (unlike the writer's form).
  struct Case {
    double x;
    const char* shown;
  } floats[] = {
      {5.0, "5.0"},
      {30.0, "30.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {1e16, "10000000000000000.0"},
      {1.5e16, "15000000000000000.0"},
      {1e300, nullptr},  // "1" and 300 zeros
      {1.5e-7, "0.00000015"},
      {5e-324, nullptr},  // 323 zeros after the point, then the digit
      {-9223372036854775809.0, "-9223372036854776000.0"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : floats) {
    std::string want = c.shown != nullptr ? c.shown
                       : c.x > 1          ? "1" + std::string(300, '0') + ".0"
                                          : "0." + std::string(323, '0') + "5";
    EXPECT_EQ(found::floating(c.x), "floating point `" + want + "`") << c.x;
  }
  EXPECT_EQ(format_f64_plain(std::nan("")), "NaN");
  EXPECT_EQ(format_f64_plain(-HUGE_VAL), "-inf");
  EXPECT_EQ(found::integer(std::int64_t{-5}), "integer `-5`");
  EXPECT_EQ(found::boolean(false), "boolean `false`");
  EXPECT_EQ(invalid_args_text("settings", "set_settings", invalid_type("null", "a string")),
            "invalid args `settings` for command `set_settings`: invalid type: null, expected a string");
}
