// Reading the record and enumeration arguments: both forms of each record, and the reasons a
// bad value is refused with.
#include <gtest/gtest.h>

#include <string>

#include "commands/door.hpp"

using namespace app::commands;
namespace bridge = shell::bridge;

namespace {

std::expected<Arguments, std::string> decode(std::string_view command, std::string json) {
  const CommandRow* row = find_command(command);
  if (row == nullptr) throw std::runtime_error("no such command");
  return decode_arguments(*row, bridge::JsonPayload{std::move(json)});
}

std::string reason(std::string_view command, std::string json) {
  auto r = decode(command, std::move(json));
  return r ? "ok" : r.error();
}

}  // namespace

TEST(ArgumentRecords, AcceptedAndRefusedForms) {
  struct Case {
    const char* command;
    std::string payload;
    std::string expected;  // "ok", or the whole rejection
  };
  const std::string filter = "invalid args `filter` for command `list_trades`: ";
  const std::string list = R"(,"sortKey":"time","sortDir":"asc"})";
  const std::string req = "invalid args `req` for command `generate_retro_clip`: ";
  const std::string notes = "invalid args `notes` for command `set_trade_notes`: ";
  const Case cases[] = {
      {"list_trades", R"({"filter":{})" + list, "ok"},
      {"list_trades", R"({"filter":{"nope":[1,{}]})" + list, "ok"},
      {"list_trades", R"({"filter":{"direction":null})" + list, "ok"},
      {"list_trades", R"({"filter":{"direction":"Long"})" + list,
       filter + "unknown variant `Long`, expected `long` or `short`"},
      {"list_trades", R"({"filter":{"min_duration_secs":30.5})" + list,
       filter + "invalid type: floating point `30.5`, expected i64"},
      {"list_trades", R"({"filter":null)" + list, filter + "invalid type: null, expected struct ClipFilter"},
      {"list_trades", R"({"filter":"x")" + list,
       filter + "invalid type: string \"x\", expected struct ClipFilter"},
      {"list_trades",
       R"({"filter":[null,null,null,null,null,null,null,null,null,null,null,null,null])" + list, "ok"},
      {"list_trades", R"({"filter":[null,null,null,null,null,null,null,null,null,null,null,null])" + list,
       filter + "invalid length 12, expected struct ClipFilter with 13 elements"},
      {"list_trades",
       R"({"filter":[null,null,null,null,null,null,null,null,null,null,null,null,null,null])" + list,
       filter + "invalid length 14, expected fewer elements in array"},
      {"list_trades", R"({"filter":{},"sortKey":"time"})",
       "invalid args `sortDir` for command `list_trades`: command list_trades missing required key sortDir"},
      {"list_trades", R"({"filter":{},"sortKey":"Time","sortDir":"asc"})",
       "invalid args `sortKey` for command `list_trades`: unknown variant `Time`, expected one of `time`, "
       "`pnl_points`, `instrument`, `duration`, `size_peak`, `direction`"},
      {"list_trades", R"({"filter":{},"sortKey":"time","sortDir":"down"})",
       "invalid args `sortDir` for command `list_trades`: unknown variant `down`, expected `asc` or `desc`"},
      {"list_trades", R"({"filter":{},"sortKey":{"time":null},"sortDir":"asc"})", "ok"},
      {"list_trades", R"({"filter":{},"sortKey":{"time":1},"sortDir":"asc"})",
       "invalid args `sortKey` for command `list_trades`: invalid type: integer `1`, expected unit"},
      {"list_trades", R"({"filter":{},"sortKey":3,"sortDir":"asc"})",
       "invalid args `sortKey` for command `list_trades`: invalid type: integer `3`, expected string or map"},
      {"set_trade_notes", R"({"tradeId":"t","notes":{"learning":"x","mood_rating":-2}})", "ok"},
      {"set_trade_notes", R"({"tradeId":"t","notes":[null,null,null,null,null]})",
       notes + "invalid length 5, expected struct TradeNotes with 6 elements"},
      {"set_trade_notes", R"({"tradeId":"t","notes":{"mood_rating":1.5}})",
       notes + "invalid type: floating point `1.5`, expected i64"},
      {"generate_retro_clip",
       R"({"req":{"date":"2026-01-02","start_rfc3339":"a","end_rfc3339":"b","source_ids":["monitor-1"]}})",
       "ok"},
      {"generate_retro_clip", R"({"req":{"date":"2026-01-02","start_rfc3339":"a","end_rfc3339":"b"}})",
       req + "missing field `source_ids`"},
      {"generate_retro_clip",
       R"({"req":{"date":"d","start_rfc3339":"a","end_rfc3339":"b","source_ids":null}})",
       req + "invalid type: null, expected a sequence"},
      {"generate_retro_clip", R"({"req":{"end_rfc3339":"b","source_ids":[]}})", req + "missing field `date`"},
      {"generate_retro_clip", R"({"req":["d","a","b",[]]})",
       req + "invalid length 4, expected struct RetroClipRequest with 5 elements"},
      {"generate_retro_clip", R"({"req":["d","a","b",[],null]})", "ok"},
      {"set_account_mask", R"({"mask":true,"mode":"nicknames"})", "ok"},
      {"set_account_mask", R"({"mask":true,"mode":"Nicknames"})",
       "invalid args `mode` for command `set_account_mask`: unknown variant `Nicknames`, expected `all` or "
       "`nicknames`"},
      {"set_settings", R"({"settings":{"not_a_setting":1}})", "ok"},
      {"set_settings", R"({"settings":{"lead_in_secs":"30"}})",
       "invalid args `settings` for command `set_settings`: invalid type: string \"30\", expected i64"},
      {"tradovate_set_settings", R"({"settings":{"enabled":true,"environment":"live","accounts":["A"]}})",
       "ok"},
      {"tradovate_set_settings", R"({"settings":{"enabled":true,"environment":"live"}})",
       "invalid args `settings` for command `tradovate_set_settings`: missing field `accounts`"},
      {"tradovate_begin_connect", R"({"environment":"Demo"})",
       "invalid args `environment` for command `tradovate_begin_connect`: unknown variant `Demo`, expected "
       "one of "
       "`demo`, `live`, `staging`"},
      {"set_source_order",
       R"({"entries":[{"kind":"monitor","device_path":"p"},{"kind":"window","process_name":"x","keyword":"y"}]})",
       "ok"},
      {"track_event", R"({"event":"e","props":{"a":[1]}})", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    EXPECT_EQ(reason(c.command, c.payload), c.expected);
  }
}

TEST(ArgumentRecords, ValuesReadAsSent) {
  auto a = decode("list_trades",
                  R"({"filter":{"min_pnl_points":3,"direction":"short","accounts":[],"unwatched":true},)"
                  R"("sortKey":"pnl_points","sortDir":{"desc":null}})");
  ASSERT_TRUE(a) << a.error();
  const auto& f = a->get<qz_core::store::ClipFilter>("filter");
  EXPECT_EQ(f.min_pnl_points, 3.0);
  EXPECT_EQ(f.direction, qz_core::Direction::Short);
  EXPECT_EQ(f.accounts, std::vector<std::string>{});
  EXPECT_EQ(f.unwatched, true);
  EXPECT_FALSE(f.instrument);
  EXPECT_EQ(a->get<qz_core::store::SortKey>("sortKey"), qz_core::store::SortKey::PnlPoints);
  EXPECT_EQ(a->get<qz_core::store::SortDir>("sortDir"), qz_core::store::SortDir::Desc);

  auto n = decode("set_trade_notes", R"({"tradeId":"t","notes":{"learning":"","mood_rating":-2}})");
  ASSERT_TRUE(n) << n.error();
  const auto& notes = n->get<qz_core::store::TradeNotes>("notes");
  EXPECT_EQ(notes.learning, "");  // an empty text stays a text
  EXPECT_EQ(notes.mood_rating, -2);
  EXPECT_FALSE(notes.general_assessment);

  auto r = decode("generate_retro_clip", R"({"req":["2026-01-02","a","b",["monitor-1","audio-mic"],null]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<RetroClipRequest>("req"),
            (RetroClipRequest{"2026-01-02", "a", "b", {"monitor-1", "audio-mic"}, std::nullopt}));

  auto t = decode("track_event", R"({"event":"e","props":null})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_FALSE(t->get<std::optional<velto_json::Value>>("props"));
}
