#include "qz_core/retention/retention.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <numeric>
#include <thread>

#include "qz_core/footage/index.hpp"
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

// ---- whole cycles ----

TEST(RetentionPrune, PinnedFootageOverTheCapIsWarnedAndLeftOutOfTheSums) {
  Tree t;
  fs::create_directories(t.root / session_id(1));
  velto_testing::write_file(t.root / session_id(1) / ".pinned", "");
  t.seg(1, 1, before_now(10000h), 5 * kGiB);
  fs::path old = t.seg(2, 1, before_now(3h), kGiB);
  t.seg(2, 2, before_now(2h), kGiB);
  Capture cap;
  auto outcome = prune(t.root, cap_only(kGiB), {}, kNow);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, (PruneOutcome{1, kGiB}));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(t.files(),
            (std::set<std::string>{session_id(1) + "/.pinned", session_id(1) + "/monitor-1/seg_000001.mp4",
                                   session_id(2) + "/monitor-1/seg_000002.mp4"}));
  EXPECT_THAT(
      cap.messages(Level::Warn, kTarget),
      testing::Contains("retention: pinned footage (5368709120 bytes) exceeds the size cap (1073741824 "
                        "bytes); pinned footage is never auto-deleted (D7.2)"));
}

TEST(RetentionPrune, PinnedSessionIsNeverTouchedNorSwept) {
  Tree t;
  for (const char* pin_kind : {"file", "folder"}) {
    SCOPED_TRACE(pin_kind);
    fs::remove_all(t.root);
    fs::path pin = t.root / session_id(1) / ".pinned";
    if (std::string_view(pin_kind) == "file")
      make_file(pin, 0, kNow);
    else
      fs::create_directories(pin);
    t.seg(1, 1, before_now(100000h));
    t.seg(1, 2, before_now(100000h), 1, ".m4a", "audio-desktop");
    // A pinned session whose only video is gone still stays: the pin keeps it.
    fs::create_directories(t.root / session_id(2) / ".pinned");
    t.seg(2, 1, before_now(100000h), 1, ".m4a", "audio-mic");
    auto before = t.files();
    auto outcome = prune(t.root, settings::RetentionPolicy{std::chrono::seconds(1), 0}, {}, kNow);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, PruneOutcome{});
    EXPECT_EQ(t.files(), before);
  }
}

TEST(RetentionPrune, SoundAgesOutAndCountsTowardTheCapLikeVideo) {
  Tree t;
  // Session 1: all its footage is old; metadata and a capitalised .MP4 go with it.
  fs::path mp4 = t.seg(1, 1, before_now(1000h), 100);
  t.seg(1, 2, before_now(1000h), kGiB, ".MP4");
  t.seg(1, 1, before_now(1000h), 100, ".m4a", "audio-desktop");
  make_file(t.file(1, "monitor-1", "source.json"), 10, kNow);
  // Session 2: its old video and sound go, the young stay.
  t.seg(2, 1, before_now(1000h), 100);
  t.seg(2, 2, kNow, 100);
  t.seg(2, 1, before_now(1000h), 100, ".m4a", "audio-desktop");
  t.seg(2, 2, kNow, 100, ".m4a", "audio-desktop");
  Capture cap;
  // The big .MP4 would exceed this cap if it counted.
  auto outcome = prune(t.root, settings::RetentionPolicy{std::chrono::seconds(86400), 1000}, {}, kNow);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, (PruneOutcome{4, 400}));
  EXPECT_FALSE(fs::exists(t.root / session_id(1)));
  EXPECT_FALSE(fs::exists(mp4));
  EXPECT_EQ(t.files(), (std::set<std::string>{session_id(2) + "/audio-desktop/seg_000002.m4a",
                                              session_id(2) + "/monitor-1/seg_000002.mp4"}));

  // Under the cap the oldest goes first whatever its kind (equal times: by path, sound first here).
  outcome = prune(t.root, cap_only(150), {}, kNow);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (PruneOutcome{1, 100}));
  EXPECT_EQ(t.files(), (std::set<std::string>{session_id(2) + "/monitor-1/seg_000002.mp4"}));
}

