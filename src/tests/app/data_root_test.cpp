#include "app/data_root.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "log_capture.hpp"
#include "qz_core/store/store.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using app_test::LogCapture;
using velto_testing::TempDir;

constexpr const char* kRebased = "migrated the data root to the renamed folder and rebased clip paths";
constexpr const char* kNoDatabase = "migrated the data root to the renamed folder (no database to rebase)";
constexpr const char* kHoldsLibrary =
    "the renamed data root already holds a library; leaving the legacy folder untouched rather than merging "
    "two "
    "databases";
constexpr const char* kRebaseFailed =
    "could not rebase clip paths after moving the data root; rolling back so the library keeps resolving on "
    "the "
    "legacy path";

class DataRoot : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::instance().clear(); }
  fs::path legacy() const { return base_ / "Brindlex"; }
  fs::path root() const { return base_ / "Velto"; }
  void put(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    velto_testing::write_file(p, text);
  }
  TempDir base_;
};

std::string clip_path_in(const fs::path& db) {
  sqlite3* conn = nullptr;
  sqlite3_open(db.c_str(), &conn);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(conn, "SELECT path FROM clips", -1, &st, nullptr);
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return out;
}

TEST_F(DataRoot, NoLegacyFolderGivesTheNewRootCreatedAndSilent) {
  EXPECT_EQ(app::resolve_data_root(base_.path()), root());
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_TRUE(LogCapture::instance().messages().empty());
}

TEST_F(DataRoot, ALibraryInTheNewRootWinsAndNothingMoves) {
  put(root() / "app.db");
  put(legacy() / "app.db", "newer");
  put(legacy() / "clips" / "a.mp4");
  EXPECT_EQ(app::resolve_data_root(base_.path()), root());
  EXPECT_TRUE(fs::exists(legacy() / "app.db"));
  EXPECT_TRUE(fs::exists(legacy() / "clips" / "a.mp4"));
  EXPECT_EQ(LogCapture::instance().field(kHoldsLibrary, "old"), legacy().string());
}

TEST_F(DataRoot, MovesOnlyTheListedEntriesAndSkipsWhatTheNewRootHas) {
  put(legacy() / "sidecars" / "ninja" / "x.zip");
  put(legacy() / "notes.txt");
  fs::create_directories(root() / "app.db");  // a folder named app.db is not a library
  put(legacy() / "app.db");
  EXPECT_EQ(app::resolve_data_root(base_.path()), root());
  EXPECT_TRUE(fs::exists(root() / "sidecars" / "ninja" / "x.zip"));
  EXPECT_TRUE(fs::exists(legacy() / "notes.txt"));
  EXPECT_FALSE(fs::exists(root() / "notes.txt"));
  EXPECT_TRUE(fs::exists(legacy() / "app.db"));  // its destination exists
  EXPECT_TRUE(fs::is_directory(legacy()));       // never deleted
  EXPECT_EQ(LogCapture::instance().field(kNoDatabase, "moved"), "1");
}

TEST_F(DataRoot, MovedJournalHasItsClipPathsRebased) {
  fs::create_directories(legacy());
  ASSERT_TRUE(qz_core::store::open(legacy() / "app.db"));
  {
    sqlite3* conn = nullptr;
    sqlite3_open((legacy() / "app.db").c_str(), &conn);
    const std::string sql =
        "INSERT INTO clips (trade_id, source_id, path, start_ts, end_ts, label, kind) VALUES ('t', 's', '" +
        (legacy() / "clips" / "t" / "monitor-1.mp4").string() + "', 'a', 'b', 'l', 'trade')";
    ASSERT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(conn);
  }
  put(legacy() / "clips" / "t" / "monitor-1.mp4");
  EXPECT_EQ(app::resolve_data_root(base_.path()), root());
  EXPECT_TRUE(fs::exists(root() / "clips" / "t" / "monitor-1.mp4"));
  EXPECT_EQ(clip_path_in(root() / "app.db"), (root() / "clips" / "t" / "monitor-1.mp4").string());
  EXPECT_EQ(LogCapture::instance().field(kRebased, "rows"), "1");

  // Every later call finds the library in place and leaves the legacy folder alone.
  LogCapture::instance().clear();
  EXPECT_EQ(app::resolve_data_root(base_.path()), root());
  EXPECT_NE(LogCapture::instance().field(kHoldsLibrary, "new"), "<none>");
}

TEST_F(DataRoot, AFailedRebaseMovesEverythingBackAndKeepsTheLegacyRoot) {
  put(legacy() / "app.db", "this is not a database file, only text that sqlite refuses to read");
  put(legacy() / "sessions" / "s1" / "index.jsonl");
  put(legacy() / "clips" / "c.mp4");
  EXPECT_EQ(app::resolve_data_root(base_.path()), legacy());
  for (const char* p : {"app.db", "sessions/s1/index.jsonl", "clips/c.mp4"}) {
    EXPECT_TRUE(fs::exists(legacy() / p)) << p;
    EXPECT_FALSE(fs::exists(root() / p)) << p;
  }
  EXPECT_NE(LogCapture::instance().field(kRebaseFailed, "error"), "<none>");
}

TEST_F(DataRoot, RollBackWalksTheListBackwardsAndLogsWhatCannotReturn) {
  put(root() / "b");
  put(root() / "a");
  fs::create_directories(legacy());
  app::roll_back_migration({{legacy() / "a", root() / "a"},
                            {legacy() / "gone" / "x", root() / "missing"},
                            {legacy() / "b", root() / "b"}});
  EXPECT_TRUE(fs::exists(legacy() / "a"));
  EXPECT_TRUE(fs::exists(legacy() / "b"));
  EXPECT_EQ(LogCapture::instance().field("could not roll back a migrated entry; the data root is now SPLIT "
                                         "between the legacy and renamed folders and needs manual repair",
                                         "from"),
            (root() / "missing").string());
}

}  // namespace
