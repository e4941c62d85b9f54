#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qz_core/store/tags.hpp"
#include "store/test_util.hpp"
#include "velto_base/uuid.hpp"

using namespace store_test;
using store::Tag;
using Rows = std::vector<std::vector<std::string>>;

namespace qz_core::store {
inline void PrintTo(const Tag& t, std::ostream* os) {
  *os << "{" << t.id << ", " << t.name << ", " << t.color << "}";
}
}  // namespace qz_core::store

namespace {

std::vector<std::string> names(const std::vector<Tag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags)
    out.push_back(t.name);
  return out;
}

std::string error_of(const velto_base::Status& s) {
  return s ? "" : s.error().message();
}

}  // namespace

TEST(StoreTags, ColourRule) {
  struct Case {
    const char* color;
    bool valid;
  };
  const Case cases[] = {
      {"rose", true},    {"amber", true},  {"lime", true},    {"emerald", true},   {"sky", true},
      {"violet", true},  {"slate", true},  {"pink", true},    {"#abc", true},      {"#A1B2C3", true},
      {"#09fF0a", true}, {"#abcd", false}, {"#abcde", false}, {"#ggg", false},     {"Rose", false},
      {" rose", false},  {"rose ", false}, {"red", false},    {"", false},         {"#", false},
      {"abc", false},    {"#abc ", false}, {"##abc", false},  {"#1234567", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(store::valid_tag_color(c.color), c.valid) << '"' << c.color << '"';
}

TEST(StoreTags, CreateTrimsTheNameAndRefusesBadInputInOrder) {
  Journal j;
  auto scalp = store::create_tag(j.store, " \tScalp\u00a0 ", "rose");
  ASSERT_TRUE(scalp) << scalp.error().chain();
  EXPECT_EQ(scalp->name, "Scalp");
  EXPECT_EQ(scalp->color, "rose");
  EXPECT_TRUE(velto_base::is_uuid_v4(scalp->id));

  struct Case {
    const char* name;
    const char* color;
    const char* message;
  };
  const Case cases[] = {
      {"", "nope", "tag name cannot be empty"},  // the name is tested first
      {" \u3000 ", "rose", "tag name cannot be empty"},
      {"Swing", " rose", "invalid tag color:  rose"},
      {"Swing", "", "invalid tag color: "},
      {" scalp ", "sky", "tag already exists: scalp"},
      {"SCALP", "#fff", "tag already exists: SCALP"},
  };
  for (const auto& c : cases) {
    auto t = store::create_tag(j.store, c.name, c.color);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().message(), c.message);
  }
  EXPECT_EQ(*store::list_tags(j.store), std::vector<Tag>{*scalp});
  RawDb db(j.path);
  EXPECT_EQ(db.rows("SELECT name, color, sort_order, created_at FROM tags"),
            (Rows{{"Scalp", "rose", "0", "2025-03-05T14:07:09+00:00"}}));
  // The table's own constraint stays in force underneath.
  EXPECT_THROW(
      db.exec(
          "INSERT INTO tags (id, name, color, sort_order, created_at) VALUES ('x', 'SCALP', 'sky', 1, 'x')"),
      std::runtime_error);
}

TEST(StoreTags, NamesDifferingInNonAsciiCaseAreDifferent) {
  Journal j;
  ASSERT_TRUE(store::create_tag(j.store, "Éclair", "rose"));
  ASSERT_TRUE(store::create_tag(j.store, "éclair", "sky"));
  EXPECT_EQ(store::list_tags(j.store)->size(), 2u);
}

TEST(StoreTags, ANewTagGoesAfterTheLastInDisplayOrder) {
  Journal j;
  auto a = *store::create_tag(j.store, "A", "rose");
  RawDb db(j.path);
  EXPECT_EQ(db.scalar("SELECT sort_order FROM tags WHERE id = '" + a.id + "'"), "0");
  db.exec(
      "INSERT INTO tags (id, name, color, sort_order, created_at) VALUES ('five', 'Five', 'sky', 5, 'x')");
  auto b = *store::create_tag(j.store, "B", "lime");
  EXPECT_EQ(db.scalar("SELECT sort_order FROM tags WHERE id = '" + b.id + "'"), "6");
}

TEST(StoreTags, ListOrdersByPositionThenNameWithoutAsciiCase) {
  Journal j;
  RawDb db(j.path);
  db.exec(
      "INSERT INTO tags (id, name, color, sort_order, created_at) VALUES "
      "('1', 'Banana', 'sky', 0, 'x'), ('2', 'apple', 'rose', 0, 'x'), ('3', 'Zed', 'lime', -1, 'x'), "
      "('4', 'cherry', '#abc', 2, 'x')");
  auto tags = *store::list_tags(j.store);
  EXPECT_EQ(names(tags), (std::vector<std::string>{"Zed", "apple", "Banana", "cherry"}));
  EXPECT_EQ(tags[1], (Tag{"2", "apple", "rose"}));

  std::string out;
  velto_json::Writer w(out);
  write_json(w, tags[3]);
  EXPECT_EQ(out, "{\"id\":\"4\",\"name\":\"cherry\",\"color\":\"#abc\"}");
}

TEST(StoreTags, UpdateWritesTheColourBeforeTestingTheName) {
  Journal j;
  auto scalp = *store::create_tag(j.store, "Scalp", "rose");
  auto swing = *store::create_tag(j.store, "Swing", "sky");
  auto tag_of = [&](const std::string& id) {
    auto tags = store::list_tags(j.store);
    for (auto& t : tags.value())
      if (t.id == id) return t;
    return Tag{};
  };
  struct Case {
    const char* what;
    std::optional<std::string> name;
    std::optional<std::string> color;
    std::string message;
    Tag after;
  };
  const Case cases[] = {
      {"its own name in another case", "SCALP", std::nullopt, "", {scalp.id, "SCALP", "rose"}},
      {"a trimmed new name and colour", "  Fade ", "#123456", "", {scalp.id, "Fade", "#123456"}},
      {"a valid colour and a blank name",
       " ",
       "amber",
       "tag name cannot be empty",
       {scalp.id, "Fade", "amber"}},
      {"another tag's name", "swing", "pink", "tag already exists: swing", {scalp.id, "Fade", "pink"}},
      {"an invalid colour changes nothing",
       "Other",
       "Pink",
       "invalid tag color: Pink",
       {scalp.id, "Fade", "pink"}},
      {"neither", std::nullopt, std::nullopt, "", {scalp.id, "Fade", "pink"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(store::update_tag(j.store, scalp.id, c.name, c.color)), c.message) << c.what;
    EXPECT_EQ(tag_of(scalp.id), c.after) << c.what;
    EXPECT_EQ(tag_of(swing.id), swing) << c.what;
  }
  // An unknown id changes nothing; its name is still tested against every tag.
  EXPECT_TRUE(store::update_tag(j.store, "no-such-id", "New", "lime"));
  EXPECT_EQ(error_of(store::update_tag(j.store, "no-such-id", "fade", std::nullopt)),
            "tag already exists: fade");
  EXPECT_EQ(store::list_tags(j.store)->size(), 2u);
}

TEST(StoreTags, TradeTagsUsageAndDelete) {
  Journal j;
  auto a = *store::create_tag(j.store, "A", "rose");
  auto b = *store::create_tag(j.store, "B", "sky");
  ASSERT_TRUE(store::set_trade_tags(j.store, "t1", {a.id, b.id, a.id, "no-such-tag"}));
  ASSERT_TRUE(store::set_trade_tags(j.store, "t2", {a.id}));
  RawDb db(j.path);
  EXPECT_EQ(db.rows("SELECT trade_id, tag_id FROM trade_tags ORDER BY trade_id, tag_id = '" + b.id + "'"),
            (Rows{{"t1", a.id}, {"t1", b.id}, {"t2", a.id}}));
  EXPECT_EQ(*store::tag_usage(j.store, a.id), 2);
  EXPECT_EQ(*store::tag_usage(j.store, b.id), 1);
  EXPECT_EQ(*store::tag_usage(j.store, "no-such-tag"), 0);

  // A new set replaces the old one; an empty set clears it.
  ASSERT_TRUE(store::set_trade_tags(j.store, "t1", {b.id}));
  EXPECT_EQ(db.rows("SELECT tag_id FROM trade_tags WHERE trade_id = 't1'"), (Rows{{b.id}}));
  ASSERT_TRUE(store::set_trade_tags(j.store, "t1", {}));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM trade_tags WHERE trade_id = 't1'"), "0");

  ASSERT_TRUE(store::delete_tag(j.store, a.id));
  ASSERT_TRUE(store::delete_tag(j.store, "no-such-tag"));
  EXPECT_EQ(*store::tag_usage(j.store, a.id), 0);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM trade_tags"), "0");
  EXPECT_EQ(*store::list_tags(j.store), std::vector<Tag>{b});
}

TEST(StoreTags, AFailedTradeTagSetKeepsThePreviousTags) {
  Journal j;
  auto a = *store::create_tag(j.store, "A", "rose");
  ASSERT_TRUE(store::set_trade_tags(j.store, "t1", {a.id}));
  RawDb db(j.path);
  // The second insert fails inside the transaction.
  db.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON trade_tags WHEN NEW.tag_id = 'poison' BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END;"
      "INSERT INTO tags (id, name, color, sort_order, created_at) VALUES ('poison', 'P', 'sky', 1, 'x')");
  EXPECT_FALSE(store::set_trade_tags(j.store, "t1", {"poison"}));
  EXPECT_EQ(db.rows("SELECT tag_id FROM trade_tags WHERE trade_id = 't1'"), (Rows{{a.id}}));
}
