#include "tradovate_connector/frames/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tradovate_connector::frames {
namespace {

// What a parse gives, in one line: "open", "close: Go away", "messages: 2", or the error text.
std::string frame_outcome(std::string_view text) {
  auto f = parse_frame(text);
  if (!f) return "error: " + f.error().text();
  switch (f->kind) {
    case ServerFrame::Kind::Open:
      return "open";
    case ServerFrame::Kind::Heartbeat:
      return "heartbeat";
    case ServerFrame::Kind::Close:
      return f->reason ? "close: " + *f->reason : "close";
    case ServerFrame::Kind::Messages:
      return "messages: " + std::to_string(f->messages.size());
  }
  return "?";
}

TEST(ParseFrame, KindsAndErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "error: empty frame"},
      {"x[1]", "error: unrecognized frame prefix: 'x'"},
      {"\xC3\xA9[1]", "error: unrecognized frame prefix: '\xC3\xA9'"},
      {"\n", "error: unrecognized frame prefix: '\\n'"},
      {"'", "error: unrecognized frame prefix: '\\''"},
      {"\x1b", "error: unrecognized frame prefix: '\\u{1b}'"},
      {"O", "error: unrecognized frame prefix: 'O'"},
      {"o", "open"},
      {"o{\"anything\"", "open"},
      {"h", "heartbeat"},
      {"hh", "heartbeat"},
      {"a[]", "messages: 0"},
      {"a  [ ]  ", "messages: 0"},
      {"a[{\"i\":1},{\"e\":\"props\"}]", "messages: 2"},
      {"a", "error: malformed data frame: EOF while parsing a value at line 1 column 0"},
      {"a{}", "error: malformed data frame: invalid type: map, expected a sequence at line 1 column 0"},
      {"a[] x", "error: malformed data frame: trailing characters at line 1 column 4"},
      {"c", "close"},
      {"c[3000,\"Go away\"]", "close: Go away"},
      {"c [ 3000 , \"Go away\" ] ", "close: Go away"},
      {"c[-9223372036854775808,\"\"]", "close: "},
      {"c[3000]", "close"},
      {"c[\"x\",\"y\"]", "close"},
      {"c[1.5,\"y\"]", "close"},
      {"c[3e3,\"y\"]", "close"},
      {"c[9223372036854775808,\"y\"]", "close"},
      {"c[1,\"a\",2]", "close"},
      {"c[1,\"a\"] x", "close"},
      {"cgarbage", "close"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(frame_outcome(c.text), c.want) << c.text;
}

TEST(ParseFrame, MessageFieldsComeThroughInArrayOrder) {
  auto f = parse_frame(R"(a[{"i":2,"s":200,"d":{}},{"e":"props","d":null}])");
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->messages.size(), 2u);
  EXPECT_EQ(f->messages[0].i, 2u);
  EXPECT_EQ(f->messages[0].s, 200);
  EXPECT_FALSE(f->messages[0].e.has_value());
  ASSERT_TRUE(f->messages[0].d.has_value());
  EXPECT_TRUE(f->messages[0].d->is_object());
  EXPECT_EQ(f->messages[1].e, "props");
  EXPECT_FALSE(f->messages[1].d.has_value());  // null counts as absent
}

TEST(Requests, BytesAreExact) {
  EXPECT_EQ(request_frame("user/syncrequest", 2, std::string_view("B")), "user/syncrequest\n2\n\nB");
  EXPECT_EQ(request_frame("md/cancelChart", 18446744073709551615ull),
            "md/cancelChart\n18446744073709551615\n\n");
  EXPECT_EQ(authorize_frame(1, "tok.en"), "authorize\n1\n\ntok.en");
  EXPECT_EQ(kHeartbeat, "[]");
  EXPECT_EQ(request_frame("user/syncrequest", 2, sync_request_body(kSyncEntityTypes)),
            "user/syncrequest\n2\n\n"
            R"({"entityTypes":["user","account","cashBalance","fill","fillPair","order","position"],)"
            R"("splitResponses":true})");
  EXPECT_EQ(sync_request_body({}), R"({"entityTypes":[],"splitResponses":true})");
}

}  // namespace
}  // namespace tradovate_connector::frames
