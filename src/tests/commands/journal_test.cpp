// The journal's pass-through commands through the door over a real journal file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "commands/journal.hpp"
#include "door_support.hpp"
#include "qz_core/store/markers.hpp"
#include "qz_core/store/store.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_unicode/unicode.hpp"

using namespace app::commands;

namespace {

struct Journal {
  velto_testing::TempDir dir;
  door_support::Harness h;
  std::shared_ptr<qz_core::store::Store> store;
  Journal() {
    auto store = qz_core::store::open(dir / "app.db");
    if (!store) throw std::runtime_error(store.error().chain());
    auto ctx = std::make_shared<JournalContext>();
    ctx->store = std::make_shared<qz_core::store::Store>(std::move(*store));
    this->store = ctx->store;
    ctx->data_root = dir.path();
    ctx->sessions_dir = dir / "footage" / "sessions";
    ctx->clips_dir = dir / "final" / "clips";
    bind_journal_commands(*h.door, ctx);
    qz_core::Trade trade;
    trade.id = "trade-1";
    trade.instrument = "NQ";
    trade.account = "SIM-1";
    trade.entry_ts = velto_time::Instant::now();
    trade.exit_ts = trade.entry_ts;
    trade.size_peak = 1;
    if (auto s = qz_core::store::upsert_trade(*ctx->store, trade); !s)
      throw std::runtime_error(s.error().chain());
  }
  // The answer text, or "error: {text}".
  std::string call(const std::string& command, const std::string& args) { return h.answer(command, args); }
};

}  // namespace

TEST(JournalCommands, PassThroughsAnswerAsThePageReadsThem) {
  Journal j;
  const auto tag = j.call("create_tag", R"({"name":"  breakout ","color":"sky"})");
  ASSERT_TRUE(tag.starts_with(R"({"id":")")) << tag;
  const std::string tag_id = tag.substr(7, 36);
  const std::string root = j.dir.path().string();

  struct Step {
    std::string command, args, answer;
  };
  const Step steps[] = {
      {"get_trade_notes", R"({"tradeId":"trade-1"})",
       R"({"general_assessment":null,"entry_exit":null,"emotions":null,"process_vs_outcome":null,"learning":null,"mood_rating":null})"},
      {"get_trade_notes", R"({"tradeId":"no-such-trade"})",
       R"({"general_assessment":null,"entry_exit":null,"emotions":null,"process_vs_outcome":null,"learning":null,"mood_rating":null})"},
      {"set_trade_notes",
       R"({"tradeId":"trade-1","notes":{"learning":"wait for the retest","mood_rating":4}})", "null"},
      {"get_trade_notes", R"({"tradeId":"trade-1"})",
       R"({"general_assessment":null,"entry_exit":null,"emotions":null,"process_vs_outcome":null,"learning":"wait for the retest","mood_rating":4})"},
      {"tag_usage", R"({"id":")" + tag_id + R"("})", "0"},
      {"tag_usage", R"({"id":"no-such-tag"})", "0"},
      {"set_trade_tags", R"({"tradeId":"trade-1","tagIds":[")" + tag_id + R"(","no-such-tag"]})", "null"},
      {"tag_usage", R"({"id":")" + tag_id + R"("})", "1"},
      {"list_tags", "{}", R"([{"id":")" + tag_id + R"(","name":"breakout","color":"sky"}])"},
      {"add_moment_tag", R"({"tradeId":"trade-1","tSecs":3,"label":""})",
       "error: moment label cannot be empty"},
      {"list_moment_tags", R"({"tradeId":"trade-1"})", "[]"},
      {"mark_trade_watched", R"({"tradeId":"trade-1"})", "null"},
      {"trade_baselines", R"({"instrumentRoot":"ES"})",
       R"({"trades":0,"avg_size":null,"avg_hold_secs":null,"avg_pnl_points":null,"win_rate":null,"avg_mfe_points":null,"avg_mae_points":null})"},
      {"set_account_alias", R"({"alias":{"id":"","account":"SIM-1","nickname":"Eval","tags":[]}})", "null"},
      {"set_source_order", R"({"entries":[{"kind":"monitor","device_path":"randr-monitor:MON-A"}]})", "null"},
      {"saved_source_order", "{}", R"([{"kind":"monitor","device_path":"randr-monitor:MON-A"}])"},
      {"clear_source_order", "{}", "null"},
      {"get_storage_paths", "{}",
       R"({"app_data":")" + root + R"(","raw_footage":")" + root + R"(/footage","final_clips":")" + root +
           R"(/final"})"},
      {"list_footage_days", "{}", "[]"},
      {"delete_tag", R"({"id":")" + tag_id + R"("})", "null"},
      {"tag_usage", R"({"id":")" + tag_id + R"("})", "0"},
      {"reveal_clip_folder", R"({"path":"/nowhere"})", "error: revealing files is not available"},
  };
  for (const Step& s : steps)
    EXPECT_EQ(j.call(s.command, s.args), s.answer) << s.command << " " << s.args;
  const auto aliases = j.call("list_account_aliases", "{}");
  EXPECT_NE(aliases.find(R"("account":"SIM-1","nickname":"Eval")"), std::string::npos) << aliases;
}