TEST(RetentionPrune, LiveAndAudioOnlySessionsAreNotSweptAsEmpty) {
  Tree t;
  // The live session has written no segment yet; an audio-only session never writes video; an
  // abandoned session holds only its metadata.
  make_file(t.file(1, "monitor-1", "source.json"), 10, kNow);
  make_file(t.file(1, "monitor-1", "index.jsonl"), 0, kNow);
  t.seg(2, 1, kNow, 100, ".m4a", "audio-mic");
  make_file(t.file(2, "audio-mic", "index.jsonl"), 0, kNow);
  make_file(t.file(3, "monitor-1", "source.json"), 10, kNow);
  fs::create_directories(t.root / session_id(4) / "monitor-1");
  // The active session's old footage is protected too.
  make_file(t.file(5, "monitor-1", "seg_000001.mp4"), 10, before_now(1000h));
  // A recording started after the loop read the recorder: not in the protection, no segment yet.
  make_file(t.file(6, "monitor-1", "source.json"), 10, kNow);
  // An old audio-only session ages out like video, and its folder goes with its last segment.
  t.seg(7, 1, before_now(1000h), 100, ".m4a", "audio-mic");
  for (int s : {1, 2, 3, 4, 7})
    age_folders(t.root / session_id(s), before_now(1000h));

  RetentionProtection p;
  p.live_session = session_id(1);
  p.active_session = session_id(5);
  auto outcome = prune(t.root, age_only(std::chrono::seconds(86400)), p, kNow);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (PruneOutcome{1, 100}));
  EXPECT_FALSE(fs::exists(t.root / session_id(7)));
  EXPECT_TRUE(fs::exists(t.file(1, "monitor-1", "source.json")));
  EXPECT_TRUE(fs::exists(t.file(2, "audio-mic", seg_name(1, ".m4a"))));
  EXPECT_TRUE(fs::exists(t.file(5, "monitor-1", "seg_000001.mp4")));
  EXPECT_TRUE(fs::exists(t.file(6, "monitor-1", "source.json")));
  EXPECT_FALSE(fs::exists(t.root / session_id(3)));
  EXPECT_FALSE(fs::exists(t.root / session_id(4)));

  // Without the live mark the folder of a session with nothing in it yet is swept, as before.
  p.live_session.reset();
  p.active_session.reset();
  ASSERT_TRUE(prune(t.root, age_only(std::chrono::seconds(86400 * 10000)), p, kNow));
  EXPECT_FALSE(fs::exists(t.root / session_id(1)));
  EXPECT_TRUE(fs::exists(t.file(2, "audio-mic", seg_name(1, ".m4a"))));
}

TEST(RetentionPrune, SizeCapAcrossSessionsOnSparseFiles) {
  Tree t;
  // 10 GiB cap: 4 GiB in the active session, 8 GiB elsewhere; the two oldest files go.
  for (int i = 0; i < 4; ++i)
    t.seg(1, static_cast<std::uint64_t>(i), before_now(std::chrono::hours(100 + i)), kGiB);
  for (int i = 0; i < 8; ++i)
    t.seg(2 + i % 2, static_cast<std::uint64_t>(i), before_now(std::chrono::hours(50 - i)), kGiB);
  RetentionProtection p;
  p.active_session = session_id(1);
  auto outcome = prune(t.root, cap_only(10 * kGiB), p, kNow);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, (PruneOutcome{2, 2 * kGiB}));
  EXPECT_FALSE(fs::exists(t.file(2, "monitor-1", seg_name(0))));
  EXPECT_FALSE(fs::exists(t.file(3, "monitor-1", seg_name(1))));
  EXPECT_EQ(dir_size(t.root), 10 * kGiB);
}

