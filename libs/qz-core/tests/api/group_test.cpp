// Fills stored as one group (one transaction, one commit): each keeps its own answer, a failing
// one stays out alone, and the engine and the journal end as they would one fill at a time.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "api/pipeline.hpp"
#include "api/support.hpp"

using namespace api_test;
namespace roundtrip = qz_core::roundtrip;
using qz_core::Fill;
using qz_core::Side;

namespace {

// The intake's state over a real journal and engine, without the server.
struct Intake {
  velto_testing::TempDir dir;
  std::shared_ptr<RecordingJobs> jobs = std::make_shared<RecordingJobs>();
  api::ApiState state;

  explicit Intake(store::OpenOptions options = {}) {
    state.store = std::make_shared<store::Store>(store::open(dir / "app.db", options).value());
    state.engine = std::make_shared<api::SharedEngine>();
    state.engine->engine = roundtrip::engine_new(roundtrip::default_roots());
    state.clip_jobs = jobs;
  }

  std::vector<unsigned> store(std::vector<Fill> fills) {
    std::vector<unsigned> statuses;
    for (const api::Answer& a : api::store_fills(state, fills))
      statuses.push_back(a.status);
    return statuses;
  }

  void exec(const std::string& sql) {
    ASSERT_TRUE(state.store->with_lock([&](store::Connection& conn) { return store::execute(conn, sql); }));
  }

  // The first column of every row, in the query's order.
  std::vector<std::string> texts(const std::string& sql) {
    return state.store
        ->with_lock([&](store::Connection& conn) {
          return store::query_rows(conn, sql, {}, [](const store::Statement& r) { return r.text(0); });
        })
        .value();
  }
  std::vector<std::string> fill_rows() {
    return texts(
        "SELECT fill_id || '|' || instrument || '|' || account || '|' || side || '|' || size || '|' || "
        "price || '|' || timestamp FROM fills ORDER BY rowid");
  }
  // Everything of a trade but its random id.
  std::vector<std::string> trade_rows() {
    return texts(
        "SELECT instrument || '|' || account || '|' || direction || '|' || entry_ts || '|' || exit_ts || "
        "'|' || size_peak || '|' || entry_avg_price || '|' || pnl_points || '|' || clip_status FROM "
        "trades ORDER BY rowid");
  }
  std::vector<qz_core::Trade> handed_on() {
    auto trades = jobs->taken();
    for (auto& t : trades)
      t.id.clear();
    return trades;
  }
  std::map<std::string, roundtrip::PositionState> positions() {
    std::lock_guard lock(state.engine->mutex);
    std::map<std::string, roundtrip::PositionState> out;
    for (const auto& [key, pos] : state.engine->engine.positions)
      out.emplace(key.instrument + "|" + key.account, pos);
    return out;
  }
  std::set<std::string> seen() {
    std::lock_guard lock(state.engine->mutex);
    return {state.engine->engine.seen_fill_ids.begin(), state.engine->engine.seen_fill_ids.end()};
  }
};

Fill fill(std::string id, std::string instrument, Side side, std::uint32_t size, double price,
          int minute = 0) {
  return Fill{std::move(id),
              std::move(instrument),
              "SIM101",
              side,
              size,
              price,
              velto_time::Instant{1'746'108'000 + minute * 60, 0}};
}

}  // namespace

TEST(ApiFillGroups, AFailingFillStaysOutAloneAndTheOthersAreStored) {
  struct Case {
    const char* name;
    const char* trigger;
    Side bad_side;  // Buy adds to the ES position, Sell closes it
  } cases[] = {
      {"its own row, adding",
       "BEFORE INSERT ON fills WHEN NEW.fill_id = 'bad' BEGIN SELECT RAISE(ABORT, 'disk trouble')",
       Side::Buy},
      {"its own row, closing",
       "BEFORE INSERT ON fills WHEN NEW.fill_id = 'bad' BEGIN SELECT RAISE(ABORT, 'disk trouble')",
       Side::Sell},
      {"the trade it closes",
       "BEFORE INSERT ON trades WHEN NEW.instrument = 'ES 03-25' BEGIN SELECT RAISE(ABORT, 'disk trouble')",
       Side::Sell},
      // SQLite ends the whole transaction: the fills before it must be written again.
      {"a failure that ends the transaction",
       "BEFORE INSERT ON fills WHEN NEW.fill_id = 'bad' BEGIN SELECT RAISE(ROLLBACK, 'disk trouble')",
       Side::Sell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Intake in;
    ASSERT_EQ(in.store({fill("es-open", "ES 03-25", Side::Buy, 1, 5000.0)}), std::vector<unsigned>{202});
    in.exec(std::string("CREATE TRIGGER fail ") + c.trigger + "; END");

    const Fill bad = fill("bad", "ES 03-25", c.bad_side, 1, 5004.0, 1);
    EXPECT_EQ(in.store({fill("a", "NQ 03-25", Side::Buy, 1, 100.0, 1), bad,
                        fill("c", "NQ 03-25", Side::Sell, 1, 104.0, 2),
                        fill("d", "GC 04-25", Side::Buy, 2, 2300.0, 2)}),
              (std::vector<unsigned>{202, 500, 202, 202}));

    auto rows = in.fill_rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].substr(0, 8), "es-open|");
    EXPECT_EQ(rows[1].substr(0, 2), "a|");
    EXPECT_EQ(rows[2].substr(0, 2), "c|");
    EXPECT_EQ(rows[3].substr(0, 2), "d|");
    ASSERT_EQ(in.trade_rows().size(), 1u);
    EXPECT_EQ(in.trade_rows()[0].substr(0, 9), "NQ 03-25|");
    ASSERT_EQ(in.handed_on().size(), 1u);
    EXPECT_EQ(in.handed_on()[0].instrument, "NQ 03-25");
    // The engine is as if the bad fill had not come.
    EXPECT_EQ(in.seen(), (std::set<std::string>{"es-open", "a", "c", "d"}));
    auto open = in.positions();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open.at("ES 03-25|SIM101").net, 1);
    EXPECT_EQ(open.at("GC 04-25|SIM101").net, 2);

    // The sender's retry is applied afresh.
    in.exec("DROP TRIGGER fail");
    EXPECT_EQ(in.store({bad}), std::vector<unsigned>{202});
    EXPECT_EQ(in.positions().count("ES 03-25|SIM101"), c.bad_side == Side::Buy ? 1u : 0u);
    EXPECT_EQ(in.trade_rows().size(), c.bad_side == Side::Buy ? 1u : 2u);
  }
}

