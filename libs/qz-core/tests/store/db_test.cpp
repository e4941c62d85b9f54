#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "store/test_util.hpp"

using namespace store_test;
using store::Connection;
using store::Statement;

namespace {

// Statements the connection still has open: none may outlive an operation.
// Statements prepared and not finalized, beside those the connection keeps on purpose.
int open_statements(Connection& conn) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.raw(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn.raw(), s)) {
    ++n;
  }
  return n - static_cast<int>(conn.kept_count());
}

}  // namespace

TEST(StoreExecute, RulesOfOneStatement) {
  Journal j;
  j.store.with_lock([](Connection& conn) {
    ASSERT_TRUE(store::execute(conn, "CREATE TABLE t (a TEXT, b INTEGER)"));

    // A parameter count that differs fails without running.
    auto short_of_one = store::execute(conn, "INSERT INTO t VALUES (?1, ?2)", {"x"});
    ASSERT_FALSE(short_of_one);
    auto too_many = store::execute(conn, "INSERT INTO t VALUES (?1, ?2)", {"x", 1, 2});
    ASSERT_FALSE(too_many);
    EXPECT_EQ(*store::query_optional(conn, "SELECT COUNT(*) FROM t", {},
                                     [](const Statement& r) { return r.integer(0); }),
              0);

    // A statement that yields a row fails; one that yields none succeeds with 0 rows changed.
    EXPECT_FALSE(store::execute(conn, "SELECT 1"));
    auto none = store::execute(conn, "SELECT a FROM t WHERE 0");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);

    ASSERT_EQ(*store::execute(conn, "INSERT INTO t VALUES (?1, ?2)", {"x", std::int64_t{7}}), 1u);
    ASSERT_EQ(*store::execute(conn, "INSERT INTO t VALUES (?1, ?2)", {std::optional<std::string>(), true}),
              1u);
    EXPECT_EQ(*store::execute(conn, "UPDATE t SET b = b + 1"), 2u);

    // SQLite's own error text, with its extended code.
    auto bad = store::execute(conn, "INSERT INTO nowhere VALUES (1)");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "no such table: nowhere");
    EXPECT_EQ(store::primary_code(bad.error()), SQLITE_ERROR);

    // prepare takes exactly one statement.
    EXPECT_FALSE(conn.prepare("SELECT 1; SELECT 2"));
    EXPECT_TRUE(conn.prepare("SELECT 1;  "));
    EXPECT_EQ(open_statements(conn), 0);
  });
}

TEST(StoreExecute, BatchStopsAtTheFirstFailure) {
  Journal j;
  j.store.with_lock([](Connection& conn) {
    auto r = store::execute_batch(conn,
                                  "CREATE TABLE b (x); INSERT INTO b VALUES (1); -- comment\n"
                                  "INSERT INTO missing VALUES (2); INSERT INTO b VALUES (3);");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no such table: missing");
    // Statements already run stay done; none after the failure ran.
    auto rows =
        store::query_rows(conn, "SELECT x FROM b", {}, [](const Statement& s) { return s.integer(0); });
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, std::vector<std::int64_t>{1});
    EXPECT_TRUE(conn.autocommit());
    EXPECT_EQ(open_statements(conn), 0);
  });
}

