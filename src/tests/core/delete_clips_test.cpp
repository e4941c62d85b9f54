#include "core/delete_clips.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "qz_core/store/store.hpp"
#include "qz_core/trade.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

namespace core = app::core;
namespace fs = std::filesystem;
namespace store = qz_core::store;

const auto kEntry = velto_time::Instant::from_unix_millis(1'741'183'629'000);

// A journal and a clips folder; trades whose clip rows point wherever the test says.
struct ClipJournal {
  velto_testing::TempDir dir;
  core::CoreHandle handle;

  ClipJournal() {
    auto opened = store::open(dir / "app.db");
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    handle.store = std::make_shared<store::Store>(std::move(*opened));
    handle.clips_dir = dir / "clips";
    fs::create_directories(handle.clips_dir);
  }

  void trade(const std::string& id, const std::vector<fs::path>& clips, bool write_files = true) {
    qz_core::Trade t;
    t.id = id;
    t.instrument = "MNQ 03-25";
    t.account = "acc-1";
    t.direction = qz_core::Direction::Long;
    t.entry_ts = kEntry;
    t.exit_ts = kEntry.plus(std::chrono::seconds(90));
    t.size_peak = 1;
    ASSERT_TRUE(store::upsert_trade(*handle.store, t));
    int n = 0;
    for (const auto& path : clips) {
      qz_core::ClipRow c;
      c.trade_id = id;
      c.source_id = "monitor-" + std::to_string(++n);
      c.path = path;
      c.start_ts = kEntry;
      c.end_ts = kEntry.plus(std::chrono::seconds(120));
      c.label = "MNQ long";
      c.source_label = "Main monitor";
      c.kind = qz_core::TradeKind::Trade;
      c.footage_start_ts = kEntry;
      ASSERT_TRUE(store::insert_clip(*handle.store, c));
      if (write_files) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "clip";
      }
    }
  }
  bool trade_stored(const std::string& id) {
    auto paths = store::clip_paths(*handle.store, id);
    return paths && !paths->empty();
  }
};

TEST(DeleteClip, RefusesIdsThatNameOtherFolders) {
  ClipJournal j;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"..", "delete_clip: trade_id must not contain '..' components: .."},
      {"a/b", "delete_clip: trade_id must not contain path separators: a/b"},
      {"a\\b", "delete_clip: trade_id must not contain path separators: a\\b"},
      {"../x", "delete_clip: trade_id must not contain path separators: ../x"},
      {"C:\\x", "delete_clip: trade_id must not be an absolute path: C:\\x"},
      {"/etc", "delete_clip: trade_id must not be an absolute path: /etc"},
      {"\\\\host\\share", "delete_clip: trade_id must not be an absolute path: \\\\host\\share"},
  };
  for (const auto& [id, text] : cases) {
    auto done = core::delete_clip(j.handle, id);
    ASSERT_FALSE(done) << id;
    EXPECT_EQ(done.error().message(), text);
  }
}

TEST(DeleteClip, RemovesFilesAndEmptiedFoldersButNeverTheRootOrOutside) {
  ClipJournal j;
  const auto clips = j.handle.clips_dir;
  const auto outside = j.dir / "elsewhere" / "keep.mp4";
  fs::create_directories(outside.parent_path());
  std::ofstream(outside) << "keep";
  j.trade("t1", {clips / "t1" / "monitor-1.mp4", clips / "t1" / "window-5.mp4", outside,
                 clips / "t1" / ".." / ".." / "elsewhere" / "keep.mp4", clips / "t1" / "gone.mp4"});
  fs::remove(clips / "t1" / "gone.mp4");  // deleted by hand
  ASSERT_TRUE(core::delete_clip(j.handle, "t1"));
  EXPECT_FALSE(j.trade_stored("t1"));
  EXPECT_FALSE(fs::exists(clips / "t1"));
  EXPECT_TRUE(fs::exists(clips));  // emptied, still there
  EXPECT_TRUE(fs::exists(outside));

  // A folder that still holds another file stays; a trade without clips just leaves the journal.
  j.trade("t2", {clips / "day" / "t2" / "monitor-1.mp4"});
  std::ofstream(clips / "day" / "other.mp4") << "x";
  j.trade("t3", {});
  ASSERT_TRUE(core::delete_clip(j.handle, "t2"));
  EXPECT_FALSE(fs::exists(clips / "day" / "t2"));
  EXPECT_TRUE(fs::exists(clips / "day" / "other.mp4"));
  EXPECT_TRUE(core::delete_clip(j.handle, "t3"));
}

TEST(DeleteClips, CountsDeletedAndFailed) {
  ClipJournal j;
  j.trade("a", {j.handle.clips_dir / "a" / "m.mp4"});
  j.trade("b", {j.handle.clips_dir / "b" / "m.mp4"});
  const std::vector<std::string> ids = {"a", "x/y", "b"};
  EXPECT_EQ(core::delete_clips(j.handle, ids), (core::DeleteClipsResult{2, 1}));
  EXPECT_FALSE(j.trade_stored("a"));
  EXPECT_FALSE(j.trade_stored("b"));
}

}  // namespace
