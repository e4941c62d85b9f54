#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "qz_core/store/markers.hpp"
#include "store/test_util.hpp"
#include "velto_base/uuid.hpp"
#include "velto_log/log.hpp"

using namespace store_test;
using qz_core::store::Marker;
using store::MomentTag;
using store::TradeNotes;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// A journal whose clock moves one second forward at every reading, so creation times differ.
struct TickingJournal {
  velto_testing::TempDir dir;
  std::filesystem::path path = dir / "app.db";
  std::shared_ptr<std::atomic<std::int64_t>> ticks = std::make_shared<std::atomic<std::int64_t>>(0);
  store::Store store = open();

  store::Store open() {
    auto options = pinned_options();
    options.clock = [t = ticks] { return at(kNow.secs + t->fetch_add(1)); };
    auto s = store::open(path, options);
    if (!s) throw std::runtime_error(s.error().chain());
    return std::move(*s);
  }
};

template <class T>
std::string json_of(const T& v) {
  std::string out;
  velto_json::Writer w(out);
  write_json(w, v);
  return out;
}

}  // namespace

// ---- Markers ----

TEST(StoreMarkers, InsertStoresTheMarkerAndAnswersIt) {
  Journal j;
  auto m = store::insert_marker(j.store, at(kNow.secs - 60, 250'000'000), std::nullopt);
  ASSERT_TRUE(m) << m.error().chain();
  EXPECT_TRUE(velto_base::is_uuid_v4(m->id));
  EXPECT_EQ(m->ts, "2025-03-05T14:06:09.250+00:00");
  EXPECT_EQ(m->note, std::nullopt);
  EXPECT_FALSE(m->clipped);
  EXPECT_EQ(m->created_at, "2025-03-05T14:07:09+00:00");

  RawDb db(j.path);
  EXPECT_EQ(db.rows("SELECT id, ts, note, clipped, created_at FROM markers"),
            (Rows{{m->id, m->ts, "NULL", "0", m->created_at}}));
  EXPECT_EQ(json_of(*m), "{\"id\":\"" + m->id +
                             "\",\"ts\":\"2025-03-05T14:06:09.250+00:00\",\"note\":null,\"clipped\":false,"
                             "\"created_at\":\"2025-03-05T14:07:09+00:00\"}");

  // A note is stored exactly as passed: not trimmed, an empty text stays a text.
  auto spaced = store::insert_marker(j.store, kNow, std::string("  entry \n"));
  auto empty = store::insert_marker(j.store, kNow, std::string());
  ASSERT_TRUE(spaced && empty);
  EXPECT_EQ(db.scalar("SELECT note FROM markers WHERE id = '" + spaced->id + "'"), "  entry \n");
  EXPECT_EQ(db.scalar("SELECT typeof(note) || ':' || note FROM markers WHERE id = '" + empty->id + "'"),
            "text:");
}

TEST(StoreMarkers, UpdateChangesOnlyWhatIsGiven) {
  Journal j;
  auto m = *store::insert_marker(j.store, kNow, std::string("first"));
  auto list = [&] { return *store::list_markers_between(j.store, kNow, kNow.plus(std::chrono::seconds(1))); };

  struct Case {
    const char* name;
    std::optional<std::string> note;
    std::optional<bool> clipped;
    std::optional<std::string> want_note;
    bool want_clipped;
  };
  const Case cases[] = {
      {"clipped only keeps the note", std::nullopt, true, "first", true},
      {"note only keeps the flag", "second", std::nullopt, "second", true},
      {"an empty note is stored empty", "", std::nullopt, "", true},
      {"both", "third", false, "third", false},
      {"neither changes nothing", std::nullopt, std::nullopt, "third", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store::update_marker(j.store, m.id, c.note, c.clipped)) << c.name;
    auto markers = list();
    ASSERT_EQ(markers.size(), 1u) << c.name;
    EXPECT_EQ(markers[0].note, c.want_note) << c.name;
    EXPECT_EQ(markers[0].clipped, c.want_clipped) << c.name;
    EXPECT_EQ(markers[0].id, m.id);
    EXPECT_EQ(markers[0].created_at, m.created_at);
  }

  // An unknown id changes nothing and succeeds.
  EXPECT_TRUE(store::update_marker(j.store, "no-such-id", std::string("x"), true));
  EXPECT_EQ(list()[0].note, "third");
}