// Typed reads refuse to coerce: each case is one stored value and the reads that must fail.
TEST(StoreColumns, TypedReadsNeverCoerce) {
  Journal j;
  j.store.with_lock([](Connection& conn) {
    ASSERT_TRUE(store::execute_batch(conn,
                                     "CREATE TABLE v (x);"
                                     "INSERT INTO v VALUES ('abc'), (NULL), (42), (2.5), (x'00ff'), "
                                     "(CAST(x'c328' AS TEXT)), (-1), (4294967296), (4294967295), "
                                     "('2025-03-05 16:07:09.5+02:00'), ('2025-03-05'), (0)"));
    auto stmt = store::query(conn, "SELECT x FROM v ORDER BY rowid");
    ASSERT_TRUE(stmt);

    auto next = [&] {
      auto more = stmt->step();
      ASSERT_TRUE(more && *more);
    };
    next();  // 'abc'
    EXPECT_EQ(*stmt->text(0), "abc");
    EXPECT_FALSE(stmt->integer(0));
    EXPECT_FALSE(stmt->real(0));
    EXPECT_FALSE(stmt->flag(0));
    EXPECT_EQ(stmt->integer(0).error().message(), "column 0 (x): expected INTEGER, found TEXT");
    EXPECT_FALSE(stmt->instant(0));
    next();  // NULL
    EXPECT_FALSE(stmt->text(0));
    EXPECT_FALSE(stmt->integer(0));
    EXPECT_FALSE(stmt->real(0));
    EXPECT_EQ(*stmt->optional_text(0), std::nullopt);
    EXPECT_EQ(*stmt->optional_integer(0), std::nullopt);
    EXPECT_EQ(*stmt->optional_real(0), std::nullopt);
    EXPECT_EQ(*stmt->optional_instant(0), std::nullopt);
    next();  // 42
    EXPECT_FALSE(stmt->text(0));
    EXPECT_EQ(*stmt->integer(0), 42);
    EXPECT_EQ(*stmt->real(0), 42.0);  // a float column accepts INTEGER
    EXPECT_TRUE(*stmt->flag(0));
    next();  // 2.5
    EXPECT_FALSE(stmt->integer(0));
    EXPECT_EQ(*stmt->real(0), 2.5);
    EXPECT_FALSE(stmt->text(0));
    next();  // BLOB
    EXPECT_FALSE(stmt->text(0));
    EXPECT_FALSE(stmt->optional_text(0));
    EXPECT_FALSE(stmt->raw_text(0));
    next();  // TEXT that is not valid UTF-8
    EXPECT_FALSE(stmt->text(0));
    EXPECT_FALSE(stmt->optional_text(0));
    EXPECT_EQ(stmt->text(0).error().message(), "column 0 (x): text is not valid UTF-8");
    EXPECT_EQ(*stmt->raw_text(0), "\xc3\x28");
    next();  // -1
    EXPECT_FALSE(stmt->u32(0));
    next();  // 2^32
    EXPECT_FALSE(stmt->u32(0));
    next();  // 2^32 - 1
    EXPECT_EQ(*stmt->u32(0), 4294967295u);
    next();  // a date-time with an offset
    EXPECT_EQ(*stmt->instant(0), at(kNow.secs, 500'000'000));
    next();  // a date alone
    EXPECT_FALSE(stmt->instant(0));
    EXPECT_FALSE(stmt->optional_instant(0));
    next();  // 0
    EXPECT_FALSE(*stmt->flag(0));
  });
}

TEST(StoreColumns, OneBadRowFailsTheWholeList) {
  Journal j;
  j.store.with_lock([](Connection& conn) {
    ASSERT_TRUE(
        store::execute_batch(conn, "CREATE TABLE v (x); INSERT INTO v VALUES ('a'), ('b'), (3), ('d')"));
    auto rows = store::query_rows(conn, "SELECT x FROM v ORDER BY rowid", {},
                                  [](const Statement& s) { return s.text(0); });
    EXPECT_FALSE(rows);
    EXPECT_EQ(open_statements(conn), 0);
  });
}

