#include "qz_core/retention/retention.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "retention/support.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace qz_core;
using namespace qz_core::retention;
using namespace retention_test;
using namespace std::chrono_literals;
using velto_log::Level;
using velto_log::testing::Capture;
using velto_testing::TempDir;

TEST(RetentionScan, CountsOnlyExactMp4AndM4aFilesAndFollowsNoLink) {
  Tree t;
  TempDir outside;
  make_file(outside / "elsewhere.mp4", 5, kNow);
  make_file(outside / "dir" / "seg_000001.mp4", 5, kNow);

  fs::path video = t.seg(1, 1, before_now(1h), 4096);
  t.seg(1, 2, kNow, 10, ".MP4");
  fs::path sound = t.seg(1, 3, kNow, 10, ".m4a", "audio-desktop");
  t.seg(1, 4, kNow, 10, ".M4A", "audio-desktop");
  make_file(t.file(1, "monitor-1", "index.jsonl"), 10, kNow);
  make_file(t.file(1, "monitor-1", ".mp4"), 10, kNow);                   // no extension: a dot file
  make_file(t.root / session_id(1) / "deep" / "er" / "x.mp4", 7, kNow);  // any depth
  make_file(t.root / "stray.mp4", 10, kNow);                             // files in the root are ignored
  fs::create_symlink(outside / "elsewhere.mp4", t.file(1, "monitor-1", "seg_000009.mp4"));
  fs::create_symlink(outside / "dir", t.root / session_id(1) / "linked-source");
  fs::create_symlink(outside.path(), t.root / session_id(2));  // a session folder that is a link
  fs::create_directories(t.root / session_id(3) / ".pinned");
  fs::path pinned = t.seg(3, 1, kNow, 3);
  fs::create_directories(t.root / "\xff\xfe");
  make_file(t.root / "\xff\xfe" / "a.mp4", 1, kNow);

  auto entries = scan_sessions(t.root);
  ASSERT_TRUE(entries) << entries.error().chain();
  std::vector<RetentionEntry> sorted = *entries;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::vector<RetentionEntry> want = {
      {t.root / session_id(1) / "deep" / "er" / "x.mp4", session_id(1), 7, kNow, false},
      {video, session_id(1), 4096, before_now(1h), false},
      {sound, session_id(1), 10, kNow, false},
      {pinned, session_id(3), 3, kNow, true},
      {t.root / "\xff\xfe" / "a.mp4", "", 1, kNow, false},
  };
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_EQ(sorted, want);
}

TEST(RetentionScan, MissingRootIsEmptyAndAFileRootFails) {
  TempDir tmp;
  auto missing = scan_sessions(tmp / "nope");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  velto_testing::write_file(tmp / "file", "x");
  auto file = scan_sessions(tmp / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "read sessions_root");
  EXPECT_EQ(file.error().chain(), "read sessions_root: Not a directory");

  auto outcome = prune(tmp / "nope", settings::RetentionPolicy{24h, 1}, {}, kNow);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, PruneOutcome{});
}

TEST(RetentionScan, UnreadableSubtreeIsSkippedWithItsWarning) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  Tree t;
  t.seg(1, 1, kNow);
  fs::path locked = t.root / session_id(2) / "monitor-1";
  t.seg(2, 1, kNow);
  fs::permissions(locked, fs::perms::none);
  Capture cap;
  auto entries = scan_sessions(t.root);
  fs::permissions(locked, fs::perms::owner_all);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().session, session_id(1));
  EXPECT_TRUE(
      cap.contains(Level::Warn, fmt::format("retention: skipping unreadable session subtree {}: read dir "
                                            "{}: Permission denied",
                                            (t.root / session_id(2)).string(), locked.string())));

  // The sweep cannot see the footage in the locked folder, so it leaves the session whole.
  make_file(t.file(2, "monitor-2", "source.json"), 3, kNow);
  fs::permissions(locked, fs::perms::none);
  auto outcome = prune(t.root, age_only(std::chrono::seconds(1)), {}, kNow.plus(1000h));
  fs::permissions(locked, fs::perms::owner_all);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->segments_pruned, 1u);
  EXPECT_TRUE(fs::exists(t.file(2, "monitor-2", "source.json")));
  EXPECT_TRUE(fs::exists(t.file(2, "monitor-1", seg_name(1))));
}
