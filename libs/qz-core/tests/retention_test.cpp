#include "qz_core/retention.hpp"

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

#include "qz_core/index.hpp"
#include "qz_recorder/index_writer.hpp"
#include "retention_support.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace qz_core;
using namespace qz_core::retention;
using namespace retention_test;
using namespace std::chrono_literals;
using velto_log::Level;
using velto_log::testing::Capture;
using velto_testing::TempDir;

namespace {

constexpr const char* kTarget = "qz_core::retention";

RetentionPolicy age_only(std::chrono::seconds max_age) {
  return RetentionPolicy{max_age, std::nullopt};
}
RetentionPolicy cap_only(std::uint64_t cap) {
  return RetentionPolicy{std::nullopt, cap};
}

// A footage tree under <tmp>/sessions.
struct Tree {
  TempDir tmp;
  fs::path root = tmp / "sessions";

  fs::path file(int session, std::string_view source, const std::string& name) const {
    return root / session_id(session) / source / name;
  }
  fs::path seg(int session, std::uint64_t seq, Instant mtime, std::uint64_t size = 1000,
               std::string_view ext = ".mp4", std::string_view source = "monitor-1") const {
    fs::path p = file(session, source, seg_name(seq, ext));
    make_file(p, size, mtime);
    return p;
  }
  std::set<std::string> files() const { return files_under(root); }
  std::string rel(const fs::path& p) const { return fs::relative(p, root).string(); }
};

}  // namespace

// ---- scan ----

