#include <gtest/gtest.h>

#include <limits>

#include "qz_core/monitor_order.hpp"

namespace settings = qz_core::settings;

using namespace qz_core::monitor_order;

namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

MonitorPlacement mon(std::uint64_t index, std::int32_t left, std::int32_t top, std::int32_t height,
                     std::optional<std::string> path = std::nullopt) {
  return MonitorPlacement{std::move(path), index, left, top, height};
}

// The monitors' indexes in reading order.
std::vector<std::uint64_t> indexes_in_reading_order(const std::vector<MonitorPlacement>& ms) {
  std::vector<std::uint64_t> out;
  for (std::size_t pos : reading_order(ms))
    out.push_back(ms[pos].index);
  return out;
}

}  // namespace

TEST(MonitorOrder, ReadingOrder) {
  struct Case {
    const char* name;
    std::vector<MonitorPlacement> monitors;
    std::vector<std::uint64_t> order;
  } cases[] = {
      {"empty", {}, {}},
      {"one row, left first", {mon(1, 1920, 0, 1080), mon(2, 0, 0, 1080)}, {2, 1}},
      {"half the height shared joins", {mon(1, 0, 0, 1080), mon(2, -1920, 540, 1080)}, {2, 1}},
      {"one pixel less opens a row", {mon(1, 0, 0, 1080), mon(2, -1920, 541, 1080)}, {1, 2}},
      {"the grown span takes a monitor that misses the first",
       {mon(1, 0, 0, 1080), mon(2, 1920, 500, 1080), mon(3, -1000, 1100, 400)},
       {3, 1, 2}},
      {"portrait beside landscape", {mon(2, 1920, -420, 1920), mon(1, 0, 0, 1080)}, {1, 2}},
      {"height 0 stands alone and nothing joins its row",
       {mon(1, 0, 0, 0), mon(2, 500, 0, 1080), mon(3, -1920, 10, 1080)},
       {1, 3, 2}},
      {"equal top and left by index", {mon(5, 0, 0, 1080), mon(2, 0, 0, 1080)}, {2, 5}},
      {"only the row opened last is compared",
       // 3 would also fit 1's row, but 2 opened a row after it
       {mon(1, 0, 0, 1080), mon(2, 0, 1000, 2000), mon(3, -1920, 1010, 100)},
       {1, 3, 2}},
      {"rows top to bottom", {mon(1, 0, 1080, 1080), mon(2, 1920, 0, 1080), mon(3, 0, 0, 1080)}, {3, 2, 1}},
      {"threshold below 2 counts as 1", {mon(1, 10, 0, 1), mon(2, 0, 0, 1)}, {2, 1}},
      {"bottom saturates instead of wrapping",
       {mon(1, 10, kMax - 10, 1000), mon(2, 0, kMax - 5, 1000)},
       {2, 1}},
      {"extreme edges",
       {mon(1, kMax, kMin, kMax), mon(2, kMin, kMin, kMax), mon(3, 0, kMax, kMax)},
       {2, 1, 3}},
      {"negative height opens its own row", {mon(1, 0, 0, 1080), mon(2, -1920, 10, -500)}, {1, 2}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(indexes_in_reading_order(c.monitors), c.order) << c.name;
}

TEST(MonitorOrder, ApplySavedOrder) {
  // Reading order: 1 (P), 2 (Q), 3 (P), 4 (no path)
  std::vector<MonitorPlacement> ms = {mon(3, 3840, 0, 1080, "P"), mon(1, 0, 0, 1080, "P"),
                                      mon(4, 0, 1080, 1080), mon(2, 1920, 0, 1080, "Q")};
  struct Case {
    const char* name;
    std::vector<std::string> saved;
    std::vector<std::uint64_t> order;
  } cases[] = {
      {"no saved order: reading order", {}, {1, 2, 3, 4}},
      {"a path places every monitor carrying it", {"Q", "P"}, {2, 1, 3, 4}},
      {"unknown path leaves no gap", {"nope", "Q"}, {2, 1, 3, 4}},
      {"repeated path finds its monitors placed", {"P", "Q", "P"}, {1, 3, 2, 4}},
      {"monitors without a path come last", {"P", "Q"}, {1, 3, 2, 4}},
      {"exact comparison", {"p", "q"}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    auto got = apply_saved_order(ms, c.saved);
    ASSERT_EQ(got.size(), c.order.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], (MonitorOrdinal{c.order[i], i + 1})) << c.name << " #" << i;
    }
  }
  EXPECT_TRUE(apply_saved_order({}, std::vector<std::string>{"P"}).empty());
}

TEST(MonitorOrder, SourceIds) {
  EXPECT_EQ(monitor_source_id(0), "monitor-0");
  EXPECT_EQ(monitor_source_id(18446744073709551615ULL), "monitor-18446744073709551615");
  EXPECT_EQ(window_source_id(123), "window:123");
  EXPECT_EQ(window_source_id(-5), "window:-5");
  EXPECT_EQ(window_source_id(std::numeric_limits<std::int64_t>::min()), "window:-9223372036854775808");
}

namespace {
using qz_core::settings::SourceOrderEntry;

std::vector<std::string> ids(const std::vector<SourceOrdinal>& got) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].ordinal, i + 1);
    out.push_back(got[i].source_id);
  }
  return out;
}
}  // namespace