// The group's one commit fails (another connection reads the journal throughout): every fill of
// it is refused, the engine is as before the group, and the senders' retries are applied afresh.
TEST(ApiFillGroups, AGroupWhoseCommitFailsIsRefusedWhole) {
  store::OpenOptions quick;
  quick.busy_timeout = std::chrono::milliseconds(50);
  Intake in(quick);
  ASSERT_EQ(in.store({fill("es-open", "ES 03-25", Side::Buy, 1, 5000.0)}), std::vector<unsigned>{202});
  const std::vector<Fill> group{fill("a", "NQ 03-25", Side::Buy, 1, 100.0, 1),
                                fill("es-close", "ES 03-25", Side::Sell, 1, 5004.0, 1),
                                fill("c", "GC 04-25", Side::Buy, 2, 2300.0, 2)};
  const auto open_before = in.positions();
  const auto seen_before = in.seen();

  store::Store reader = store::open(in.dir / "app.db").value();
  auto read = [&](const char* sql) {
    ASSERT_TRUE(reader.with_lock([&](store::Connection& conn) { return store::execute_batch(conn, sql); }));
  };
  read("BEGIN; SELECT COUNT(*) FROM fills");
  EXPECT_EQ(in.store(group), std::vector<unsigned>(group.size(), 500));
  EXPECT_EQ(in.positions(), open_before);
  EXPECT_EQ(in.seen(), seen_before);
  EXPECT_TRUE(in.handed_on().empty());
  read("COMMIT");
  EXPECT_EQ(in.fill_rows().size(), 1u);
  EXPECT_TRUE(in.trade_rows().empty());

  EXPECT_EQ(in.store(group), std::vector<unsigned>(group.size(), 202));
  EXPECT_EQ(in.fill_rows().size(), 4u);
  EXPECT_EQ(in.trade_rows().size(), 1u);
  EXPECT_EQ(in.handed_on().size(), 1u);
  EXPECT_EQ(in.positions().size(), 2u);
}

// A closed trade is stored pending, which the start-up sweep cuts: a clip job that cannot start
// takes neither its fill's answer nor the rest of the group with it.
TEST(ApiFillGroups, AClipJobThatCannotStartTakesNoAnswerWithIt) {
  struct RefusingJobs : RecordingJobs {
    void spawn(qz_core::Trade trade) override {
      if (trade.instrument == "ES 03-25") throw std::runtime_error("no thread left");
      RecordingJobs::spawn(std::move(trade));
    }
  };
  for (bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "alone" : "in a group");
    Intake in;
    auto refusing = std::make_shared<RefusingJobs>();
    in.state.clip_jobs = refusing;
    ASSERT_EQ(in.store({fill("es-open", "ES 03-25", Side::Buy, 1, 5000.0)}), std::vector<unsigned>{202});
    ASSERT_EQ(in.store({fill("nq-open", "NQ 03-25", Side::Buy, 1, 100.0)}), std::vector<unsigned>{202});

    std::vector<Fill> closing{fill("es-close", "ES 03-25", Side::Sell, 1, 5004.0, 1)};
    if (!alone) closing.push_back(fill("nq-close", "NQ 03-25", Side::Sell, 1, 104.0, 1));
    EXPECT_EQ(in.store(closing), std::vector<unsigned>(closing.size(), 202));
    EXPECT_EQ(in.fill_rows().size(), 2 + closing.size());
    auto trades = in.trade_rows();
    ASSERT_EQ(trades.size(), closing.size());
    for (const std::string& t : trades)
      EXPECT_TRUE(t.ends_with("|pending")) << t;
    auto handed = refusing->taken();
    ASSERT_EQ(handed.size(), closing.size() - 1);
    if (!alone) {
      EXPECT_EQ(handed[0].instrument, "NQ 03-25");
    }
  }
}