TEST(RetentionScan, CountsOnlyExactMp4FilesAndFollowsNoLink) {
  Tree t;
  TempDir outside;
  make_file(outside / "elsewhere.mp4", 5, kNow);
  make_file(outside / "dir" / "seg_000001.mp4", 5, kNow);

  fs::path video = t.seg(1, 1, before_now(1h), 4096);
  t.seg(1, 2, kNow, 10, ".MP4");
  t.seg(1, 3, kNow, 10, ".m4a", "audio-desktop");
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

  auto outcome = prune(tmp / "nope", RetentionPolicy{24h, 1}, {}, kNow);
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

// ---- selection ----

TEST(RetentionSelect, AgeAndCutoffBoundaries) {
  const auto week = std::chrono::seconds(7 * 86400);
  const Instant cutoff = before_now(30 * 24h);
  struct Case {
    const char* name;
    Instant modified;
    bool chosen;
  } cases[] = {
      {"exactly the maximum age is kept", before_now(week), false},
      {"one nanosecond older is chosen", before_now(week + 1ns), true},
      {"younger is kept", before_now(week - 1ns), false},
      {"written in the future is never chosen by age", kNow.plus(1000h), false},
  };
  for (const auto& c : cases) {
    RetentionEntry e{"/s/a/m/seg_000001.mp4", "a", 10, c.modified, false};
    EXPECT_EQ(select_victims({&e, 1}, age_only(week), {}, kNow).size(), c.chosen ? 1u : 0u) << c.name;
  }

  // At the cutoff a file is protected; a nanosecond before it, the age rule takes it.
  RetentionProtection p;
  p.cutoff = cutoff;
  RetentionEntry at{"/s/a/m/seg_000001.mp4", "a", 10, cutoff, false};
  RetentionEntry just_before{"/s/a/m/seg_000002.mp4", "a", 10, cutoff.minus(1ns), false};
  std::vector<RetentionEntry> both = {at, just_before};
  EXPECT_THAT(select_victims(both, age_only(week), p, kNow), testing::ElementsAre(just_before.path));

  // The active session is protected whatever its age; pinned files too.
  p = {};
  p.active_session = "a";
  RetentionEntry other{"/s/b/m/seg_000001.mp4", "b", 10, before_now(1000h), false};
  RetentionEntry pinned{"/s/c/m/seg_000001.mp4", "c", 10, before_now(1000h), true};
  std::vector<RetentionEntry> three = {just_before, other, pinned};
  EXPECT_THAT(select_victims(three, age_only(week), p, kNow), testing::ElementsAre(other.path));

  // Pending ranges protect their last-write times, both ends included.
  p = {};
  p.pending = {{before_now(100h), before_now(90h)}, {before_now(50h), before_now(40h)}};
  std::vector<RetentionEntry> around;
  for (auto d : {101h, 100h, 95h, 90h, 89h, 49h, 39h})
    around.push_back({fmt::format("/s/a/m/{}.mp4", d.count()), "a", 1, before_now(d), false});
  EXPECT_THAT(select_victims(around, age_only(std::chrono::seconds(1)), p, kNow),
              testing::ElementsAre("/s/a/m/101.mp4", "/s/a/m/89.mp4", "/s/a/m/39.mp4"));
}

TEST(RetentionSelect, SizeRuleEvictsOldestDownToTheHeadroom) {
  // Cap 10 GiB, 4 GiB protected (the active session), 8 GiB evictable in 1 GiB files: the two
  // oldest go, leaving 6 GiB of evictable footage.
  std::vector<RetentionEntry> entries;
  for (int i = 0; i < 4; ++i)
    entries.push_back(
        {fmt::format("/s/live/m/p{}.mp4", i), "live", kGiB, before_now(std::chrono::hours(i)), false});
  for (int i = 0; i < 8; ++i)  // listed newest first, so the result's order is the scan's
    entries.push_back(
        {fmt::format("/s/old/m/e{}.mp4", i), "old", kGiB, before_now(std::chrono::hours(20 - i)), false});
  RetentionProtection p;
  p.active_session = "live";
  EXPECT_THAT(select_victims(entries, cap_only(10 * kGiB), p, kNow),
              testing::ElementsAre("/s/old/m/e0.mp4", "/s/old/m/e1.mp4"));

  // Just under the headroom nothing goes; one byte over, the oldest goes.
  EXPECT_TRUE(select_victims(entries, cap_only(12 * kGiB), p, kNow).empty());
  EXPECT_THAT(select_victims(entries, cap_only(12 * kGiB - 1), p, kNow),
              testing::ElementsAre("/s/old/m/e0.mp4"));

  // Files the age rule chose count no more: here age takes e0 to e2, and the size rule only e3.
  RetentionPolicy both{std::chrono::seconds(18 * 3600 - 1), 8 * kGiB};
  EXPECT_THAT(
      select_victims(entries, both, p, kNow),
      testing::ElementsAre("/s/old/m/e0.mp4", "/s/old/m/e1.mp4", "/s/old/m/e2.mp4", "/s/old/m/e3.mp4"));
}

TEST(RetentionSelect, ProtectedAtTheCapStopsTheSizeRuleOnly) {
  std::vector<RetentionEntry> entries = {
      {"/s/live/m/p.mp4", "live", 10 * kGiB, kNow, false},
      {"/s/old/m/aged.mp4", "old", kGiB, before_now(1000h), false},
      {"/s/old/m/fresh.mp4", "old", kGiB, before_now(1h), false},
  };
  RetentionProtection p;
  p.active_session = "live";
  Capture cap;
  EXPECT_THAT(select_victims(entries, RetentionPolicy{std::chrono::seconds(86400), 10 * kGiB}, p, kNow),
              testing::ElementsAre("/s/old/m/aged.mp4"));
  EXPECT_THAT(
      cap.messages(Level::Warn, kTarget),
      testing::ElementsAre("retention: protected footage (10737418240 bytes) alone meets/exceeds the size "
                           "cap (10737418240 bytes); not evicting in-age footage (it can't bring usage under "
                           "the cap)"));
}

TEST(RetentionSelect, TiesGoInPathOrderComponentByComponent) {
  // "s/..." comes before "s-x/..." by components, though '-' sorts before '/' as bytes.
  std::vector<RetentionEntry> entries = {
      {"/r/s-x/m/seg_000001.mp4", "s-x", 10, before_now(1h), false},
      {"/r/s/m/seg_000001.mp4", "s", 10, before_now(1h), false},
      {"/r/s/m/seg_000000.mp4", "s", 10, kNow, false},
  };
  EXPECT_THAT(select_victims(entries, cap_only(20), {}, kNow), testing::ElementsAre("/r/s/m/seg_000001.mp4"));
  EXPECT_THAT(select_victims(entries, cap_only(10), {}, kNow),
              testing::ElementsAre("/r/s-x/m/seg_000001.mp4", "/r/s/m/seg_000001.mp4"));
}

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
    auto outcome = prune(t.root, RetentionPolicy{std::chrono::seconds(1), 0}, {}, kNow);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, PruneOutcome{});
    EXPECT_EQ(t.files(), before);
  }
}

TEST(RetentionPrune, LastVideoGoneTakesTheWholeSessionAndOtherFilesNeverCount) {
  Tree t;
  // Session 1: its only .mp4 is old; audio, metadata, an index and a capitalised .MP4 go with it.
  fs::path mp4 = t.seg(1, 1, before_now(1000h), 100);
  t.seg(1, 2, before_now(1000h), kGiB, ".MP4");
  t.seg(1, 1, before_now(1000h), kGiB, ".m4a", "audio-desktop");
  make_file(t.file(1, "monitor-1", "source.json"), 10, kNow);
  // Session 2 keeps a young .mp4 and so stays whole.
  t.seg(2, 1, before_now(1000h), 100);
  t.seg(2, 2, kNow, 100);
  t.seg(2, 1, before_now(1000h), kGiB, ".m4a", "audio-desktop");
  Capture cap;
  // The big .MP4 and .m4a files would exceed this cap if they counted.
  auto outcome = prune(t.root, RetentionPolicy{std::chrono::seconds(86400), 1000}, {}, kNow);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, (PruneOutcome{2, 200}));
  EXPECT_FALSE(fs::exists(t.root / session_id(1)));
  EXPECT_FALSE(fs::exists(mp4));
  EXPECT_EQ(t.files(), (std::set<std::string>{session_id(2) + "/audio-desktop/seg_000001.m4a",
                                              session_id(2) + "/monitor-1/seg_000002.mp4"}));
}