// Folder names are bytes: one that is not UTF-8 (a Latin-1 "é" here) reaches the page as the
// replacement character, in an answer that is still JSON.
TEST(JournalCommands, StoragePathsThatAreNotUtf8AnswerTheirDisplayForm) {
  Journal j;
  door_support::Harness h;
  auto ctx = std::make_shared<JournalContext>();
  ctx->store = j.store;
  ctx->data_root = j.dir / "caf\xE9";
  ctx->sessions_dir = j.dir / "r\xFF\xFEsultats" / "sessions";
  ctx->clips_dir = j.dir / "clips\xC3" / "clips";
  bind_journal_commands(*h.door, ctx);
  const std::string root = j.dir.path().string();
  const std::string answer = h.answer("get_storage_paths", "{}");
  EXPECT_EQ(answer, R"({"app_data":")" + root + "/caf\xEF\xBF\xBD" + R"(","raw_footage":")" + root +
                        "/r\xEF\xBF\xBD\xEF\xBF\xBDsultats" + R"(","final_clips":")" + root +
                        "/clips\xEF\xBF\xBD" + R"("})");
  EXPECT_TRUE(velto_unicode::is_valid_utf8(answer));
}

TEST(JournalCommands, DaysAreLocalCalendarDays) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  Journal j;
  const auto at = [](const char* text) { return velto_time::parse_rfc3339(text).value().utc; };
  for (const char* ts :
       {"2024-03-30T22:59:59Z", "2024-03-30T23:00:00Z", "2024-03-31T21:59:59Z", "2024-03-31T22:00:00Z"}) {
    auto m = qz_core::store::insert_marker(*j.store, at(ts), std::string(ts));
    ASSERT_TRUE(m) << m.error().chain();
  }
  const auto markers = j.call("list_markers", R"({"date":"2024-03-31"})");
  // Local midnight to local midnight: 23 hours on the day the clocks go forward.
  EXPECT_EQ(markers.find("2024-03-30T22:59:59Z"), std::string::npos) << markers;
  EXPECT_NE(markers.find(R"("note":"2024-03-30T23:00:00Z")"), std::string::npos) << markers;
  EXPECT_NE(markers.find(R"("note":"2024-03-31T21:59:59Z")"), std::string::npos) << markers;
  EXPECT_EQ(markers.find(R"("note":"2024-03-31T22:00:00Z")"), std::string::npos) << markers;

  const std::pair<const char*, const char*> bad[] = {
      {"2024-13-01", "error: bad date 2024-13-01: input is out of range"},
      {"2024-02-30", "error: bad date 2024-02-30: input is out of range"},
      {"2024-03", "error: bad date 2024-03: premature end of input"},
      {"2024-03-05x", "error: bad date 2024-03-05x: trailing input"},
      {"today", "error: bad date today: input contains invalid characters"},
  };
  for (const auto& [date, answer] : bad)
    EXPECT_EQ(j.call("list_markers", std::string(R"({"date":")") + date + "\"}"), answer);
  EXPECT_EQ(j.call("list_footage", R"({"date":"2024-03-31"})"), R"({"sources":[]})");

  if (old_tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}