TEST(StoreTransaction, RollsBackUnlessCommitted) {
  Journal j;
  j.store.with_lock([](Connection& conn) {
    ASSERT_TRUE(store::execute(conn, "CREATE TABLE t (x)"));
    auto count = [&] {
      return *store::query_optional(conn, "SELECT COUNT(*) FROM t", {},
                                    [](const Statement& r) { return r.integer(0); });
    };
    {
      auto txn = store::Transaction::begin(conn);
      ASSERT_TRUE(txn);
      ASSERT_TRUE(store::execute(conn, "INSERT INTO t VALUES (1)"));
      EXPECT_FALSE(conn.autocommit());
    }
    EXPECT_TRUE(conn.autocommit());
    EXPECT_EQ(count(), std::optional<std::int64_t>(0));
    {
      auto txn = store::Transaction::begin(conn);
      ASSERT_TRUE(store::execute(conn, "INSERT INTO t VALUES (1)"));
      ASSERT_TRUE(txn->commit());
    }
    EXPECT_EQ(count(), std::optional<std::int64_t>(1));
    {
      // The transaction was already ended by hand: the guard's end does nothing.
      auto txn = store::Transaction::begin(conn);
      ASSERT_TRUE(store::execute_batch(conn, "INSERT INTO t VALUES (2); COMMIT"));
      EXPECT_TRUE(conn.autocommit());
    }
    EXPECT_EQ(count(), std::optional<std::int64_t>(2));
  });
}

TEST(StoreTransaction, FailingCommitRollsBackAndReportsIt) {
  Journal j;
  j.store.with_lock([&](Connection& conn) { ASSERT_TRUE(store::execute(conn, "CREATE TABLE t (x)")); });
  // Another connection reading keeps a shared lock, so COMMIT cannot take the exclusive one.
  RawDb reader(j.path);
  sqlite3_stmt* hold = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader.raw(), "SELECT 1 FROM sqlite_master", -1, &hold, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(hold), SQLITE_ROW);
  j.store.with_lock([&](Connection& conn) {
    auto txn = store::Transaction::begin(conn);
    ASSERT_TRUE(store::execute(conn, "INSERT INTO t VALUES (1)"));
    auto committed = txn->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(store::primary_code(committed.error()), SQLITE_BUSY);
    EXPECT_TRUE(conn.autocommit());
  });
  sqlite3_finalize(hold);
  EXPECT_EQ(reader.scalar("SELECT COUNT(*) FROM t"), "0");
}

TEST(StoreLock, AnOperationThatEndsAbruptlyLeavesTheStoreUsable) {
  Journal j;
  EXPECT_THROW(j.store.with_lock([](Connection& conn) {
    auto txn = store::Transaction::begin(conn);
    (void)store::execute(conn, "INSERT INTO fills VALUES ('f', 'MNQ', 'a', 'buy', 1, 1.0, 'x')");
    auto stmt = conn.prepare("SELECT * FROM fills");
    (void)stmt->step();
    throw std::runtime_error("fault");
  }),
               std::runtime_error);
  // The lock is free, the statement finalized and the transaction rolled back.
  j.store.with_lock([](Connection& conn) {
    EXPECT_TRUE(conn.autocommit());
    EXPECT_EQ(open_statements(conn), 0);
  });
  auto fills = store::list_fills(j.store);
  ASSERT_TRUE(fills);
  EXPECT_TRUE(fills->empty());
}

TEST(StoreLock, OperationsFromManyThreadsAreSerialised) {
  Journal j;
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store::insert_fill(j.store, {id, "MNQ", "acc", qz_core::Side::Buy, 1, 1.0, kNow}));
        EXPECT_TRUE(store::list_fills(j.store));
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(store::list_fills(j.store)->size(), static_cast<std::size_t>(kThreads * kEach));
}

// Turns go in the order they were asked for: a caller that lets go and asks again at once (one
// with a queue of reads) comes after the one already waiting. With another process holding the
// journal every turn lasts the busy timeout, so one jumping the line keeps the others out.
TEST(StoreLock, ACallerAlreadyWaitingGoesBeforeOneThatAsksAgain) {
  Journal j;
  std::vector<std::string> order;  // touched under the lock only
  std::atomic<bool> asking{false};
  std::thread waiter;
  j.store.with_lock([&](Connection&) {
    order.push_back("holder");
    waiter = std::thread([&] {
      asking = true;
      j.store.with_lock([&](Connection&) { order.push_back("waiter"); });
    });
    while (!asking)
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // in line by now
  });
  j.store.with_lock([&](Connection&) { order.push_back("holder again"); });
  waiter.join();
  EXPECT_EQ(order, (std::vector<std::string>{"holder", "waiter", "holder again"}));
}
