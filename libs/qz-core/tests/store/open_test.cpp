#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "store/test_util.hpp"
#include "velto_base/uuid.hpp"
#include "velto_log/log.hpp"

using namespace store_test;
using velto_testing::read_file;
using velto_testing::TempDir;
using velto_testing::write_file;

TEST(StoreOpen, FreshJournalHasTheWholeSchemaAndASecondOpenChangesNothing) {
  TempDir dir;
  auto path = dir / "app.db";
  {
    auto s = store::open_with_recovery(path, pinned_options());
    ASSERT_TRUE(s) << s.error().chain();
  }
  expect_current_schema(path);
  {
    RawDb db(path);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM settings"), "0");
  }
  std::string before = read_file(path);
  {
    auto s = store::open_with_recovery(path, pinned_options(at(kNow.secs + 3600)));
    ASSERT_TRUE(s) << s.error().chain();
  }
  EXPECT_TRUE(read_file(path) == before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(StoreOpen, ANewJournalAndItsSideFilesAreTheUsersAlone) {
  TempDir dir;
  auto path = dir / "app.db";
  const mode_t umask_before = ::umask(022);
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  {
    auto s = store::open_with_recovery(path, pinned_options());
    ASSERT_TRUE(s) << s.error().chain();
    EXPECT_EQ(mode_of(path), 0600u);
    RawDb db(path);
    db.exec("BEGIN; INSERT INTO settings (key, value) VALUES ('k', 'v')");  // a rollback journal now
    EXPECT_EQ(mode_of(dir / "app.db-journal"), 0600u);
    db.exec("ROLLBACK");
  }
  // The fresh journal that replaces a corrupt one too.
  write_file(dir / "broken.db", std::string(4096, 'x'));
  auto fresh = store::open_with_recovery(dir / "broken.db", pinned_options());
  ::umask(umask_before);
  ASSERT_TRUE(fresh) << fresh.error().chain();
  EXPECT_EQ(mode_of(dir / "broken.db"), 0600u);
}

TEST(StoreOpen, EmptyFileOpensAsANewJournal) {
  TempDir dir;
  auto path = dir / "app.db";
  write_file(path, "");
  velto_log::testing::Capture cap;
  auto s = store::open_with_recovery(path, pinned_options());
  ASSERT_TRUE(s) << s.error().chain();
  expect_current_schema(path);
  EXPECT_TRUE(cap.messages(velto_log::Level::Error).empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(StoreOpen, CorruptBackupName) {
  struct Case {
    const char* path;
    const char* expect;
  } cases[] = {
      {"/data/Velto/app.db", "/data/Velto/app.db.corrupt-20250305-140709"},
      {"/data/Velto/journal", "/data/Velto/journal.db.corrupt-20250305-140709"},
      {"/data/Velto/journal.sqlite", "/data/Velto/journal.db.corrupt-20250305-140709"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(store::corrupt_backup_path(c.path, kNow), c.expect);
}

namespace {

// 8 KiB of random bytes that SQLite cannot take for a database, written to `path`.
std::string write_garbage(const std::filesystem::path& path) {
  std::string garbage(8192, '\0');
  velto_base::random_bytes(garbage.data(), garbage.size());
  garbage.replace(0, 16, "not a database!!");
  write_file(path, garbage);
  return garbage;
}

}  // namespace

TEST(StoreRecovery, RandomBytesAreMovedAsideAndAFreshJournalOpens) {
  TempDir dir;
  auto path = dir / "app.db";
  const std::string garbage = write_garbage(path);

  velto_log::testing::Capture cap;
  auto s = store::open_with_recovery(path, pinned_options());
  ASSERT_TRUE(s) << s.error().chain();

  auto backup = dir / "app.db.corrupt-20250305-140709";
  ASSERT_TRUE(std::filesystem::exists(backup));
  EXPECT_TRUE(read_file(backup) == garbage);
  expect_current_schema(path);
  EXPECT_EQ(cap.messages(velto_log::Level::Error, "qz_core::store"),
            std::vector<std::string>{"store: " + path.string() + " is corrupt (file is not a database); " +
                                     "moving it to " + backup.string() +
                                     " and starting fresh so the app can launch"});
  // The fresh journal is usable at once.
  qz_core::Fill f{"f1", "MNQ", "acc", qz_core::Side::Buy, 1, 100.0, kNow};
  ASSERT_TRUE(store::insert_fill(*s, f));
  EXPECT_EQ(*store::list_fills(*s), std::vector<qz_core::Fill>{f});
}

// SQLite's side files beside a corrupt journal go with it under the backup's name, byte for byte,
// although the first open (and the probe) would delete them.
TEST(StoreRecovery, SideFilesOfACorruptJournalGoWithItsBackup) {
  const std::vector<std::vector<std::string>> cases = {{"-journal"}, {"-wal", "-shm"}, {"-journal", "-wal"}};
  for (const auto& suffixes : cases) {
    SCOPED_TRACE(suffixes.front());
    TempDir dir;
    auto path = dir / "app.db";
    const std::string garbage = write_garbage(path);
    std::map<std::string, std::string> sides;
    for (const auto& suffix : suffixes) {
      std::string bytes(4096, '\0');
      velto_base::random_bytes(bytes.data(), bytes.size());
      write_file(dir / ("app.db" + suffix), bytes);
      sides[suffix] = bytes;
    }
    auto s = store::open_with_recovery(path, pinned_options());
    ASSERT_TRUE(s) << s.error().chain();
    const std::string backup = "app.db.corrupt-20250305-140709";
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      names.insert(entry.path().filename().string());
    std::set<std::string> expected{"app.db", backup};
    for (const auto& [suffix, bytes] : sides) {
      expected.insert(backup + suffix);
      EXPECT_TRUE(read_file(dir / (backup + suffix)) == bytes) << suffix;
    }
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(read_file(dir / backup) == garbage);
    expect_current_schema(path);
  }
}

// A healthy journal left with a hot rollback journal (a crash during a write) is rolled back as
// SQLite does, and nothing of the copies taken for a recovery stays behind.
TEST(StoreRecovery, AHotJournalOfAHealthyJournalIsStillRolledBack) {
  TempDir dir;
  TempDir crashed;
  {
    auto s = store::open_with_recovery(dir / "app.db", pinned_options());
    ASSERT_TRUE(s) << s.error().chain();
    RawDb db(dir / "app.db");
    db.exec("INSERT INTO settings (key, value) VALUES ('kept', '1')");
    db.exec("BEGIN; INSERT INTO settings (key, value) VALUES ('lost', '1');");
    db.exec("PRAGMA cache_size = 1");  // the change reaches the file before the commit
    db.exec(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 500) "
        "INSERT INTO settings (key, value) SELECT 'pad' || x, zeroblob(2000) FROM c");
    for (const char* name : {"app.db", "app.db-journal"})
      std::filesystem::copy_file(dir / name, crashed / name);
    db.exec("ROLLBACK");
  }
  auto s = store::open_with_recovery(crashed / "app.db", pinned_options());
  ASSERT_TRUE(s) << s.error().chain();
  RawDb db(crashed / "app.db");
  EXPECT_EQ(db.scalar("SELECT group_concat(key) FROM settings"), "kept");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(crashed.path()), {}), 1);
}

TEST(StoreRecovery, ABackupOfTheSameNameIsReplaced) {
  TempDir dir;
  auto path = dir / "app.db";
  write_file(path, std::string(4096, 'x'));
  write_file(dir / "app.db.corrupt-20250305-140709", "older backup");
  auto s = store::open_with_recovery(path, pinned_options());
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_EQ(read_file(dir / "app.db.corrupt-20250305-140709"), std::string(4096, 'x'));
}

TEST(StoreRecovery, DamageFoundByTheIntegrityCheckIsMovedAside) {
  TempDir dir;
  auto path = dir / "app.db";
  // A journal that lacks only watched_at, with the root page of trades overwritten: the
  // back-fill fails (and rolls back), and the integrity check reports the damage.
  {
    auto fresh = store::open(path, pinned_options());
    ASSERT_TRUE(fresh);
    RawDb db(path);
    db.exec(
        "ALTER TABLE trades DROP COLUMN watched_at;"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) "
        "INSERT INTO trades (id, instrument, account, direction, entry_ts, exit_ts, size_peak, pnl_points, "
        "pnl_estimated) SELECT 't' || x, 'MNQ', 'acc', 'long', '2025-01-01T00:00:00+00:00', "
        "'2025-01-01T00:01:00+00:00', 1, 1.0, 0 FROM c;");
    ASSERT_EQ(db.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'trades'"), "2");
  }
  std::string bytes = read_file(path);
  bytes.replace(4096, 64, std::string(64, '\xff'));
  write_file(path, bytes);

  auto s = store::open_with_recovery(path, pinned_options());
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_TRUE(read_file(dir / "app.db.corrupt-20250305-140709") == bytes);
  expect_current_schema(path);
}

// A healthy journal that cannot be opened now is never discarded.
TEST(StoreRecovery, HealthyJournalHeldByAnotherConnectionIsRefusedUntouched) {
  TempDir dir;
  auto path = dir / "app.db";
  ASSERT_TRUE(store::open(path, pinned_options()));
  std::string before = read_file(path);

  RawDb other(path);
  other.exec("BEGIN EXCLUSIVE");
  auto s = store::open_with_recovery(path, pinned_options());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "store: " + path.string() + " failed to open but does not look corrupt; refusing to discard it");
  EXPECT_EQ(s.error().chain(), s.error().message() + ": database is locked");
  other.exec("ROLLBACK");

  EXPECT_TRUE(read_file(path) == before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(StoreRecovery, OlderJournalThatCannotBeUpgradedNowIsRefusedUntouched) {
  TempDir dir;
  auto path = dir / "app.db";
  load_fixture(path, "oldest.sql");
  std::string before = read_file(path);

  // Another connection's write lock: reading works (the check says "ok"), the upgrade cannot write.
  RawDb other(path);
  other.exec("BEGIN IMMEDIATE");
  auto s = store::open_with_recovery(path, pinned_options());
  ASSERT_FALSE(s);
  // The oldest form lacks whole tables: the creation batch is the first step that must write.
  EXPECT_EQ(s.error().chain(), "store: " + path.string() +
                                   " failed to open but does not look corrupt; refusing to discard it: "
                                   "database is locked");
  other.exec("ROLLBACK");
  EXPECT_TRUE(read_file(path) == before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(StoreUpgrade, AnUpgradeStepThatCannotWriteFailsWithItsContext) {
  TempDir dir;
  auto path = dir / "app.db";
  ASSERT_TRUE(store::open(path, pinned_options()));
  RawDb other(path);
  other.exec("ALTER TABLE trades DROP COLUMN mae_at");
  other.exec("BEGIN IMMEDIATE");
  auto s = store::open(path, pinned_options());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().chain(), "add trades.mae_at column: database is locked");
  EXPECT_EQ(store::primary_code(s.error()), SQLITE_BUSY);
  other.exec("ROLLBACK");
}

TEST(StoreRecovery, ReadOnlyJournalIsRefusedUntouched) {
  TempDir dir;
  auto path = dir / "app.db";
  load_fixture(path, "oldest.sql");
  std::string before = read_file(path);

  // The journal's file names are URIs, so "mode=ro" opens the file read-only whoever runs the
  // test (file permissions do not stop root).
  std::filesystem::path uri = "file:" + path.string() + "?mode=ro";
  auto s = store::open_with_recovery(uri, pinned_options());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().chain(),
              ::testing::EndsWith("refusing to discard it: attempt to write a readonly database"));
  EXPECT_TRUE(read_file(path) == before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A current journal opened read-only still opens: every upgrade step is a no-op.
  ASSERT_TRUE(store::open(dir / "current.db", pinned_options()));
  auto current =
      store::open_with_recovery("file:" + (dir / "current.db").string() + "?mode=ro", pinned_options());
  EXPECT_TRUE(current) << current.error().chain();
}

TEST(StoreRecovery, UnopenablePathIsRefused) {
  TempDir dir;
  struct Case {
    std::filesystem::path path;
    std::string chain_end;
  } cases[] = {
      {dir / "missing" / "app.db", "open sqlite: unable to open database file"},
      {dir / "bad\xff.db",
       "open sqlite: path is not valid Unicode: " + (dir / "bad\xEF\xBF\xBD.db").string()},
      {std::filesystem::path(std::string("a\0b.db", 6)), "open sqlite: path contains a NUL character"},
  };
  for (const auto& c : cases) {
    auto s = store::open_with_recovery(c.path, pinned_options());
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(),
                ::testing::EndsWith("failed to open but does not look corrupt; refusing to "
                                    "discard it"));
    EXPECT_THAT(s.error().chain(), ::testing::EndsWith(c.chain_end));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}