// ---- deletion checks ----

TEST(RetentionDelete, RefusesParentReferencesUnresolvablePathsAndPathsOutsideTheRoot) {
  Tree t;
  TempDir outside;
  fs::path target = outside / "victim.mp4";
  make_file(target, 5, before_now(1000h));
  fs::path inside = t.seg(1, 1, before_now(1000h));
  fs::path link = t.file(1, "monitor-1", "seg_000002.mp4");
  fs::create_symlink(target, link);
  fs::path dotdot = t.root / session_id(1) / ".." / session_id(1) / "monitor-1" / seg_name(1);
  fs::path missing = t.file(1, "monitor-1", "seg_000003.mp4");

  Capture cap;
  std::vector<fs::path> paths = {dotdot, link, missing, target};
  auto outcome = delete_victims(paths, t.root, {});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, PruneOutcome{});
  EXPECT_TRUE(fs::exists(inside));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_THAT(
      cap.messages(Level::Warn, kTarget),
      testing::ElementsAre(
          fmt::format("retention: refusing path with parent-dir (`..`) component: {}", dotdot.string()),
          fmt::format("retention: refusing to delete path outside sessions_root: {}",
                      fs::canonical(target).string()),
          fmt::format("retention: refusing unresolvable path: {} (No such file or directory)",
                      missing.string()),
          fmt::format("retention: refusing to delete path outside sessions_root: {}",
                      fs::canonical(target).string())));
}

TEST(RetentionDelete, LinkInsideTheRootNeverDeletesWhatItPointsTo) {
  Tree t;
  // Session 2 is pinned; session 1 reaches its footage through a file link and a folder link.
  make_file(t.root / session_id(2) / ".pinned", 0, kNow);
  fs::path pinned = t.seg(2, 1, before_now(1000h));
  fs::path file_link = t.file(1, "monitor-1", seg_name(1));
  fs::create_directories(file_link.parent_path());
  fs::create_symlink(pinned, file_link);
  fs::create_symlink(pinned.parent_path(), t.root / session_id(1) / "linked");
  fs::path through_folder = t.root / session_id(1) / "linked" / seg_name(1);

  Capture cap;
  std::vector<fs::path> paths = {file_link, through_folder};
  auto outcome = delete_victims(paths, t.root, {});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, PruneOutcome{});
  EXPECT_TRUE(fs::exists(pinned));
  EXPECT_TRUE(fs::is_symlink(file_link));
  auto warning = [&](const char* err) {
    return fmt::format(
        "retention: could not delete {} ({}); tolerated if this is the currently-open segment, will retry "
        "next cycle",
        fs::canonical(pinned).string(), err);
  };
  EXPECT_THAT(cap.messages(Level::Warn, kTarget),
              testing::ElementsAre(warning("Too many levels of symbolic links"), warning("Not a directory")));
}

TEST(RetentionDelete, SymlinkToAFileOutsideTheRootIsLeftAloneByACycle) {
  Tree t;
  TempDir outside;
  fs::path target = outside / "keep.mp4";
  make_file(target, 5, before_now(1000h));
  // A linked segment beside an old real one, and a session that is only a link to a folder.
  t.seg(1, 1, before_now(1000h));
  fs::path link = t.file(1, "monitor-1", "seg_000002.mp4");
  fs::create_symlink(target, link);
  set_mtime(link, before_now(1000h), true);
  fs::create_symlink(outside.path(), t.root / session_id(2));
  // A session holding nothing but a link named otherwise is swept: the link goes, not its target.
  fs::create_directories(t.root / session_id(3));
  fs::create_symlink(outside.path(), t.root / session_id(3) / "elsewhere");
  age_folders(t.root / session_id(3), before_now(1000h));

  auto outcome = prune(t.root, age_only(std::chrono::seconds(86400)), {}, kNow);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->segments_pruned, 1u);
  EXPECT_TRUE(fs::is_symlink(link));  // its ".mp4" name still counts as footage for the sweep
  EXPECT_TRUE(fs::is_symlink(t.root / session_id(2)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.root / session_id(3))));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(files_under(outside.path()), std::set<std::string>{"keep.mp4"});
}