// Scale-ins, flips, duplicates (also inside one group) and several positions, stored in groups of
// 1 to 5 and one at a time: the same journal rows, trades handed on and engine.
TEST(ApiFillGroups, GroupsLeaveWhatOneAtATimeLeaves) {
  std::vector<Fill> fills;
  std::uint32_t seed = 7;
  auto next = [&](std::uint32_t n) {
    seed = seed * 1'103'515'245u + 12'345u;
    return (seed >> 16) % n;
  };
  const char* instruments[] = {"NQ 03-25", "ES 03-25", "CL 05-25"};
  for (int i = 0; i < 120; ++i) {
    if (i > 3 && next(8) == 0) {
      fills.push_back(fills[next(static_cast<std::uint32_t>(fills.size()))]);  // a resend
      continue;
    }
    fills.push_back(fill("f" + std::to_string(i), instruments[next(3)], next(2) == 0 ? Side::Buy : Side::Sell,
                         1 + next(4), 100.0 + next(20), i));
  }

  Intake single, grouped;
  for (const Fill& f : fills)
    ASSERT_EQ(single.store({f}), std::vector<unsigned>{202});
  for (std::size_t at = 0, n = 1; at < fills.size(); at += n, n = n % 5 + 1) {
    std::vector<Fill> group(fills.begin() + static_cast<std::ptrdiff_t>(at),
                            fills.begin() + static_cast<std::ptrdiff_t>(std::min(fills.size(), at + n)));
    EXPECT_EQ(grouped.store(group), std::vector<unsigned>(group.size(), 202));
  }

  EXPECT_EQ(grouped.fill_rows(), single.fill_rows());
  EXPECT_EQ(grouped.trade_rows(), single.trade_rows());
  EXPECT_GT(single.trade_rows().size(), 10u);
  EXPECT_EQ(grouped.handed_on(), single.handed_on());
  EXPECT_EQ(grouped.positions(), single.positions());
  EXPECT_EQ(grouped.seen(), single.seen());
}

// Connections that post while the engine is busy are stored in groups; each connection's fills
// still reach the engine and the journal in the order it sent them.
TEST(ApiFillGroups, EachConnectionsFillsKeepTheirOrder) {
  constexpr int kConnections = 6;
  Harness::Options o;
  o.worker_threads = 3;
  Harness h(o);
  ASSERT_TRUE(h.start());
  constexpr int kEach = 30;

  std::unique_lock engine(h.engine().mutex);
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int c = 0; c < kConnections; ++c) {
    senders.emplace_back([&, c] {
      Client client(h.port());
      const std::string instrument = "NQ " + std::to_string(c);
      for (int i = 0; i < kEach; ++i) {
        // Bought at 100 + i and sold one higher: every round trip makes one point.
        const std::string body =
            fill_json("c" + std::to_string(c) + "-" + std::to_string(i), i % 2 == 0 ? "buy" : "sell", 1,
                      100.0 + i, "2025-05-01T14:03:22Z", instrument);
        if (client.request("POST", "/v1/fills", {bearer(), kJson}, body).status != 202) ++refused;
      }
    });
  }
  // Let every connection's first fill wait for the engine, so that they meet in one turn.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  engine.unlock();
  for (auto& t : senders)
    t.join();
  EXPECT_EQ(refused, 0);

  for (int c = 0; c < kConnections; ++c) {
    SCOPED_TRACE(c);
    const std::string instrument = "NQ " + std::to_string(c);
    auto ids = h.query_one<std::string>(
        "SELECT group_concat(fill_id, ',') FROM (SELECT fill_id FROM fills WHERE instrument = '" +
            instrument + "' ORDER BY rowid)",
        [](const store::Statement& r) { return r.text(0).value(); });
    std::string expected;
    for (int i = 0; i < kEach; ++i)
      expected += (i ? "," : "") + ("c" + std::to_string(c) + "-" + std::to_string(i));
    EXPECT_EQ(ids, expected);
    EXPECT_FALSE(h.open_position(instrument, "SIM101"));
  }
  EXPECT_EQ(h.count("trades"), kConnections * kEach / 2);
  EXPECT_EQ(h.query_one<std::int64_t>("SELECT COUNT(*) FROM trades WHERE pnl_points <> 1",
                                      [](const store::Statement& r) { return r.integer(0).value(); }),
            0);
}
