#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <set>

#include "qz_core/store/list.hpp"
#include "store/db.hpp"
#include "store/test_util.hpp"
#include "velto_log/log.hpp"

using namespace store_test;
using qz_core::ClipRow;
using qz_core::Direction;
using qz_core::Trade;
using qz_core::TradeKind;
using store::ClipFilter;
using store::ClipRef;
using store::Outcome;
using store::SortDir;
using store::SortKey;
using store::Tag;
using store::TradeBaselines;
using store::TradeNotes;
using store::TradeSummary;
using Ids = std::vector<std::string>;

namespace qz_core::store {
inline void PrintTo(const Tag& t, std::ostream* os) {
  *os << "{" << t.id << ", " << t.name << ", " << t.color << "}";
}
inline void PrintTo(const ClipRef& c, std::ostream* os) {
  *os << "{" << c.source_id << ", " << c.path << "}";
}
}  // namespace qz_core::store

namespace {

// 2025-03-05T14:27:00+00:00: the fourth trade enters at 09:30 New York time.
const Instant kBase = at(kNow.secs + 1191);

struct Fixture {
  const char* id;
  TradeKind kind;
  const char* instrument;
  const char* account;
  Direction direction;
  int entry_minute;
  int duration_ms;
  double pnl;
  std::uint32_t size;
  bool watched;
};

constexpr auto L = Direction::Long;
constexpr auto S = Direction::Short;
constexpr auto T = TradeKind::Trade;
constexpr auto M = TradeKind::TaggedMoment;

const Fixture kTrades[] = {
    {"t01", T, "MNQ 03-25", "A", L, 0, 59'600, 1.0, 1, true},
    {"t02", T, "MNQZ5", "B", S, 1, 59'400, -1.0, 2, false},
    {"t03", T, "mnq 03-25", "C", L, 2, 120'000, 0.0, 3, false},
    {"t04", T, "ES 03-25", "A", S, 3, 30'000, 5.5, 4, true},
    {"t05", M, "MNQ 03-25", "Z", L, 4, 60'000, 0.0, 0, false},
    {"t06", T, "M_Q 06-25", "B", L, 5, 300'000, -2.25, 1, true},
    {"t07", T, "NQ", "A", L, 6, 10'000, 2.0, 2, false},
    {"t08", T, "MNQ", "A", S, 7, 120'000, 3.0, 5, true},
    {"t09", T, "MXQ 1", "C", L, 8, 45'000, -0.5, 1, false},
};

Trade trade_of(const Fixture& f) {
  Trade t;
  t.id = f.id;
  t.kind = f.kind;
  t.instrument = f.instrument;
  t.account = f.account;
  t.direction = f.direction;
  t.entry_ts = kBase.plus(std::chrono::minutes(f.entry_minute));
  t.exit_ts = t.entry_ts.plus(std::chrono::milliseconds(f.duration_ms));
  t.size_peak = f.size;
  t.entry_avg_price = 21000.0;
  t.pnl_points = f.pnl;
  return t;
}

struct ListJournal : Journal {
  Tag breakout;
  Tag aplus;

  ListJournal() {
    for (const auto& f : kTrades) {
      must(store::upsert_trade(store, trade_of(f)));
      if (f.watched) must(store::mark_trade_watched(store, f.id));
    }
    breakout = *store::create_tag(store, "Breakout", "rose");
    aplus = *store::create_tag(store, "A+", "sky");
    must(store::set_trade_tags(store, "t01", {aplus.id, breakout.id}));
    must(store::set_trade_tags(store, "t04", {breakout.id}));
    must(store::set_trade_tags(store, "t05", {aplus.id}));
  }

  static void must(const velto_base::Status& s) {
    if (!s) throw std::runtime_error(s.error().chain());
  }

  Ids ids(const ClipFilter& filter, SortKey key = SortKey::Time, SortDir dir = SortDir::Desc) {
    auto list = store::list_trades(store, filter, key, dir);
    if (!list) throw std::runtime_error(list.error().chain());
    Ids out;
    for (const auto& t : *list)
      out.push_back(t.id);
    return out;
  }
};

ClipRow clip_row(std::string trade_id, std::string source_id) {
  ClipRow c;
  c.trade_id = std::move(trade_id);
  c.source_id = source_id;
  c.path = "/clips/" + c.trade_id + "/" + source_id + ".mp4";
  c.start_ts = kBase;
  c.end_ts = kBase.plus(std::chrono::seconds(90));
  c.label = "label " + source_id;
  return c;
}

}  // namespace

TEST(StoreTradeList, EachFilterFieldAddsItsCondition) {
  ListJournal j;
  const Ids all = {"t09", "t08", "t07", "t06", "t05", "t04", "t03", "t02", "t01"};
  auto with = [](auto set) {
    ClipFilter f;
    set(f);
    return f;
  };
  struct Case {
    const char* name;
    ClipFilter filter;
    Ids want;
  };
  const std::vector<Case> cases = {
      {"empty filter lists round trips and tagged moments", {}, all},
      {"instrument prefix, ASCII case ignored",
       with([](ClipFilter& f) { f.instrument = "MNQ"; }),
       {"t08", "t05", "t03", "t02", "t01"}},
      {"instrument prefix with a space",
       with([](ClipFilter& f) { f.instrument = "mnq 0"; }),
       {"t05", "t03", "t01"}},
      {"an empty instrument matches everything", with([](ClipFilter& f) { f.instrument = ""; }), all},
      {"an underscore matches any one character",
       with([](ClipFilter& f) { f.instrument = "M_Q"; }),
       {"t09", "t08", "t06", "t05", "t03", "t02", "t01"}},
      {"a percent sign matches anything",
       with([](ClipFilter& f) { f.instrument = "%5"; }),
       {"t06", "t05", "t04", "t03", "t02", "t01"}},
      {"the instrument is not trimmed", with([](ClipFilter& f) { f.instrument = " MNQ"; }), {}},
      {"account, tagged moments pass",
       with([](ClipFilter& f) { f.account = "A"; }),
       {"t08", "t07", "t05", "t04", "t01"}},
      {"an account value is never SQL", with([](ClipFilter& f) { f.account = "A' OR 1=1 --"; }), {"t05"}},
      {"accounts list",
       with([](ClipFilter& f) {
         f.accounts = Ids{"A", "B"};
       }),
       {"t08", "t07", "t06", "t05", "t04", "t02", "t01"}},
      {"an empty accounts list keeps the tagged moments",
       with([](ClipFilter& f) { f.accounts = Ids{}; }),
       {"t05"}},
      {"account and accounts together",
       with([](ClipFilter& f) {
         f.account = "A";
         f.accounts = Ids{"B"};
       }),
       {"t05"}},
      {"direction short", with([](ClipFilter& f) { f.direction = S; }), {"t08", "t04", "t02"}},
      {"direction long",
       with([](ClipFilter& f) { f.direction = L; }),
       {"t09", "t07", "t06", "t05", "t03", "t01"}},
      {"win leaves out zero",
       with([](ClipFilter& f) { f.outcome = Outcome::Win; }),
       {"t08", "t07", "t04", "t01"}},
      {"loss leaves out zero", with([](ClipFilter& f) { f.outcome = Outcome::Loss; }), {"t09", "t06", "t02"}},
      {"since is inclusive, any offset",
       with([](ClipFilter& f) { f.since_rfc3339 = "2025-03-05T09:30:00-05:00"; }),
       {"t09", "t08", "t07", "t06", "t05", "t04"}},
      {"until is inclusive",
       with([](ClipFilter& f) { f.until_rfc3339 = "2025-03-05T14:30:00Z"; }),
       {"t04", "t03", "t02", "t01"}},
      {"since and until with a fraction",
       with([](ClipFilter& f) {
         f.since_rfc3339 = "2025-03-05t14:28:59.999+00:00";
         f.until_rfc3339 = "2025-03-05 16:00:59.999+01:30";
       }),
       {"t04", "t03"}},
      {"unwatched", with([](ClipFilter& f) { f.unwatched = true; }), {"t09", "t07", "t05", "t03", "t02"}},
      {"unwatched false adds nothing", with([](ClipFilter& f) { f.unwatched = false; }), all},
      {"minimum pnl is inclusive",
       with([](ClipFilter& f) { f.min_pnl_points = 1.0; }),
       {"t08", "t07", "t04", "t01"}},
      {"maximum pnl is inclusive", with([](ClipFilter& f) { f.max_pnl_points = -1.0; }), {"t06", "t02"}},
      {"pnl range",
       with([](ClipFilter& f) {
         f.min_pnl_points = -0.5;
         f.max_pnl_points = 0.0;
       }),
       {"t09", "t05", "t03"}},
      {"minimum duration rounds (59.6 s passes 60)",
       with([](ClipFilter& f) { f.min_duration_secs = 60; }),
       {"t08", "t06", "t05", "t03", "t01"}},
      {"maximum duration rounds (59.4 s passes 59)",
       with([](ClipFilter& f) { f.max_duration_secs = 59; }),
       {"t09", "t07", "t04", "t02"}},
      {"every field at once",
       with([](ClipFilter& f) {
         f.instrument = "M";
         f.accounts = Ids{"A", "B", "C"};
         f.direction = L;
         f.outcome = Outcome::Win;
         f.since_rfc3339 = "2025-03-05T14:27:00+00:00";
         f.until_rfc3339 = "2025-03-05T14:27:00+00:00";
         f.unwatched = false;
         f.min_pnl_points = 0.5;
         f.max_pnl_points = 1.5;
         f.min_duration_secs = 60;
         f.max_duration_secs = 60;
       }),
       {"t01"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(j.ids(c.filter), c.want) << c.name;

  ClipFilter tagged;
  tagged.tag_id = j.breakout.id;
  EXPECT_EQ(j.ids(tagged), (Ids{"t04", "t01"}));
  tagged.tag_id = "no-such-tag";
  EXPECT_EQ(j.ids(tagged), Ids{});
}

TEST(StoreTradeList, EachSortKeyAndDirectionThenNewestFirst) {
  ListJournal j;
  struct Case {
    SortKey key;
    SortDir dir;
    Ids want;
  };
  const Case cases[] = {
      {SortKey::Time, SortDir::Asc, {"t01", "t02", "t03", "t04", "t05", "t06", "t07", "t08", "t09"}},
      {SortKey::Time, SortDir::Desc, {"t09", "t08", "t07", "t06", "t05", "t04", "t03", "t02", "t01"}},
      {SortKey::PnlPoints, SortDir::Asc, {"t06", "t02", "t09", "t05", "t03", "t01", "t07", "t08", "t04"}},
      {SortKey::PnlPoints, SortDir::Desc, {"t04", "t08", "t07", "t01", "t05", "t03", "t09", "t02", "t06"}},
      // Text order, bytes: "MNQ" < "MNQ 03-25" < "MNQZ5" < "MXQ 1" < "M_Q..." < "NQ" < "mnq...".
      {SortKey::Instrument, SortDir::Asc, {"t04", "t08", "t05", "t01", "t02", "t09", "t06", "t07", "t03"}},
      {SortKey::Instrument, SortDir::Desc, {"t03", "t07", "t06", "t09", "t02", "t05", "t01", "t08", "t04"}},
      // The unrounded span: 59.4 s before 59.6 s; the two of 120 s newest first.
      {SortKey::Duration, SortDir::Asc, {"t07", "t04", "t09", "t02", "t01", "t05", "t08", "t03", "t06"}},
      {SortKey::Duration, SortDir::Desc, {"t06", "t08", "t03", "t05", "t01", "t02", "t09", "t04", "t07"}},
      {SortKey::SizePeak, SortDir::Asc, {"t05", "t09", "t06", "t01", "t07", "t02", "t03", "t04", "t08"}},
      {SortKey::SizePeak, SortDir::Desc, {"t08", "t04", "t03", "t07", "t02", "t09", "t06", "t01", "t05"}},
      {SortKey::Direction, SortDir::Asc, {"t09", "t07", "t06", "t05", "t03", "t01", "t08", "t04", "t02"}},
      {SortKey::Direction, SortDir::Desc, {"t08", "t04", "t02", "t09", "t07", "t06", "t05", "t03", "t01"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(j.ids({}, c.key, c.dir), c.want)
        << store::sort_key_text(c.key) << " " << store::sort_dir_text(c.dir);
  }
}

TEST(StoreTradeList, ATradeListsWithItsClipsTagsAndStoredFields) {
  ListJournal j;
  ClipRow window = clip_row("t01", "window:1");
  window.source_label = "Chart";
  window.process_name = "ninja";
  window.footage_start_ts = at(kBase.secs - 5, 250'000'000);
  for (const auto& c :
       {window, clip_row("t01", "monitor-2"), clip_row("t01", "monitor-10"), clip_row("t02", "x")})
    ASSERT_TRUE(store::insert_clip(j.store, c));
  ASSERT_TRUE(
      store::set_excursion(j.store, "t01", 4.5, "2025-03-05T14:27:30+00:00", -1.0, std::nullopt, true));
  ASSERT_TRUE(store::set_clip_status(j.store, "t01", "failed"));
  RawDb db(j.path);
  db.exec("UPDATE trades SET note = 'a note', pnl_points = 3, pnl_estimated = 1 WHERE id = 't01'");

  auto list = store::list_trades(j.store, {}, SortKey::Time, SortDir::Asc);
  ASSERT_TRUE(list) << list.error().chain();
  TradeSummary want;
  want.id = "t01";
  want.instrument = "MNQ 03-25";
  want.account = "A";
  want.direction = Direction::Long;
  want.entry_ts = "2025-03-05T14:27:00+00:00";
  want.exit_ts = "2025-03-05T14:27:59.600+00:00";
  want.pnl_points = 3.0;  // stored as an integer, widened
  want.pnl_estimated = true;
  want.size_peak = 1;
  want.duration_secs = 59;  // truncated
  want.note = "a note";
  want.clips = {
      {"monitor-10", "/clips/t01/monitor-10.mp4", "label monitor-10", std::nullopt, std::nullopt,
       std::nullopt},
      {"monitor-2", "/clips/t01/monitor-2.mp4", "label monitor-2", std::nullopt, std::nullopt, std::nullopt},
      {"window:1", "/clips/t01/window:1.mp4", "label window:1", "Chart", "2025-03-05T14:26:55.250+00:00",
       "ninja"},
  };
  want.tags = {j.breakout, j.aplus};  // display order, not the order they were set in
  want.clip_status = "failed";
  want.mfe_points = 4.5;
  want.mae_points = -1.0;
  want.mfe_at = "2025-03-05T14:27:30+00:00";
  want.mae_at = std::nullopt;
  want.excursion_partial = true;
  want.watched_at = "2025-03-05T14:07:09+00:00";
  EXPECT_EQ((*list)[0], want);

  // A trade without clips or tags lists with empty lists and absent marks.
  const TradeSummary& bare = (*list)[2];
  EXPECT_EQ(bare.id, "t03");
  EXPECT_TRUE(bare.clips.empty());
  EXPECT_TRUE(bare.tags.empty());
  EXPECT_EQ(bare.watched_at, std::nullopt);
  EXPECT_EQ(bare.mfe_points, std::nullopt);
  EXPECT_EQ(bare.clip_status, "ready");
  EXPECT_EQ(bare.duration_secs, 120);
  EXPECT_EQ((*list)[1].clips.size(), 1u);

  // A filtered list carries the clips and tags of its own trades only.
  ClipFilter f;
  f.instrument = "MNQZ5";
  auto filtered = store::list_trades(j.store, f, SortKey::Time, SortDir::Asc);
  ASSERT_TRUE(filtered && filtered->size() == 1u);
  const ClipRef x{"x", "/clips/t02/x.mp4", "label x", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ((*filtered)[0].clips, std::vector<ClipRef>{x});
  EXPECT_TRUE((*filtered)[0].tags.empty());
  f.instrument = "MNQ 03";
  filtered = store::list_trades(j.store, f, SortKey::Time, SortDir::Desc);
  ASSERT_TRUE(filtered && filtered->size() == 3u);  // t05, t03 (case ignored), t01
  EXPECT_EQ((*filtered)[0].id, "t05");
  EXPECT_TRUE((*filtered)[0].clips.empty());
  EXPECT_EQ((*filtered)[0].tags, std::vector<Tag>{j.aplus});
  EXPECT_EQ((*filtered)[2], want);

  std::string json;
  velto_json::Writer w(json);
  write_json(w, bare);
  EXPECT_EQ(json,
            "{\"id\":\"t03\",\"instrument\":\"mnq 03-25\",\"account\":\"C\",\"direction\":\"long\","
            "\"entry_ts\":\"2025-03-05T14:29:00+00:00\",\"exit_ts\":\"2025-03-05T14:31:00+00:00\","
            "\"pnl_points\":0.0,\"pnl_estimated\":false,\"size_peak\":3,\"duration_secs\":120,\"note\":null,"
            "\"clips\":[],\"tags\":[],\"clip_status\":\"ready\",\"mfe_points\":null,\"mae_points\":null,"
            "\"mfe_at\":null,\"mae_at\":null,\"excursion_partial\":false,\"watched_at\":null}");
}

TEST(StoreTradeList, DurationsTruncateTowardZero) {
  Journal j;
  RawDb db(j.path);
  db.exec(
      "INSERT INTO trades (id, kind, instrument, account, direction, entry_ts, exit_ts, size_peak, "
      "pnl_points, "
      "pnl_estimated) VALUES "
      "('back', 'trade', 'NQ', 'A', 'long', '2025-03-05T14:00:01.500+00:00', '2025-03-05T14:00:00+00:00', 1, "
      "0, 0),"
      "('offset', 'trade', 'NQ', 'A', 'long', '2025-03-05T14:00:00+00:00', '2025-03-05T10:00:59.900-04:00', "
      "1, 0, 0)");
  auto list = *store::list_trades(j.store, {}, SortKey::Time, SortDir::Asc);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "offset");
  EXPECT_EQ(list[0].duration_secs, 59);
  EXPECT_EQ(list[0].exit_ts, "2025-03-05T10:00:59.900-04:00");  // as stored
  EXPECT_EQ(list[1].duration_secs, -1);
}

TEST(StoreTradeList, AnUnexpectedDirectionListsAsLongWithAWarning) {
  Journal j;
  RawDb db(j.path);
  db.exec(
      "INSERT INTO trades (id, kind, instrument, account, direction, entry_ts, exit_ts, size_peak, "
      "pnl_points, "
      "pnl_estimated) VALUES "
      "('up', 'trade', 'NQ', 'A', 'LONG', '2025-03-05T14:00:00+00:00', '2025-03-05T14:01:00+00:00', 1, 0, 0),"
      "('odd', 'trade', 'NQ', 'A', 'sh\"o\\rt' || char(10), '2025-03-05T14:02:00+00:00', "
      "'2025-03-05T14:03:00+00:00', 1, 0, 0)");
  velto_log::testing::Capture cap;
  auto list = store::list_trades(j.store, {}, SortKey::Time, SortDir::Asc);
  ASSERT_TRUE(list) << list.error().chain();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].direction, Direction::Long);
  EXPECT_EQ((*list)[1].direction, Direction::Long);
  EXPECT_EQ(cap.messages(velto_log::Level::Warn, "qz_core::store"),
            (std::vector<std::string>{"store: unexpected direction \"LONG\" for trade up; defaulting to long",
                                      "store: unexpected direction \"sh\\\"o\\\\rt\\n\" for trade odd; "
                                      "defaulting to long"}));
}

TEST(StoreTradeList, OneUnreadableRowIsLeftOutAndNamed) {
  struct Case {
    const char* name;
    const char* set;
  };
  const Case cases[] = {
      {"an entry time that does not parse", "entry_ts = '2025-03-05 14:27'"},
      {"an exit time that does not parse", "exit_ts = 'later'"},
      {"a negative size", "size_peak = -1"},
      {"a size beyond 32 bits", "size_peak = 4294967296"},
      {"a BLOB where a text is required", "clip_status = x'00'"},
      {"text that is not UTF-8", "account = CAST(x'41ff' AS TEXT)"},
  };
  ListJournal j;
  RawDb db(j.path);
  const auto good = db.rows("SELECT * FROM trades WHERE id = 't05'");
  auto whole = store::list_trades(j.store, {}, SortKey::Time, SortDir::Desc);
  ASSERT_TRUE(whole);
  std::vector<std::string> others;
  for (const auto& t : *whole)
    if (t.id != "t05") others.push_back(t.id);
  ASSERT_EQ(others.size() + 1, whole->size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.exec(std::string("UPDATE trades SET ") + c.set + " WHERE id = 't05'");
    velto_log::testing::Capture cap;
    auto listed = store::list_trades(j.store, {}, SortKey::Time, SortDir::Desc);
    ASSERT_TRUE(listed) << listed.error().chain();
    std::vector<std::string> ids;
    for (const auto& t : *listed)
      ids.push_back(t.id);
    EXPECT_EQ(ids, others);
    const auto skipped = cap.messages(velto_log::Level::Warn, "qz_core::store");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_TRUE(skipped[0].starts_with("store: skipping unreadable trade t05: ")) << skipped[0];
    db.exec("DELETE FROM trades WHERE id = 't05'");
    ASSERT_TRUE(store::upsert_trade(j.store, trade_of(kTrades[4])));
    ASSERT_EQ(db.rows("SELECT * FROM trades WHERE id = 't05'"), good);
  }
}

// The colour is the last of the tag's columns read, after id and name are already built.
TEST(StoreTradeList, AnUnreadableTagFailsTheListAndTheTagList) {
  ListJournal j;
  RawDb db(j.path);
  db.exec("UPDATE tags SET color = x'00' WHERE id = '" + j.aplus.id + "'");
  auto list = store::list_trades(j.store, {}, SortKey::Time, SortDir::Desc);
  EXPECT_FALSE(list);
  EXPECT_FALSE(store::list_tags(j.store));
}

TEST(StoreTradeList, ASinceThatIsNotADateTimeFailsWithoutTakingTheLock) {
  ListJournal j;
  std::promise<void> release;
  std::promise<void> held;
  // Another operation holds the store lock for as long as the test runs.
  auto holder = std::async(std::launch::async, [&] {
    j.store.with_lock([&](store::Connection&) {
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();
  ClipFilter f;
  f.since_rfc3339 = "yesterday";
  auto list = store::list_trades(j.store, f, SortKey::Time, SortDir::Desc);
  ClipFilter g;
  g.until_rfc3339 = "2025-03-05T14:27:00";
  auto list2 = store::list_trades(j.store, g, SortKey::Time, SortDir::Desc);
  release.set_value();
  holder.get();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), velto_time::parse_rfc3339("yesterday").error().message());
  ASSERT_FALSE(list2);
  EXPECT_EQ(list2.error().message(), "premature end of input");
}

TEST(StoreTradeBaselines, AveragesOverTheRoundTripsOfARoot) {
  ListJournal j;
  ASSERT_TRUE(store::set_excursion(j.store, "t01", 4.0, std::nullopt, -2.0, std::nullopt, false));
  ASSERT_TRUE(store::set_excursion(j.store, "t08", 6.0, std::nullopt, -1.0, std::nullopt, false));
  ASSERT_TRUE(store::set_excursion(j.store, "t05", 100.0, std::nullopt, -100.0, std::nullopt, false));

  struct Case {
    const char* name;
    std::optional<std::string> root;
    std::optional<std::string> account;
    std::int64_t trades;
  };
  const Case cases[] = {
      // MNQ 03-25 (t01), mnq 03-25 (t03: LIKE ignores ASCII case) and MNQ (t08); not MNQZ5, not the
      // tagged moment.
      {"root", "MNQ", std::nullopt, 3},
      {"root trimmed", " MNQ\t", std::nullopt, 3},
      {"a lower-case root: LIKE ignores ASCII case, the equality does not", "mnq", std::nullopt, 2},
      {"root and account", "MNQ", "A", 2},
      {"root and another account", "MNQ", "B", 0},
      {"blank root adds nothing", "   ", std::nullopt, 8},
      {"empty root adds nothing", "", std::nullopt, 8},
      {"no root", std::nullopt, std::nullopt, 8},
      {"account trimmed", std::nullopt, " B ", 2},
      {"blank account adds nothing", std::nullopt, " ", 8},
      // M_Q 06-25 (t06), MNQ 03-25 (t01), mnq 03-25 (t03) and MXQ 1 (t09): the underscore is a
      // wildcard after the root's own equality.
      {"an underscore in the root matches any one character", "M_Q", std::nullopt, 4},
      {"a root with a space", "M_Q 06-25", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    auto b = store::trade_baselines(j.store, c.root, c.account);
    ASSERT_TRUE(b) << c.name << ": " << b.error().chain();
    EXPECT_EQ(b->trades, c.trades) << c.name;
  }

  auto mnq = *store::trade_baselines(j.store, "MNQ", std::nullopt);
  EXPECT_DOUBLE_EQ(*mnq.avg_size, 3.0);              // (1 + 3 + 5) / 3
  EXPECT_NEAR(*mnq.avg_hold_secs, 299.6 / 3, 1e-3);  // (59.6 + 120 + 120) / 3
  EXPECT_DOUBLE_EQ(*mnq.avg_pnl_points, 4.0 / 3);    // (1 + 0 + 3) / 3
  EXPECT_DOUBLE_EQ(*mnq.win_rate, 2.0 / 3);          // 0 is not a win
  EXPECT_DOUBLE_EQ(*mnq.avg_mfe_points, 5.0);
  EXPECT_DOUBLE_EQ(*mnq.avg_mae_points, -1.5);

  // A trade at exactly 0 is not a win; the excursion means skip trades without a value.
  auto c = *store::trade_baselines(j.store, std::nullopt, "C");
  EXPECT_EQ(c.trades, 2);
  EXPECT_DOUBLE_EQ(*c.win_rate, 0.0);
  EXPECT_EQ(c.avg_mfe_points, std::nullopt);
  EXPECT_EQ(c.avg_mae_points, std::nullopt);

  EXPECT_EQ(*store::trade_baselines(j.store, "CL", std::nullopt), TradeBaselines{});
}

TEST(StoreTradeExport, TheRowCarriesTheSummaryAndTheNotes) {
  ListJournal j;
  ASSERT_TRUE(store::insert_clip(j.store, clip_row("t04", "monitor-1")));
  ASSERT_TRUE(store::insert_clip(j.store, clip_row("t04", "window;2")));
  ASSERT_TRUE(store::set_trade_tags(j.store, "t04", {j.aplus.id, j.breakout.id}));
  ASSERT_TRUE(
      store::set_excursion(j.store, "t04", 7.25, "2025-03-05T14:30:10+00:00", -0.5, std::nullopt, true));
  ClipFilter f;
  f.account = "A";
  auto list = *store::list_trades(j.store, f, SortKey::Time, SortDir::Desc);
  const TradeSummary& t04 = *std::find_if(list.begin(), list.end(), [](auto& t) { return t.id == "t04"; });
  const TradeSummary& t07 = *std::find_if(list.begin(), list.end(), [](auto& t) { return t.id == "t07"; });

  TradeNotes notes{"good", std::nullopt, "calm", "process", std::nullopt, 4};
  const TradeSummary t04_before = t04;
  auto r = store::export_record(t04, notes);
  EXPECT_EQ(t04, t04_before);
  store::TradeExportRecord want{"t04",
                                "ES 03-25",
                                "A",
                                "short",
                                "2025-03-05T14:30:00+00:00",
                                "2025-03-05T14:30:30+00:00",
                                30,
                                5.5,
                                false,
                                4,
                                7.25,
                                -0.5,
                                "2025-03-05T14:30:10+00:00",
                                std::nullopt,
                                true,
                                "Breakout;A+",
                                "ready",
                                2,
                                "/clips/t04/monitor-1.mp4;/clips/t04/window;2.mp4",
                                "good",
                                std::nullopt,
                                "calm",
                                "process",
                                std::nullopt,
                                4};
  EXPECT_EQ(r, want);

  auto bare = store::export_record(t07, TradeNotes{});
  EXPECT_EQ(bare.direction, "long");
  EXPECT_EQ(bare.tags, "");
  EXPECT_EQ(bare.clip_paths, "");
  EXPECT_EQ(bare.clip_count, 0u);
  EXPECT_EQ(bare.note_general_assessment, std::nullopt);
  EXPECT_EQ(bare.mood_rating, std::nullopt);

  const auto& columns = store::export_columns();
  EXPECT_EQ(columns.front(), "id");
  EXPECT_EQ(columns[14], "mae_mfe_partial");
  EXPECT_EQ(columns[17], "clip_count");
  EXPECT_EQ(columns.back(), "mood_rating");
}

TEST(StoreTradeList, EnumerationTexts) {
  for (auto k : {SortKey::Time, SortKey::PnlPoints, SortKey::Instrument, SortKey::Duration, SortKey::SizePeak,
                 SortKey::Direction})
    EXPECT_EQ(store::sort_key_from_text(store::sort_key_text(k)), k);
  EXPECT_EQ(store::sort_key_text(SortKey::PnlPoints), "pnl_points");
  EXPECT_EQ(store::sort_key_from_text("Time"), std::nullopt);
  EXPECT_EQ(store::sort_dir_from_text("asc"), SortDir::Asc);
  EXPECT_EQ(store::sort_dir_from_text("desc"), SortDir::Desc);
  EXPECT_EQ(store::sort_dir_from_text("DESC"), std::nullopt);
  EXPECT_EQ(store::outcome_from_text("win"), Outcome::Win);
  EXPECT_EQ(store::outcome_from_text("loss"), Outcome::Loss);
  EXPECT_EQ(store::outcome_from_text("draw"), std::nullopt);
}

namespace {
struct Clip {
  std::string source_id, path, label;
  std::optional<std::string> source_label, footage_start_ts, process_name;
};
}  // namespace

TEST(TradeAnswerLists, ClipsAndTagsMembers) {
  auto answer = [](const std::vector<Clip>& clips, const std::vector<store::Tag>& tags) {
    std::string out;
    velto_json::Writer w(out);
    w.begin_object().key("note").null();
    store::write_clips_member(w, clips);
    store::write_tags_member(w, tags);
    w.key("clip_status").string("ready").end_object();
    return out;
  };
  EXPECT_EQ(answer({}, {}), R"({"note":null,"clips":[],"tags":[],"clip_status":"ready"})");
  EXPECT_EQ(
      answer({{"monitor-1", "/c/a.mp4", "MNQ", std::nullopt, std::nullopt, std::nullopt},
              {"window:5", "/c/b.mp4", "L", "Chart", "2025-01-31T09:30:00+00:00", "a.exe"}},
             {{"t2", "B", "rose"}, {"t1", "A", "#abc"}}),
      R"({"note":null,"clips":[{"source_id":"monitor-1","path":"/c/a.mp4","label":"MNQ","source_label":null,)"
      R"("footage_start_ts":null,"process_name":null},{"source_id":"window:5","path":"/c/b.mp4","label":"L",)"
      R"("source_label":"Chart","footage_start_ts":"2025-01-31T09:30:00+00:00","process_name":"a.exe"}],)"
      R"("tags":[{"id":"t2","name":"B","color":"rose"},{"id":"t1","name":"A","color":"#abc"}],)"
      R"("clip_status":"ready"})");
}

// A list longer than the slices it is read in: every row once, in the journal's order, each with
// its own clips and tags.
TEST(StoreTradeList, ALongListReadsWholeAcrossItsSlices) {
  Journal j;
  auto tag = store::create_tag(j.store, "Breakout", "rose");
  ASSERT_TRUE(tag);
  for (int i = 0; i < 700; ++i) {
    Trade t = trade_of(kTrades[i % 9]);
    t.id = "long-" + std::to_string(i);
    // Entry times out of insertion order, none equal.
    t.entry_ts = kBase.plus(std::chrono::seconds((i * 389) % 700));
    t.exit_ts = t.entry_ts.plus(std::chrono::seconds(i % 50));
    ASSERT_TRUE(store::upsert_trade(j.store, t));
    for (int c = 0; c < i % 3; ++c)
      ASSERT_TRUE(store::insert_clip(j.store, clip_row(t.id, "monitor-" + std::to_string(c))));
    if (i % 5 == 0) {
      ASSERT_TRUE(store::set_trade_tags(j.store, t.id, {tag->id}));
    }
  }
  RawDb db(j.path);
  ClipFilter longs;
  longs.direction = Direction::Long;
  for (const auto& [filter, where] : std::vector<std::pair<ClipFilter, std::string>>{
           {ClipFilter{}, ""}, {longs, "WHERE direction = 'long'"}}) {
    auto list = store::list_trades(j.store, filter, SortKey::Time, SortDir::Desc);
    ASSERT_TRUE(list) << list.error().chain();
    Ids expected;
    for (const auto& row : db.rows("SELECT id FROM trades " + where + " ORDER BY entry_ts DESC"))
      expected.push_back(row[0]);
    Ids ids;
    for (const TradeSummary& t : *list) {
      ids.push_back(t.id);
      const int i = std::stoi(t.id.substr(5));
      ASSERT_EQ(t.clips.size(), static_cast<std::size_t>(i % 3)) << t.id;
      for (const ClipRef& c : t.clips)
        EXPECT_TRUE(c.path.starts_with("/clips/" + t.id + "/")) << t.id;
      EXPECT_EQ(t.tags.size(), i % 5 == 0 ? 1u : 0u) << t.id;
    }
    EXPECT_EQ(ids, expected);
    EXPECT_GT(ids.size(), 256u);  // more than one slice
  }
}

namespace {

// A list with every kind of member the answer has: escapes, absent texts, clips with and without
// their optional texts, tags, and numbers in each of the number forms (and not-a-number as null).
std::vector<TradeSummary> seeded_list(std::size_t n) {
  std::mt19937_64 rng(20261216);
  static constexpr double kNumbers[] = {
      0.0,    -0.0,  0.25,   -8.0,  4.5,     21000.25,    0.1 + 0.2,
      1e-7,   1e21,  1e16,   -1e15, 0.0001,  0.00001,     9007199254740993.0,
      5e-324, 1e300, -2.125, 17.0,  1.0 / 3, std::nan("")};
  auto pick = [&](std::size_t k) { return static_cast<std::size_t>(rng() % k); };
  auto number = [&] {
    // Half from the awkward table, half arbitrary prices in quarter ticks or arbitrary bits.
    switch (pick(3)) {
      case 0:
        return kNumbers[pick(std::size(kNumbers))];
      case 1:
        return static_cast<double>(static_cast<std::int64_t>(rng() % 4'000'000) - 2'000'000) / 4.0;
      default: {
        double x;
        std::uint64_t bits = rng();
        std::memcpy(&x, &bits, sizeof x);
        return x;
      }
    }
  };
  auto text = [&](std::string_view base) {
    std::string s(base);
    s += std::to_string(rng() % 100'000);
    if (pick(8) == 0) s += "\"q\\\n\t\x01\xc3\xa9";
    return s;
  };
  auto optional_text = [&](std::string_view base) {
    return pick(3) == 0 ? std::optional<std::string>() : std::optional<std::string>(text(base));
  };
  std::vector<TradeSummary> list(n);
  for (auto& t : list) {
    t.id = text("trade-");
    t.instrument = text("MNQ 03-");
    t.account = text("acc-");
    t.direction = pick(2) == 0 ? Direction::Long : Direction::Short;
    t.entry_ts = "2025-03-05T14:27:00+00:00";
    t.exit_ts = text("2025-03-05T14:");
    t.pnl_points = number();
    t.pnl_estimated = pick(2) == 0;
    t.size_peak = static_cast<std::uint32_t>(rng());
    t.duration_secs = static_cast<std::int64_t>(rng());
    t.note = optional_text("note ");
    for (std::size_t c = pick(4); c > 0; --c)
      t.clips.push_back({text("monitor-"), text("/clips/"), text("MNQ long "), optional_text("Main "),
                         optional_text("2025-03-05T14:"), optional_text("app")});
    for (std::size_t g = pick(3); g > 0; --g)
      t.tags.push_back({text("tag-"), text("Tag "), "sky"});
    t.clip_status = pick(2) == 0 ? "ready" : "partial";
    if (pick(3) != 0) t.mfe_points = number();
    if (pick(3) != 0) t.mae_points = number();
    t.mfe_at = optional_text("2025-03-05T14:");
    t.mae_at = optional_text("2025-03-05T14:");
    t.excursion_partial = pick(2) == 0;
    t.watched_at = optional_text("2025-03-05T15:");
  }
  return list;
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string list_answer(const std::vector<TradeSummary>& list) {
  std::string out;
  velto_json::Writer w(out);
  w.begin_array();
  for (const auto& t : list)
    write_json(w, t);
  w.end_array();
  return out;
}

}  // namespace

// The page reads the answer as it has always been written: these bytes were taken from the
// writer before it was made cheaper, and must not move by one.
TEST(TradeAnswerLists, TheListAnswerKeepsItsBytes) {
  EXPECT_EQ(
      list_answer(seeded_list(1)),
      R"([{"id":"trade-43414\"q\\\n\t\u0001é","instrument":"MNQ 03-48377\"q\\\n\t\u0001é","account":"acc-74395",)"
      R"("direction":"short","entry_ts":"2025-03-05T14:27:00+00:00","exit_ts":"2025-03-05T14:57305","pnl_points":1.925339626528545e291,)"
      R"("pnl_estimated":false,"size_peak":2346513904,"duration_secs":2818384635917596715,"note":"note 44447\"q\\\n\t\u0001é",)"
      R"("clips":[{"source_id":"monitor-98431","path":"/clips/57048","label":"MNQ long 54374","source_label":null,)"
      R"("footage_start_ts":"2025-03-05T14:58785","process_name":"app76178"}],"tags":[{"id":"tag-1842",)"
      R"("name":"Tag 33440\"q\\\n\t\u0001é","color":"sky"}],"clip_status":"partial","mfe_points":null,)"
      R"("mae_points":3.3884100482889186e-190,"mfe_at":"2025-03-05T14:99699","mae_at":"2025-03-05T14:35981",)"
      R"("excursion_partial":true,"watched_at":"2025-03-05T15:27252"}])");
  auto big = seeded_list(5000);
  std::string all = list_answer(big);
  EXPECT_EQ(all.size(), 4040708u);
  EXPECT_EQ(fnv1a(all), 10753069446005175178ull);

  // The reserving list writer gives the same bytes, also after text already in the buffer.
  std::string reserved = "x";
  velto_json::Writer w(reserved);
  store::write_trade_list(w, big);
  EXPECT_EQ(std::string_view(reserved).substr(1), all);
  reserved.clear();
  velto_json::Writer empty(reserved);
  store::write_trade_list(empty, {});
  EXPECT_EQ(reserved, "[]");
}

namespace {

// The answer as written from a list read afresh.
std::string fresh_answer(store::Store& s, const ClipFilter& filter = {}) {
  auto list = store::list_trades(s, filter, SortKey::Time, SortDir::Desc);
  if (!list) throw std::runtime_error(list.error().chain());
  std::string out;
  velto_json::Writer w(out);
  store::write_trade_list(w, *list);
  return out;
}

std::shared_ptr<const std::string> kept_answer(store::Store& s, const ClipFilter& filter = {},
                                               SortKey key = SortKey::Time) {
  auto text = store::list_trades_answer(s, filter, key, SortDir::Desc);
  if (!text) throw std::runtime_error(text.error().chain());
  return *text;
}

std::string kept_tag(store::Store& s, const ClipFilter& filter = {}, SortKey key = SortKey::Time) {
  auto kept = store::list_trades_kept(s, filter, key, SortDir::Desc);
  if (!kept) throw std::runtime_error(kept.error().chain());
  return kept->tag;
}

}  // namespace

// The page asks for the list every few seconds: the same query answers the kept text until a row
// it reads is written, by any of the journal's write paths or by another connection.
TEST(StoreTradeListAnswer, EveryWriteOfARowTheListReadsMakesTheNextAnswerFresh) {
  struct Case {
    const char* write;
    std::function<void(ListJournal&)> apply;
  };
  const auto ok = [](const velto_base::Status& s) { ASSERT_TRUE(s) << s.error().chain(); };
  const Case cases[] = {
      {"a new trade",
       [&](ListJournal& j) {
         ok(store::upsert_trade(j.store, [] {
           Trade t = trade_of(kTrades[0]);
           t.id = "t10";
           return t;
         }()));
       }},
      {"a trade stored again",
       [&](ListJournal& j) {
         ok(store::upsert_trade(j.store, [] {
           Trade t = trade_of(kTrades[1]);
           t.note = "changed";
           return t;
         }()));
       }},
      {"a pending trade",
       [&](ListJournal& j) {
         ok(store::store_pending_trade(j.store, [] {
           Trade t = trade_of(kTrades[2]);
           t.id = "t11";
           return t;
         }()));
       }},
      {"a clip status", [&](ListJournal& j) { ok(store::set_clip_status(j.store, "t03", "failed")); }},
      {"a clip outcome",
       [&](ListJournal& j) {
         const ClipRow clips[] = {clip_row("t04", "monitor-1")};
         ok(store::store_clip_outcome(j.store, "t04", clips, "ready"));
       }},
      {"a clip", [&](ListJournal& j) { ok(store::insert_clip(j.store, clip_row("t05", "monitor-2"))); }},
      {"an excursion",
       [&](ListJournal& j) {
         ok(store::set_excursion(j.store, "t06", 3.5, std::nullopt, -1.25, std::nullopt, true));
       }},
      {"a trade watched", [&](ListJournal& j) { ok(store::mark_trade_watched(j.store, "t07")); }},
      {"a trade deleted", [&](ListJournal& j) { ok(store::delete_trade(j.store, "t08")); }},
      {"a tag made", [&](ListJournal& j) { ASSERT_TRUE(store::create_tag(j.store, "Fade", "lime")); }},
      {"a tag renamed",
       [&](ListJournal& j) { ok(store::update_tag(j.store, j.aplus.id, "A++", std::nullopt)); }},
      {"a tag's colour",
       [&](ListJournal& j) { ok(store::update_tag(j.store, j.breakout.id, std::nullopt, "amber")); }},
      {"a tag deleted", [&](ListJournal& j) { ok(store::delete_tag(j.store, j.aplus.id)); }},
      {"a trade's tags", [&](ListJournal& j) { ok(store::set_trade_tags(j.store, "t09", {j.aplus.id})); }},
      {"clip paths moved (on a connection of their own)",
       [&](ListJournal& j) {
         auto moved = store::rebase_clip_paths(j.path, "/clips", "/moved");
         ASSERT_TRUE(moved && *moved == 1u);
       }},
      {"a row written by another connection",
       [&](ListJournal& j) { RawDb(j.path).exec("UPDATE trades SET note = 'by hand' WHERE id = 't02'"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    ListJournal j;
    ASSERT_TRUE(store::insert_clip(j.store, clip_row("t01", "monitor-1")));
    auto first = kept_answer(j.store);
    const std::string first_tag = kept_tag(j.store);
    EXPECT_EQ(*first, fresh_answer(j.store));
    EXPECT_EQ(kept_answer(j.store), first) << "kept while nothing changed";
    // A page holding the tag is told its text is unchanged: the tag must change with the text.
    EXPECT_EQ(kept_tag(j.store), first_tag);
    c.apply(j);
    EXPECT_NE(kept_tag(j.store), first_tag);
    // Read again (a new tag alone changes no listed row's text, so the text may be the same).
    auto next = kept_answer(j.store);
    EXPECT_NE(next, first);
    EXPECT_EQ(*next, fresh_answer(j.store));
  }
}

TEST(StoreTradeListAnswer, KeepsAFewQueriesApartAndOutlivesWritesTheListDoesNotRead) {
  ListJournal j;
  ClipFilter longs;
  longs.direction = Direction::Long;
  auto all = kept_answer(j.store);
  auto only_longs = kept_answer(j.store, longs);
  auto by_points = kept_answer(j.store, {}, SortKey::PnlPoints);
  EXPECT_EQ(*only_longs, fresh_answer(j.store, longs));
  EXPECT_NE(*only_longs, *all);
  EXPECT_NE(*by_points, *all);
  // Fills, notes, markers and settings are not in the list.
  qz_core::Fill fill{"f1", "MNQ 03-25", "A", qz_core::Side::Buy, 1, 21000.0, kBase};
  ASSERT_TRUE(store::insert_fill(j.store, fill));
  TradeNotes notes;
  notes.general_assessment = "calm";
  ASSERT_TRUE(store::set_trade_notes(j.store, "t01", notes));
  ASSERT_TRUE(store::insert_marker(j.store, kBase, std::nullopt));
  EXPECT_EQ(kept_answer(j.store), all);
  EXPECT_EQ(kept_answer(j.store, longs), only_longs);
  EXPECT_EQ(kept_answer(j.store, {}, SortKey::PnlPoints), by_points);
  // Each kept text has a tag of its own, also against another store's texts of the same query.
  auto other = store::open(j.path);
  ASSERT_TRUE(other) << other.error().chain();
  const std::set<std::string> tags{kept_tag(j.store), kept_tag(j.store, longs),
                                   kept_tag(j.store, {}, SortKey::PnlPoints), kept_tag(*other)};
  EXPECT_EQ(tags.size(), 4u);
}

namespace {

// Every statement a list runs, as prepared: collected from SQLite's trace while it runs.
std::set<std::string> statements_of_list(ListJournal& j, const ClipFilter& filter, SortKey key, SortDir dir) {
  std::set<std::string> texts;
  auto trace = [](unsigned, void* into, void*, void* sql) {
    static_cast<std::set<std::string>*>(into)->insert(static_cast<const char*>(sql));
    return 0;
  };
  j.store.with_lock(
      [&](store::Connection& c) { sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, trace, &texts); });
  auto list = store::list_trades(j.store, filter, key, dir);
  j.store.with_lock([&](store::Connection& c) { sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr); });
  if (!list) throw std::runtime_error(list.error().chain());
  return texts;
}

// The plan's lines, one text each.
std::vector<std::string> plan_of(ListJournal& j, const std::string& sql) {
  std::vector<std::string> lines;
  j.store.with_lock([&](store::Connection& c) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(c.raw(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(c.raw()));
    while (sqlite3_step(stmt) == SQLITE_ROW)
      lines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
    sqlite3_finalize(stmt);
  });
  return lines;
}

}  // namespace

// The list reads the journal by index: no statement of it sorts rows itself or reads a whole
// table, whichever the sort and filter. A plan that did would make a long journal's list slow.
TEST(StoreTradeList, ItsStatementsWalkIndexesForEverySortAndFilter) {
  ListJournal j;
  ClipFilter ranged;
  ranged.since_rfc3339 = "2025-03-05T14:28:00Z";
  ranged.until_rfc3339 = "2025-03-05T14:40:00Z";
  ClipFilter tagged;
  tagged.tag_id = j.breakout.id;
  ClipFilter accounts;
  accounts.accounts = Ids{"A", "B"};
  ClipFilter shorts;
  shorts.direction = S;
  ClipFilter wins;
  wins.outcome = Outcome::Win;
  ClipFilter instrument;
  instrument.instrument = "MNQ";
  // Each of these has an index of its own that SQLite could search instead of walking the sort.
  const std::pair<const char*, ClipFilter> filters[] = {{"no filter", {}},
                                                        {"a time range", ranged},
                                                        {"a tag", tagged},
                                                        {"accounts", accounts},
                                                        {"a direction", shorts},
                                                        {"wins", wins},
                                                        {"an instrument", instrument}};
  const bool print = std::getenv("VELTO_PRINT_PLANS") != nullptr;
  std::set<std::string> printed;
  for (const auto& [name, filter] : filters)
    for (SortKey key : {SortKey::Time, SortKey::PnlPoints, SortKey::Instrument, SortKey::Duration,
                        SortKey::SizePeak, SortKey::Direction})
      for (SortDir dir : {SortDir::Asc, SortDir::Desc}) {
        const std::string what = std::string(name) + ", " + std::string(store::sort_key_text(key)) + " " +
                                 std::string(store::sort_dir_text(dir));
        for (const std::string& sql : statements_of_list(j, filter, key, dir)) {
          if (sql.starts_with("PRAGMA")) continue;
          const std::vector<std::string> plan = plan_of(j, sql);
          if (print && printed.insert(sql).second) {
            std::string shown = sql.size() > 220 ? sql.substr(0, 220) + "..." : sql;
            std::printf("%s\n", shown.c_str());
            for (const auto& line : plan)
              std::printf("    %s\n", line.c_str());
          }
          for (const std::string& line : plan) {
            EXPECT_THAT(line, testing::Not(testing::HasSubstr("TEMP B-TREE"))) << what << ": " << sql;
            // A scan names the index it walks; a bare one reads the whole table.
            if (line.starts_with("SCAN ")) {
              EXPECT_THAT(line, testing::HasSubstr(" USING ")) << what << ": " << sql;
            }
          }
        }
      }
}
