#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qz_telemetry/event.hpp"
#include "velto_json/writer.hpp"

using namespace qz_telemetry;
using velto_json::Member;
using velto_json::Value;

namespace {

Event sample() {
  return Event{"app_heartbeat",
               Value::object({Member{"recording_active", Value(false)}}),
               "8f14e45f-ceea-467f-a0e6-1c1e1f0c2b7e",
               std::nullopt,
               "0b2f5e7c-6a9d-4c1e-9f3a-2d8b7c6e5f40",
               "0.0.61",
               "abc123def456",
               "linux",
               "2025-03-04T05:06:07.089Z"};
}

}  // namespace

TEST(Event, CompactFieldsInOrder) {
  EXPECT_EQ(to_json(sample()),
            R"({"event":"app_heartbeat","props":{"recording_active":false},)"
            R"("install_id":"8f14e45f-ceea-467f-a0e6-1c1e1f0c2b7e","user_id":null,)"
            R"("session_id":"0b2f5e7c-6a9d-4c1e-9f3a-2d8b7c6e5f40","app_version":"0.0.61",)"
            R"("app_commit":"abc123def456","os":"linux","client_ts":"2025-03-04T05:06:07.089Z"})");
  Event e = sample();
  e.user_id = "";
  EXPECT_THAT(to_json(e), testing::HasSubstr(R"("user_id":"",)"));
}

TEST(Event, PropsAreAnObjectSortedAtEveryDepth) {
  struct Case {
    Value in;
    std::string out;
  } cases[] = {
      {Value(), "{}"},
      {Value::array({Value(1)}), "{}"},
      {Value(5), "{}"},
      {Value("text"), "{}"},
      {Value(true), "{}"},
      {Value::object(
           {Member{"b", Value(1)}, Member{"a", Value::object({Member{"z", Value(1)}, Member{"y", Value(2)}})},
            Member{"c", Value::array({Value::object({Member{"q", Value(1)}, Member{"p", Value(2)}})})}}),
       R"({"a":{"y":2,"z":1},"b":1,"c":[{"p":2,"q":1}]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(velto_json::to_string(event_props(c.in)), c.out);
}

TEST(Event, ReadingRules) {
  auto back = event_from_json(to_json(sample()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample());
  std::string without_user =
      R"({"event":"e","props":[1],"install_id":"i","session_id":"s","app_version":"v",)"
      R"("app_commit":"c","os":"linux","client_ts":"t","extra":1})";
  auto read = event_from_json(without_user);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->user_id, std::nullopt);
  EXPECT_TRUE(read->props.is_array()) << "props is read as any value";
  EXPECT_THAT(event_from_json(R"({"event":"e"})").error().message(),
              testing::HasSubstr("missing field `props`"));
  EXPECT_THAT(event_from_json(R"({"event":"e","event":"f"})").error().message(),
              testing::HasSubstr("duplicate field `event`"));
  EXPECT_FALSE(event_from_json(""));
}

TEST(Event, ClientTimestampHasThreeDigitsAndZ) {
  EXPECT_THAT(client_ts(),
              testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z)"));
}