TEST(MonitorOrder, OrderSources) {
  // Reading order of the monitors: 1 (P), 2 (P), 3 (no path)
  std::vector<MonitorPlacement> ms = {mon(2, 1920, 0, 1080, "P"), mon(3, 0, 1080, 1080),
                                      mon(1, 0, 0, 1080, "P")};
  std::vector<WindowCandidate> ws = {
      {"chrome.exe", "Chart – ES 03-26", 11},
      {"Chrome.exe", "chart", 12},
      {"chrome.exe", "CHART – NQ", -5},
      {"notepad.exe", "notes", 13},
  };
  struct Case {
    const char* name;
    std::vector<MonitorPlacement> monitors;
    std::vector<WindowCandidate> windows;
    std::vector<settings::SourceOrderEntry> saved;
    std::vector<std::string> order;
  } cases[] = {
      {"nothing saved: monitors in reading order, then windows in list order",
       ms,
       ws,
       {},
       {"monitor-1", "monitor-2", "monitor-3", "window:11", "window:12", "window:-5", "window:13"}},
      {"no monitors: monitor entries are skipped",
       {},
       {ws[3]},
       {settings::SourceOrderEntry::monitor("P"), settings::SourceOrderEntry::window("notepad.exe", "")},
       {"window:13"}},
      {"one monitor per entry, two entries place two sharing a path",
       ms,
       {},
       {settings::SourceOrderEntry::monitor("P"), settings::SourceOrderEntry::monitor("nope"),
        settings::SourceOrderEntry::monitor("P"), settings::SourceOrderEntry::monitor("P")},
       {"monitor-1", "monitor-2", "monitor-3"}},
      {"a saved window goes first",
       ms,
       ws,
       {settings::SourceOrderEntry::window("notepad.exe", "NOTES")},
       {"window:13", "monitor-1", "monitor-2", "monitor-3", "window:11", "window:12", "window:-5"}},
      {"process exact, keyword regardless of case",
       {},
       ws,
       {settings::SourceOrderEntry::window("chrome.exe", "nq"),
        settings::SourceOrderEntry::window("CHROME.EXE", "chart")},
       {"window:-5", "window:11", "window:12", "window:13"}},
      {"two entries for one process and keyword place the first two matches",
       {},
       ws,
       {settings::SourceOrderEntry::window("chrome.exe", "Chart"),
        settings::SourceOrderEntry::window("chrome.exe", "Chart"),
        settings::SourceOrderEntry::window("chrome.exe", "Chart")},
       {"window:11", "window:-5", "window:12", "window:13"}},
      {"an empty keyword is in every title",
       {},
       ws,
       {settings::SourceOrderEntry::window("Chrome.exe", "")},
       {"window:12", "window:11", "window:-5", "window:13"}},
      {"mixed entries",
       ms,
       ws,
       {settings::SourceOrderEntry::window("chrome.exe", "es"), settings::SourceOrderEntry::monitor("P")},
       {"window:11", "monitor-1", "monitor-2", "monitor-3", "window:12", "window:-5", "window:13"}},
      {"a monitor without a path is never placed by an entry",
       {mon(4, 0, 0, 1080)},
       {},
       {settings::SourceOrderEntry::monitor("")},
       {"monitor-4"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(order_sources(c.monitors, c.windows, c.saved)), c.order) << c.name;
}