TEST(RetentionDelete, FileThatCannotBeDeletedIsWarnedAndNotCounted) {
  Tree t;
  // A folder named like a segment cannot be unlinked.
  fs::path dir = t.file(1, "monitor-1", "seg_000001.mp4");
  fs::create_directories(dir);
  Capture cap;
  std::vector<fs::path> paths = {dir};
  auto outcome = delete_victims(paths, t.root, {});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, PruneOutcome{});
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_THAT(
      cap.messages(Level::Warn, kTarget),
      testing::ElementsAre(fmt::format("retention: could not delete {} (Is a directory); tolerated if this "
                                       "is the currently-open segment, will retry next cycle",
                                       fs::canonical(dir).string())));
}

// ---- the index rewrite ----

TEST(RetentionIndex, RewriteKeepsTrimmedLinesOfFilesThatStillExist) {
  Tree t;
  fs::path gone = t.seg(1, 1, before_now(1000h));
  fs::path kept = t.seg(1, 2, kNow);
  fs::path index = t.file(1, "monitor-1", "index.jsonl");
  auto line = [](std::uint64_t seq, const fs::path& p) {
    return fmt::format(
        R"({{"seq":{},"path":"{}","start_ts":"2026-03-15T10:00:00Z","end_ts":"2026-03-15T10:00:04Z"}})", seq,
        p.string());
  };
  const std::string never = (t.root / "never.mp4").string();
  velto_testing::write_file(index, line(1, gone) + "\n" +                           // deleted now
                                       "  " + line(2, kept) + " \t\r\n" +           // kept, trimmed
                                       "\n   \n" +                                  // blank lines
                                       line(3, never) + "\n" +                      // gone before
                                       "{\"seq\":4,\"path\":\"torn\n" +             // does not read
                                       line(5, kept) + line(6, kept) + "\n" +       // two objects
                                       "\xe2\x80\x83" + line(7, kept) + "\xc2\xa0"  // Unicode blanks
  );
  auto outcome = prune(t.root, age_only(std::chrono::seconds(86400)), {}, kNow);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->segments_pruned, 1u);
  EXPECT_EQ(velto_testing::read_file(index), line(2, kept) + "\n" + line(7, kept) + "\n");
  EXPECT_FALSE(fs::exists(index.string() + ".tmp"));

  // A folder whose last indexed file goes keeps an empty index.
  fs::path other = t.seg(1, 1, before_now(1000h), 1, ".mp4", "monitor-2");
  t.seg(1, 2, kNow, 1, ".mp4", "monitor-2");
  fs::path index2 = t.file(1, "monitor-2", "index.jsonl");
  velto_testing::write_file(index2, line(1, other) + "\n");
  ASSERT_TRUE(prune(t.root, age_only(std::chrono::seconds(86400)), {}, kNow));
  EXPECT_EQ(velto_testing::read_file(index2), "");
}

TEST(RetentionIndex, UnreadableOrUnwritableIndexStaysAsItWas) {
  Tree t;
  struct Case {
    const char* name;
    std::string content;  // empty: no index at all
    bool block_tmp;
    std::string warning;  // with {} for the index path
  } cases[] = {
      {"missing", "", false, "retention: skipping unreadable index {}: No such file or directory"},
      {"not UTF-8", "\xff\n", false,
       "retention: skipping unreadable index {}: stream did not contain valid UTF-8"},
      {"temporary file blocked", "{}\n", true, "retention: skipping unwritable index {}: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(t.root);
    t.seg(1, 1, before_now(1000h));
    t.seg(1, 2, kNow);
    fs::path index = t.file(1, "monitor-1", "index.jsonl");
    if (!c.content.empty()) velto_testing::write_file(index, c.content);
    if (c.block_tmp) fs::create_directories(index.string() + ".tmp");
    Capture cap;
    auto outcome = prune(t.root, age_only(std::chrono::seconds(86400)), {}, kNow);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->segments_pruned, 1u);
    EXPECT_EQ(fs::exists(index), !c.content.empty());
    if (!c.content.empty()) {
      EXPECT_EQ(velto_testing::read_file(index), c.content);
    }
    EXPECT_THAT(cap.messages(Level::Warn, kTarget),
                testing::ElementsAre(fmt::format(
                    fmt::runtime(c.warning), fs::canonical(index.parent_path()).string() + "/index.jsonl")));
  }
}

