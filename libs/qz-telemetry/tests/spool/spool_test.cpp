#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qz_telemetry/spool/spool.hpp"
#include "support/data_root.hpp"
#include "velto_log/log.hpp"

namespace fs = std::filesystem;
using namespace qz_telemetry;
using namespace qz_telemetry::spool;
using telemetry_testing::DataRoot;
using velto_testing::read_file;
using velto_testing::write_file;

namespace {

Event event(const std::string& name) {
  return Event{name, velto_json::Value::object(), "i", std::nullopt, "s", "v", "c", "linux", "t"};
}

std::string line_of(const std::string& name) {
  return to_json(event(name)) + "\n";
}

std::string repeat_lines(std::size_t n, std::size_t width) {
  std::string line(width, 'x');
  line += '\n';
  std::string out;
  out.reserve(n * line.size());
  for (std::size_t i = 0; i < n; ++i)
    out += line;
  return out;
}

class Spools : public testing::Test {
 protected:
  std::string text() { return read_file(spool_.path()); }
  std::vector<std::string> lines() {
    std::string t = text();
    std::vector<std::string> out;
    for (auto l : split_lines(t))
      out.emplace_back(l);
    return out;
  }
  DataRoot data_;
  Spool spool_;
};

}  // namespace

TEST(SpoolLines, SplitRule) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("a\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\r\nb"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\n\nb\n"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\r\r\n"), (V{"a\r"}));
  EXPECT_EQ(split_lines("\n"), (V{""}));
}