TEST(RetentionPrune, LiveAndAudioOnlySessionsAreNotSweptAsEmpty) {
  Tree t;
  // The live session has written no segment yet; an audio-only session never writes video; an
  // abandoned session holds only its metadata.
  make_file(t.file(1, "monitor-1", "source.json"), 10, kNow);
  make_file(t.file(1, "monitor-1", "index.jsonl"), 0, kNow);
  t.seg(2, 1, before_now(1000h), 100, ".m4a", "audio-mic");
  make_file(t.file(2, "audio-mic", "index.jsonl"), 0, kNow);
  make_file(t.file(3, "monitor-1", "source.json"), 10, kNow);
  fs::create_directories(t.root / session_id(4) / "monitor-1");
  // The active session's old footage is protected too.
  make_file(t.file(5, "monitor-1", "seg_000001.mp4"), 10, before_now(1000h));
  // A recording started after the loop read the recorder: not in the protection, no segment yet.
  make_file(t.file(6, "monitor-1", "source.json"), 10, kNow);
  for (int s : {1, 2, 3, 4})
    age_folders(t.root / session_id(s), before_now(1000h));

  RetentionProtection p;
  p.live_session = session_id(1);
  p.active_session = session_id(5);
  auto outcome = prune(t.root, age_only(std::chrono::seconds(86400)), p, kNow);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, PruneOutcome{});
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
  make_file(t.root / session_id(2) / "a" / "b" / "x.m4a", 1, kNow);
  fs::create_symlink(outside.path(), t.root / session_id(2) / "a" / "to-outside");
  make_file(outside / "sub" / "seg.mp4", 1, kNow);
  EXPECT_TRUE(holds_footage_or_pin(t.root / session_id(1)));
  EXPECT_FALSE(holds_footage_or_pin(t.root / session_id(2)));  // the link is not followed
  make_file(t.root / session_id(2) / "a" / "b" / ".pinned", 0, kNow);
  EXPECT_TRUE(holds_footage_or_pin(t.root / session_id(2)));
  EXPECT_FALSE(holds_footage_or_pin(t.root / "missing"));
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

// ---- the index rewrite beside the recorder ----

TEST(RetentionIndex, NoLineTheRecorderAppendsDuringRewritesIsLost) {
  Tree t;
  fs::path keep = t.seg(1, 0, kNow);  // every appended line names a file that stays
  fs::path index = t.file(1, "monitor-1", "index.jsonl");
  std::vector<fs::path> victims;
  for (int i = 0; i < 100; ++i)  // deleted one per call, so every call rewrites the index
    victims.push_back(t.seg(1, static_cast<std::uint64_t>(1000 + i), before_now(1000h)));
  auto writer = qz_recorder::pipeline::open_index_writer(index);
  ASSERT_TRUE(writer) << writer.error().chain();

  // The appender keeps pace with the rewrites (ten lines per rewrite started) so that the two
  // really run side by side from the first rewrite to the last.
  std::atomic<int> rewrites_started{0};
  std::thread appender([&] {
    for (std::uint64_t seq = 1; seq <= 1000; ++seq) {
      while (rewrites_started.load() < static_cast<int>(seq / 10))
        std::this_thread::yield();
      auto s = qz_recorder::pipeline::append_index_line(*writer, Segment{seq, keep, kNow, kNow.plus(4s)});
      if (!s) {
        ADD_FAILURE() << s.error().chain();
        return;
      }
    }
  });
  std::uint64_t pruned = 0;
  for (int i = 0; i < 100; ++i) {
    rewrites_started.store(i + 1);
    std::vector<fs::path> one = {victims[static_cast<std::size_t>(i)]};
    auto outcome = delete_victims(one, t.root, {});
    if (outcome) pruned += outcome->segments_pruned;
  }
  rewrites_started.store(1000);
  appender.join();

  EXPECT_EQ(pruned, 100u);
  auto segments = index::read_index(index);
  ASSERT_TRUE(segments) << segments.error().chain();
  std::vector<std::uint64_t> seqs;
  for (const auto& s : *segments)
    seqs.push_back(s.seq);
  std::vector<std::uint64_t> want(1000);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(seqs, want);
}
