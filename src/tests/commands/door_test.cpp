// The door: matching, the order of context and arguments, the texts of a refused call, and
// where each kind of row runs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/door.hpp"
#include "door_support.hpp"

using namespace app::commands;
namespace bridge = shell::bridge;

using door_support::Harness;
using door_support::Outcome;
using door_support::RecordingSink;

TEST(Door, RefusedCallsGetTheDoorsTexts) {
  Harness h;
  h.door->bind("list_moment_tags", [](const Call&) { return Answer::json("[]"); });
  h.door->bind("add_moment_tag",
               [](const Call& c) { return Answer::json(std::to_string(c.args.get<double>("tSecs"))); });
  h.door->bind("update_tag", [](const Call& c) {
    return Answer::json(c.args.get<std::optional<std::string>>("name").value_or("absent"));
  });
  h.door->bind("telemetry_set_user", [](const Call& c) {
    return Answer::json(c.args.get<std::optional<std::string>>("userId").value_or("absent"));
  });
  h.door->bind("delete_session", [](const Call&) { return Answer::null(); });
  h.door->bind("tradovate_claim",
               [](const Call& c) { return Answer::json(c.args.get<std::string>("state")); });

  struct Case {
    const char* command;
    std::string payload;
    const char* resolved;
    const char* rejected;
  };
  const Case cases[] = {
      {"list_moment_tags", "{}", nullptr,
       "invalid args `tradeId` for command `list_moment_tags`: command list_moment_tags missing required key "
       "tradeId"},
      {"list_moment_tags", R"({"tradeId":"t","other":[1,2]})", "[]", nullptr},
      {"add_moment_tag", R"({"tradeId":"t","tSecs":12,"label":"x"})", "12.000000", nullptr},
      {"add_moment_tag", R"({"tradeId":"t","tSecs":"12","label":"x"})", nullptr,
       "invalid args `tSecs` for command `add_moment_tag`: invalid type: string \"12\", expected f64"},
      {"add_moment_tag", R"({"tSecs":1})", nullptr,
       "invalid args `tradeId` for command `add_moment_tag`: command add_moment_tag missing required key "
       "tradeId"},
      {"update_tag", R"({"id":"a"})", "absent", nullptr},
      {"update_tag", R"({"id":"a","name":null})", "absent", nullptr},
      {"update_tag", R"({"id":"a","name":"n"})", "n", nullptr},
      {"update_tag", R"({"id":"a","name":5})", nullptr,
       "invalid args `name` for command `update_tag`: invalid type: integer `5`, expected a string"},
      // An array holds no keys: argument-free and all-optional rows run, others miss their first key.
      {"telemetry_set_user", "[1]", "absent", nullptr},
      {"list_moment_tags", "[\"t\"]", nullptr,
       "invalid args `tradeId` for command `list_moment_tags`: command list_moment_tags missing required key "
       "tradeId"},
      {"telemetry_set_user", "", "absent", nullptr},
      // The async row's task gives the same text.
      {"delete_session", "{}", nullptr,
       "invalid args `sessionId` for command `delete_session`: command delete_session missing required key "
       "sessionId"},
      // "state" here is an ordinary argument.
      {"tradovate_claim", R"({"state":"s","accessToken":"a"})", "s", nullptr},
      {"tradovate_claim", R"({"accessToken":"a"})", nullptr,
       "invalid args `state` for command `tradovate_claim`: command tradovate_claim missing required key "
       "state"},
      {"request_screen_permission", "{}", "true", nullptr},
      {"open_screen_recording_settings", "{}", "false", nullptr},
      {"list_tags", "{}", nullptr, "list_tags is not available yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    const auto out = h.call(c.command, c.payload);
    EXPECT_EQ(out->resolved, c.resolved ? std::optional<std::string>(c.resolved) : std::nullopt);
    EXPECT_EQ(out->rejected, c.rejected ? std::optional<std::string>(c.rejected) : std::nullopt);
  }
}

TEST(Door, BytesPayloadFailsEveryDecodedArgument) {
  Harness h;
  bool ran = false;
  h.door->bind("telemetry_set_user", [&](const Call&) {
    ran = true;
    return Answer::null();
  });
  h.door->bind("list_accounts", [](const Call&) { return Answer::json("[]"); });
  const bridge::Payload bytes = bridge::BytesPayload{{1, 2, 3}};
  auto out = h.call("telemetry_set_user", bytes);
  EXPECT_EQ(
      out->rejected,
      "invalid args `userId` for command `telemetry_set_user`: command telemetry_set_user expected a value "
      "for key userId but the IPC call used a bytes payload");
  EXPECT_FALSE(ran);
  EXPECT_EQ(h.call("list_accounts", bytes)->resolved, "[]");
}

TEST(Door, UnknownNamesAreLeftToTheShell) {
  Harness h;
  for (const char* name : {"List_tags", "list_tags ", ""}) {
    bool handled = true;
    const auto out = h.call(name, bridge::Payload(bridge::JsonPayload{"{}"}), &handled);
    EXPECT_FALSE(handled) << '"' << name << '"';
    EXPECT_FALSE(out->resolved || out->rejected);
  }
}

TEST(Door, StateIsCheckedBeforeArgumentsAndOnlyWhereTheRowTakesIt) {
  Harness h;
  h.state_managed = false;
  h.door->bind("get_build_info", [](const Call&) { return Answer::json("{}"); });
  EXPECT_EQ(
      h.call("list_moment_tags", "{}")->rejected,
      "state not managed for field `state` on command `list_moment_tags`. You must call `.manage()` before "
      "using this command");
  EXPECT_EQ(
      h.call("sidecar_status", "{}")->rejected,
      "state not managed for field `state` on command `sidecar_status`. You must call `.manage()` before "
      "using this command");
  EXPECT_EQ(h.call("get_build_info", "{}")->resolved, "{}");
  EXPECT_EQ(h.call("request_screen_permission", "{}")->resolved, "true");
}

TEST(Door, BodiesAnswerWithTheirOwnTextOrNotAtAll) {
  Harness h;
  h.door->bind("delete_tag",
               [](const Call&) { return Answer::from(velto_base::Error("no such tag").context("outer")); });
  h.door->bind("restart_app", [](const Call&) { return Answer::none(); });
  EXPECT_EQ(h.call("delete_tag", R"({"id":"x"})")->rejected, "outer");
  const auto restart = h.call("restart_app", "{}");
  EXPECT_FALSE(restart->resolved || restart->rejected);
}

// A kept answer goes with its tag to a call that asks for tags; a call naming that tag is told it
// is unchanged instead, one naming another tag (or "") gets the text, and one that asks for no
// tags gets the plain text.
TEST(Door, AKeptAnswerIsSentOnlyToCallsThatDoNotHoldIt) {
  Harness h;
  h.door->bind("list_tags",
               [](const Call&) { return Answer::kept(std::make_shared<const std::string>("[1]"), "k2"); });
  const bridge::Payload none(bridge::JsonPayload{"{}"});
  const struct {
    std::optional<std::string> known;
    std::optional<std::string> resolved, tag, same;
  } cases[] = {
      {std::nullopt, "[1]", std::nullopt, std::nullopt},
      {"", "[1]", "k2", std::nullopt},
      {"k1", "[1]", "k2", std::nullopt},
      {"k2", std::nullopt, std::nullopt, "k2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.known.value_or("(none)"));
    const auto out = h.call("list_tags", none, nullptr, c.known);
    EXPECT_EQ(out->resolved, c.resolved);
    EXPECT_EQ(out->tag, c.tag);
    EXPECT_EQ(out->same, c.same);
    EXPECT_FALSE(out->rejected);
  }
}

TEST(Door, AsyncRowsReturnAtOnceAndAnswerFromTheirTask) {
  Harness h;
  h.door->bind("secret_get",
               [](const Call& c) { return Answer::json('"' + c.args.get<std::string>("key") + '"'); });
  auto out = std::make_shared<Outcome>();
  bridge::Invocation inv{.command = "secret_get",
                         .payload = bridge::JsonPayload{R"({"key":"k"})"},
                         .window_label = "main",
                         .origin = "velto://app",
                         .reply = bridge::Reply(std::make_shared<RecordingSink>(out))};
  EXPECT_TRUE(h.door->invoke(inv));
  EXPECT_FALSE(out->resolved);
  ASSERT_EQ(h.tasks.size(), 1u);
  h.tasks.front()();
  EXPECT_EQ(out->resolved, "\"k\"");
}

TEST(Door, APanickingAsyncBodyStillAnswers) {
  Harness h;
  h.door->bind("tradovate_status", [](const Call&) -> Answer { throw std::runtime_error("boom"); });
  EXPECT_EQ(h.call("tradovate_status", "{}")->rejected, "command tradovate_status panicked");
}