TEST_F(Spools, AppendMakesTheFolderAndAddsOneLine) {
  ASSERT_TRUE(spool_.append(event("a")));
  ASSERT_TRUE(spool_.append(event("b")));
  EXPECT_EQ(spool_.path(), data_ / "telemetry" / "spool.jsonl");
  EXPECT_EQ(text(), line_of("a") + line_of("b"));
  write_file(data_ / "blocked", "x");
  Spool blocked([&] { return data_ / "blocked" / "spool.jsonl"; });
  auto r = blocked.append(event("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create telemetry dir");
}

TEST_F(Spools, TrimAtTheThresholdKeepsTheNewestLinesThatFit) {
  struct Case {
    const char* name;
    std::string content;
    std::size_t kept_old;  // old lines left before the new one
    bool trimmed;
  } cases[] = {
      {"one byte under the threshold", std::string(kTrimThreshold - 2, 'x') + "\n", 1, false},
      {"at the threshold, one line too long to keep", std::string(kTrimThreshold - 1, 'x') + "\n", 0, true},
      {"100-byte lines", repeat_lines(20764, 100), 10381, true},
      {"a newest line of 1 MiB", repeat_lines(12000, 100) + std::string(kTrimBudget, 'y') + "\n", 0, true},
      {"the walk stops at the first misfit",
       std::string(1'100'000, 'p') + "\n" + "short\n" + std::string(600'000, 'b') + "\n" +
           std::string(500'000, 'n') + "\n",
       1, true},
  };
  for (const auto& c : cases) {
    DataRoot data;
    Spool spool;
    write_file(spool.path(), c.content);
    const auto generation = spool.generation();
    ASSERT_TRUE(spool.append(event("new"))) << c.name;
    const std::string after = read_file(spool.path());
    const auto lines = split_lines(after);
    ASSERT_EQ(lines.size(), c.kept_old + 1) << c.name;
    EXPECT_EQ(std::string(lines.back()) + "\n", line_of("new")) << c.name;
    EXPECT_EQ(spool.generation() != generation, c.trimmed) << c.name;
    if (c.trimmed) {
      EXPECT_LE(after.size() - line_of("new").size(), kTrimBudget) << c.name;
      EXPECT_FALSE(fs::exists(data / "telemetry" / "spool.jsonl.tmp")) << c.name;
    }
  }
}

TEST_F(Spools, AnUnreadableSpoolReadsEmptyAndIsReplacedByTheTrim) {
  write_file(spool_.path(), "\xFF" + repeat_lines(20764, 100));
  SpoolBatch batch = spool_.read_batch(500);
  EXPECT_EQ(batch.consumed, 0u);
  ASSERT_TRUE(spool_.append(event("new")));
  EXPECT_EQ(text(), line_of("new"));
}

TEST_F(Spools, BatchesConsumeCorruptLinesToo) {
  std::string content;
  for (int i = 0; i < 3; ++i)
    content += line_of("good-" + std::to_string(i));
  content += "{corrupt\n";
  for (int i = 3; i < 603; ++i)
    content += line_of("good-" + std::to_string(i));
  write_file(spool_.path(), content);
  velto_log::testing::Capture logs;
  SpoolBatch batch = spool_.read_batch(500);
  EXPECT_EQ(batch.events.size(), 500u);
  EXPECT_EQ(batch.consumed, 501u);
  EXPECT_EQ(batch.events.front().event, "good-0");
  EXPECT_EQ(batch.events.back().event, "good-499");
  auto debug = logs.messages(velto_log::Level::Debug, "qz_telemetry::spool");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_THAT(debug[0], testing::StartsWith("telemetry spool: skipping corrupt line: "));

  ASSERT_TRUE(spool_.ack(batch.consumed, batch.generation));
  auto rest = lines();
  ASSERT_EQ(rest.size(), 103u);
  EXPECT_EQ(event_from_json(rest.front())->event, "good-500");

  write_file(spool_.path(), "x\n\ny\r\n");
  SpoolBatch corrupt = spool_.read_batch(500);
  EXPECT_TRUE(corrupt.events.empty());
  EXPECT_EQ(corrupt.consumed, 3u);
}

TEST_F(Spools, AcknowledgementsAndGenerations) {
  EXPECT_EQ(spool_.read_batch(500).consumed, 0u) << "no file";
  write_file(spool_.path(), to_json(event("a")) + "\r\n" + to_json(event("b")) + "\r\n" + line_of("c"));
  SpoolBatch batch = spool_.read_batch(2);
  ASSERT_EQ(batch.consumed, 2u);
  ASSERT_TRUE(spool_.append(event("d")));
  // An old generation changes nothing.
  ASSERT_TRUE(spool_.ack(batch.consumed, batch.generation + 1));
  EXPECT_EQ(lines().size(), 4u);
  ASSERT_TRUE(spool_.ack(batch.consumed, batch.generation));
  EXPECT_EQ(text(), line_of("c") + line_of("d")) << "lines rewritten with \\n alone";

  // A clear between read and ack: the opt-out line written after it stays.
  SpoolBatch before = spool_.read_batch(500);
  spool_.clear();
  ASSERT_TRUE(spool_.append(event("opt-out")));
  ASSERT_TRUE(spool_.ack(before.consumed, before.generation));
  EXPECT_EQ(text(), line_of("opt-out"));

  // More than there is leaves an empty file; a missing file becomes an empty one.
  SpoolBatch all = spool_.read_batch(500);
  ASSERT_TRUE(spool_.ack(all.consumed + 10, all.generation));
  EXPECT_EQ(text(), "");
  fs::remove(spool_.path());
  ASSERT_TRUE(spool_.ack(1, spool_.generation()));
  EXPECT_TRUE(fs::exists(spool_.path()));
  EXPECT_EQ(text(), "");

  // Clearing a missing spool still advances the generation.
  fs::remove(spool_.path());
  auto g = spool_.generation();
  spool_.clear();
  EXPECT_EQ(spool_.generation(), g + 1);
}

TEST_F(Spools, AnAcknowledgementAfterATrimRemovesNothing) {
  // Event lines, enough of them to reach the threshold.
  const std::string line = line_of(std::string(50, 'e'));
  std::string content;
  while (content.size() < kTrimThreshold)
    content += line;
  write_file(spool_.path(), content);
  SpoolBatch batch = spool_.read_batch(500);
  ASSERT_EQ(batch.consumed, 500u);
  ASSERT_TRUE(spool_.append(event("new")));  // trims
  const auto kept = lines().size();
  ASSERT_TRUE(spool_.ack(batch.consumed, batch.generation));
  EXPECT_EQ(lines().size(), kept);
}