TEST(StoreMarkers, ListCoversAHalfOpenRangeInTimeOrder) {
  Journal j;
  const Instant base = at(kNow.secs);
  // Inserted out of order; one carries a fraction so the text order must still be time order.
  for (std::int64_t offset : {30, 0, 10, 60, -1}) {
    ASSERT_TRUE(store::insert_marker(j.store, base.plus(std::chrono::seconds(offset)), std::nullopt));
  }
  ASSERT_TRUE(store::insert_marker(j.store, base.plus(std::chrono::milliseconds(10'500)), std::nullopt));

  auto ts_of = [&](Instant from, Instant to) {
    std::vector<std::string> out;
    auto markers = store::list_markers_between(j.store, from, to);
    for (const auto& m : markers.value())
      out.push_back(m.ts);
    return out;
  };
  // Start equal to a marker's time includes it; end equal to one excludes it.
  EXPECT_EQ(ts_of(base, base.plus(std::chrono::seconds(60))),
            (std::vector<std::string>{"2025-03-05T14:07:09+00:00", "2025-03-05T14:07:19+00:00",
                                      "2025-03-05T14:07:19.500+00:00", "2025-03-05T14:07:39+00:00"}));
  EXPECT_EQ(ts_of(base.plus(std::chrono::seconds(10)), base.plus(std::chrono::seconds(30))),
            (std::vector<std::string>{"2025-03-05T14:07:19+00:00", "2025-03-05T14:07:19.500+00:00"}));
  EXPECT_TRUE(ts_of(base, base).empty());
  EXPECT_TRUE(ts_of(base.plus(std::chrono::seconds(61)), base.plus(std::chrono::seconds(3600))).empty());
}

TEST(StoreMarkers, DeleteRemovesOneMarkerAndIgnoresUnknownIds) {
  Journal j;
  auto a = *store::insert_marker(j.store, kNow, std::nullopt);
  auto b = *store::insert_marker(j.store, kNow.plus(std::chrono::seconds(1)), std::nullopt);
  ASSERT_TRUE(store::delete_marker(j.store, a.id));
  ASSERT_TRUE(store::delete_marker(j.store, "no-such-id"));
  EXPECT_EQ(*store::list_markers_between(j.store, kNow, kNow.plus(std::chrono::seconds(5))),
            std::vector<Marker>{b});
}

TEST(StoreMarkers, AnUnreadableRowIsLeftOutAndNamed) {
  Journal j;
  auto kept = store::insert_marker(j.store, kNow, std::nullopt);
  ASSERT_TRUE(kept);
  RawDb db(j.path);
  db.exec(
      "INSERT INTO markers (id, ts, note, clipped, created_at) VALUES ('m-bad', '2025-03-05T14:07:10+00:00', "
      "x'00', 0, 'x')");
  velto_log::testing::Capture cap;
  auto listed = store::list_markers_between(j.store, kNow, kNow.plus(std::chrono::seconds(5)));
  ASSERT_TRUE(listed) << listed.error().chain();
  EXPECT_EQ(*listed, std::vector<Marker>{*kept});
  const auto skipped = cap.messages(velto_log::Level::Warn, "qz_core::store");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_TRUE(skipped[0].starts_with("store: skipping unreadable marker m-bad: column 2 (note)"))
      << skipped[0];
}

// ---- Moment tags ----

TEST(StoreMomentTags, LabelAndTimeAreCheckedInOrderBeforeAnythingIsStored) {
  Journal j;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string label;
    double t;
    const char* message;
  };
  const Case cases[] = {
      {"", 1.0, "moment label cannot be empty"},
      {" \t\u3000\u00a0", kNaN, "moment label cannot be empty"},  // the label is tested first
      {"Entry", kNaN, "moment time must be a finite number of seconds"},
      {"Entry", kInf, "moment time must be a finite number of seconds"},
      {"Entry", -kInf, "moment time must be a finite number of seconds"},
  };
  for (const auto& c : cases) {
    auto m = store::add_moment_tag(j.store, "t1", c.t, c.label);
    ASSERT_FALSE(m) << c.label;
    EXPECT_EQ(m.error().message(), c.message) << c.label;
  }
  RawDb db(j.path);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM moment_tags"), "0");
}

TEST(StoreMomentTags, StoresTheTrimmedLabelAndAClampedTime) {
  Journal j;
  struct Case {
    double t;
    double stored;
  };
  const Case cases[] = {{-3.5, 0.0}, {-0.0, 0.0}, {0.0, 0.0}, {12.25, 12.25}};
  RawDb db(j.path);
  for (const auto& c : cases) {
    auto m = store::add_moment_tag(j.store, "t1", c.t, "\u2003 Entry\n");
    ASSERT_TRUE(m) << m.error().chain();
    EXPECT_EQ(m->label, "Entry");
    EXPECT_EQ(m->t_secs, c.stored);
    EXPECT_FALSE(std::signbit(m->t_secs)) << c.t;
    EXPECT_TRUE(velto_base::is_uuid_v4(m->id));
    EXPECT_EQ(m->created_at, "2025-03-05T14:07:09+00:00");
    auto listed = *store::list_moment_tags(j.store, "t1");
    auto stored =
        std::find_if(listed.begin(), listed.end(), [&](const MomentTag& x) { return x.id == m->id; });
    ASSERT_NE(stored, listed.end());
    EXPECT_EQ(*stored, *m);
    EXPECT_FALSE(std::signbit(stored->t_secs)) << c.t;
  }
  // The text outside the label's ends stays: only White_Space is trimmed (U+200B is not).
  auto zw = store::add_moment_tag(j.store, "t1", 1.0, "\u200bExit");
  ASSERT_TRUE(zw);
  EXPECT_EQ(zw->label, "\u200bExit");
}

TEST(StoreMomentTags, ListIsPerTradeByTimeThenCreation) {
  TickingJournal j;
  auto late = *store::add_moment_tag(j.store, "t1", 20.0, "late");
  auto first_at_5 = *store::add_moment_tag(j.store, "t1", 5.0, "first");
  auto second_at_5 = *store::add_moment_tag(j.store, "t1", 5.0, "second");
  auto other = *store::add_moment_tag(j.store, "t2", 1.0, "other");
  auto early = *store::add_moment_tag(j.store, "t1", 0.5, "early");

  EXPECT_EQ(*store::list_moment_tags(j.store, "t1"),
            (std::vector<MomentTag>{early, first_at_5, second_at_5, late}));
  EXPECT_EQ(*store::list_moment_tags(j.store, "t2"), std::vector<MomentTag>{other});
  EXPECT_TRUE(store::list_moment_tags(j.store, "missing")->empty());

  ASSERT_TRUE(store::delete_moment_tag(j.store, first_at_5.id));
  ASSERT_TRUE(store::delete_moment_tag(j.store, "no-such-id"));
  EXPECT_EQ(*store::list_moment_tags(j.store, "t1"), (std::vector<MomentTag>{early, second_at_5, late}));

  EXPECT_EQ(json_of(other),
            "{\"id\":\"" + other.id +
                "\",\"trade_id\":\"t2\",\"t_secs\":1.0,\"label\":\"other\",\"created_at\":\"" +
                other.created_at + "\"}");
}

// ---- Trade notes ----

TEST(StoreTradeNotes, AbsentUntilTheFirstSave) {
  Journal j;
  auto notes = store::get_trade_notes(j.store, "t1");
  ASSERT_TRUE(notes) << notes.error().chain();
  EXPECT_EQ(*notes, std::nullopt);
}

TEST(StoreTradeNotes, TextsAreTrimmedAndBlankTextsAndBadMoodsStoredAsNull) {
  Journal j;
  RawDb db(j.path);
  struct Case {
    TradeNotes given;
    TradeNotes want;
  };
  const Case cases[] = {
      {{"  Good read of the open ", "\tlate exit", " \u3000\n", "process first", std::nullopt, 7},
       {"Good read of the open", "late exit", std::nullopt, "process first", std::nullopt, std::nullopt}},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "learned", 1},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "learned", 1}},
      {{"", "", "", "", "", 5}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5}},
      {{"a", "b", "c", "d", "e", 0}, {"a", "b", "c", "d", "e", std::nullopt}},
      {{"a", "b", "c", "d", "e", 6}, {"a", "b", "c", "d", "e", std::nullopt}},
      {{"a", "b", "c", "d", "e", -3}, {"a", "b", "c", "d", "e", std::nullopt}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(store::set_trade_notes(j.store, "t1", cases[i].given)) << i;
    auto got = store::get_trade_notes(j.store, "t1");
    ASSERT_TRUE(got && *got) << i;
    EXPECT_EQ(**got, cases[i].want) << i;
    // One row per trade, each save replacing every field.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM trade_notes"), "1");
  }
  // Blank texts are NULL in the table, not empty texts.
  EXPECT_EQ(db.rows("SELECT typeof(general_assessment), typeof(mood_rating) FROM trade_notes"),
            (Rows{{"text", "null"}}));
}

