#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qz_core/roundtrip/fill_id_set.hpp"

using qz_core::roundtrip::FillIdSet;

namespace {

std::set<std::string> members(const FillIdSet& set) {
  std::set<std::string> out;
  for (std::string_view id : set)
    EXPECT_TRUE(out.emplace(id).second) << "listed twice: " << id;
  return out;
}

}  // namespace

// Against std::set through a long random run of inserts, erases and lookups: the table grows
// several times, erases shift later ids of a probe run back, and ids differ only in a few bytes,
// in their length, or are empty.
TEST(FillIdSet, AgreesWithAnOrderedSetThroughGrowthAndErases) {
  std::mt19937 rng(3);
  FillIdSet set;
  std::set<std::string> model;
  auto random_id = [&] {
    switch (rng() % 4) {
      case 0:
        return std::to_string(rng() % 5000);
      case 1:
        return "fill-" + std::to_string(rng() % 5000);
      case 2:
        return std::string(rng() % 40, static_cast<char>('a' + rng() % 3));
      default:
        return std::string("\0x", 2) + std::to_string(rng() % 50);
    }
  };
  for (int step = 0; step < 60000; ++step) {
    const std::string id = random_id();
    switch (rng() % 5) {
      case 0:
        ASSERT_EQ(set.erase(id), model.erase(id) == 1) << id;
        break;
      case 1:
        ASSERT_EQ(set.contains(id), model.contains(id)) << id;
        break;
      default:
        ASSERT_EQ(set.insert(id), model.insert(id).second) << id;
    }
    ASSERT_EQ(set.size(), model.size());
  }
  EXPECT_GT(model.size(), 1000u);
  EXPECT_EQ(members(set), model);
  for (const std::string& id : model)
    EXPECT_TRUE(set.contains(id)) << id;

  // Every id erased again, in a random order: nothing stays findable.
  std::vector<std::string> ids(model.begin(), model.end());
  std::shuffle(ids.begin(), ids.end(), rng);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(set.erase(ids[i])) << ids[i];
    if (i % 97 != 0) continue;
    for (std::size_t k = i + 1; k < ids.size(); ++k)
      ASSERT_TRUE(set.contains(ids[k])) << ids[k] << " lost after erasing " << ids[i];
  }
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(members(set).empty());
  EXPECT_TRUE(set.insert(ids.front()));
}

// A run looked up at once answers as one insert after the other would, repeats inside the run
// and ids already there included, and whether or not the table grows for it.
TEST(FillIdSet, ARunAnswersAsInsertsOneAfterTheOther) {
  for (std::size_t before : {0u, 5u, 3000u}) {
    SCOPED_TRACE(before);
    FillIdSet run_set, one_by_one;
    for (std::size_t i = 0; i < before; ++i) {
      run_set.insert("old-" + std::to_string(i));
      one_by_one.insert("old-" + std::to_string(i));
    }
    std::vector<std::string> texts;
    for (int i = 0; i < 2500; ++i)
      texts.push_back(i % 3 == 0 ? "old-" + std::to_string(i % 40) : "new-" + std::to_string(i % 900));
    std::vector<std::string_view> ids(texts.begin(), texts.end());
    std::unique_ptr<bool[]> added(new bool[ids.size()]);
    run_set.insert_run(ids, std::span<bool>(added.get(), ids.size()));
    for (std::size_t i = 0; i < ids.size(); ++i)
      ASSERT_EQ(added[i], one_by_one.insert(ids[i])) << i << " " << ids[i];
    EXPECT_EQ(run_set, one_by_one);
    EXPECT_EQ(members(run_set), members(one_by_one));
  }
}

// An id longer than a slot's length field holds is kept whole, beside short ones.
TEST(FillIdSet, KeepsAnIdLongerThanTheLengthFieldWhole) {
  const std::string long_id(std::size_t{1} << 24, 'x');
  std::string almost = long_id;
  almost.back() = 'y';
  FillIdSet set;
  EXPECT_TRUE(set.insert("a"));
  EXPECT_TRUE(set.insert(long_id));
  EXPECT_FALSE(set.insert(long_id));
  EXPECT_FALSE(set.contains(almost));
  EXPECT_TRUE(set.insert(almost));
  for (int i = 0; i < 100; ++i)  // growing copies every id into a new buffer
    set.insert(std::to_string(i));
  EXPECT_TRUE(set.contains(long_id));
  EXPECT_TRUE(set.contains(almost));
  EXPECT_TRUE(set.contains("a"));
  EXPECT_TRUE(set.erase(long_id));
  EXPECT_FALSE(set.contains(long_id));
  EXPECT_TRUE(set.contains(almost));
  EXPECT_EQ(set.size(), 102u);
}

// Copies are apart from their original; equality is of the ids, not of the order they came in
// or of what was erased before; a cleared set takes ids again.
TEST(FillIdSet, CopiesEqualityAndClear) {
  FillIdSet a, b;
  for (int i = 0; i < 500; ++i)
    a.insert("id-" + std::to_string(i));
  b.reserve(10);
  for (int i = 499; i >= 0; --i)
    b.insert("id-" + std::to_string(i));
  b.insert("extra");
  EXPECT_NE(a, b);
  b.erase("extra");
  EXPECT_EQ(a, b);

  FillIdSet copy = a;
  copy.erase("id-7");
  EXPECT_TRUE(a.contains("id-7"));
  EXPECT_NE(copy, a);
  copy.insert("id-7");
  EXPECT_EQ(copy, a);

  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(a.contains("id-1"));
  EXPECT_TRUE(members(a).empty());
  EXPECT_TRUE(a.insert("id-1"));
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(copy.size(), 500u);
}