// ---- folder operations of the command layer ----

TEST(RetentionFolders, DirSizeAndFootageTest) {
  Tree t;
  TempDir outside;
  make_file(outside / "big", 10 * kGiB, kNow);
  t.seg(1, 1, kNow, 1000);
  t.seg(1, 1, kNow, 24, ".m4a", "audio-desktop");
  make_file(t.file(1, "monitor-1", "index.jsonl"), 3, kNow);
  fs::create_symlink(outside / "big", t.file(1, "monitor-1", "link"));
  fs::create_symlink(outside.path(), t.root / session_id(1) / "linked");
  EXPECT_EQ(dir_size(t.root / session_id(1)), 1027u);
  EXPECT_EQ(dir_size(t.root / "missing"), 0u);

  fs::create_directories(t.root / session_id(2) / "a" / "b");
  make_file(t.root / session_id(2) / "a" / "b" / "x.json", 1, kNow);
  fs::create_symlink(outside.path(), t.root / session_id(2) / "a" / "to-outside");
  make_file(outside / "sub" / "seg.mp4", 1, kNow);
  EXPECT_TRUE(holds_footage_or_pin(t.root / session_id(1)));
  EXPECT_FALSE(holds_footage_or_pin(t.root / session_id(2)));  // the link is not followed
  make_file(t.root / session_id(2) / "a" / "b" / ".pinned", 0, kNow);
  EXPECT_TRUE(holds_footage_or_pin(t.root / session_id(2)));
  EXPECT_FALSE(holds_footage_or_pin(t.root / "missing"));
  make_file(t.root / session_id(3) / "audio-mic" / "seg_000001.m4a", 1, kNow);  // sound alone
  EXPECT_TRUE(holds_footage_or_pin(t.root / session_id(3)));
}

TEST(RetentionFolders, RemoveSessionDirTakesOnlyASessionIdAndNeverFollowsLinks) {
  Tree t;
  TempDir outside;
  make_file(outside / "keep.mp4", 1, kNow);
  t.seg(1, 1, kNow);
  fs::create_symlink(outside.path(), t.root / session_id(1) / "link");
  fs::create_symlink(outside / "keep.mp4", t.root / session_id(1) / "file-link.mp4");
  make_file(t.root / "victim" / "x", 1, kNow);

  const std::vector<std::string> bad_ids = {"",
                                            ".",
                                            "..",
                                            "../victim",
                                            "victim",
                                            "a/b",
                                            session_id(1) + "/monitor-1",
                                            std::string("00000000-0000-4000-8000-000000000001\0", 37),
                                            "00000000-0000-1000-8000-000000000001"};
  for (const std::string& bad : bad_ids) {
    auto s = remove_session_dir(t.root, bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().chain(), "remove session dir: session id must be a version-4 UUID");
  }
  EXPECT_TRUE(fs::exists(t.root / "victim" / "x"));

  EXPECT_TRUE(remove_session_dir(t.root, session_id(9)));  // nothing there
  ASSERT_TRUE(remove_session_dir(t.root, session_id(1)));
  EXPECT_FALSE(fs::exists(t.root / session_id(1)));
  EXPECT_EQ(files_under(outside.path()), std::set<std::string>{"keep.mp4"});
}