TEST(StoreTradeNotes, ASecondSaveReplacesTheRowAndItsTime) {
  TickingJournal j;
  ASSERT_TRUE(
      store::set_trade_notes(j.store, "t1", {"first", "entry", std::nullopt, std::nullopt, std::nullopt, 3}));
  ASSERT_TRUE(store::set_trade_notes(
      j.store, "t2", {"other", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  RawDb db(j.path);
  std::string first_time = db.scalar("SELECT updated_at FROM trade_notes WHERE trade_id = 't1'");
  ASSERT_TRUE(store::set_trade_notes(
      j.store, "t1", {std::nullopt, std::nullopt, "calm", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(**store::get_trade_notes(j.store, "t1"),
            (TradeNotes{std::nullopt, std::nullopt, "calm", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_NE(db.scalar("SELECT updated_at FROM trade_notes WHERE trade_id = 't1'"), first_time);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM trade_notes"), "2");
  EXPECT_EQ(
      json_of(**store::get_trade_notes(j.store, "t2")),
      "{\"general_assessment\":\"other\",\"entry_exit\":null,\"emotions\":null,\"process_vs_outcome\":null,"
      "\"learning\":null,\"mood_rating\":null}");
  EXPECT_EQ(
      json_of(TradeNotes{"a", "b", "c", "d", "e", 4}),
      "{\"general_assessment\":\"a\",\"entry_exit\":\"b\",\"emotions\":\"c\",\"process_vs_outcome\":\"d\","
      "\"learning\":\"e\",\"mood_rating\":4}");
}

TEST(StoreTradeNotes, DeletingTheTradeDeletesItsNotesAndMoments) {
  Journal j;
  ASSERT_TRUE(store::upsert_trade(j.store, sample_trade("t1")));
  ASSERT_TRUE(store::set_trade_notes(j.store, "t1",
                                     {"x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2}));
  ASSERT_TRUE(store::add_moment_tag(j.store, "t1", 3.0, "entry"));
  ASSERT_TRUE(store::delete_trade(j.store, "t1"));
  EXPECT_EQ(*store::get_trade_notes(j.store, "t1"), std::nullopt);
  EXPECT_TRUE(store::list_moment_tags(j.store, "t1")->empty());
}
