// The open-position commands through the door over a real journal file and a real engine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/positions.hpp"
#include "door_support.hpp"
#include "qz_core/roundtrip/engine.hpp"
#include "qz_core/store/store.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace app::commands;
namespace roundtrip = qz_core::roundtrip;

namespace {

velto_time::Instant fill_at(const char* text) {
  return velto_time::parse_rfc3339(text).value().utc;
}

struct Desk {
  velto_testing::TempDir dir;
  door_support::Harness h;
  std::shared_ptr<PositionsContext> ctx = std::make_shared<PositionsContext>();
  std::vector<std::string> events;

  Desk() {
    qz_core::store::OpenOptions options;
    options.busy_timeout = std::chrono::milliseconds(200);
    auto store = qz_core::store::open(dir / "app.db", options);
    if (!store) throw std::runtime_error(store.error().chain());
    ctx->store = std::make_shared<qz_core::store::Store>(std::move(*store));
    ctx->engine = std::make_shared<qz_core::api::SharedEngine>();
    ctx->engine->engine = roundtrip::engine_new(roundtrip::default_roots());
    ctx->events = [this](std::string_view name, const velto_json::Value& payload) -> velto_base::Status {
      events.push_back(std::string(name) + " " + velto_json::to_string(payload));
      return {};
    };
    bind_position_commands(*h.door, ctx);
  }
  void fill(const std::string& id, const std::string& instrument, qz_core::Side side, std::uint32_t size,
            const char* ts) {
    std::lock_guard lock(ctx->engine->mutex);
    const auto closed =
        roundtrip::apply_fill(ctx->engine->engine, {id, instrument, "SIM-1", side, size, 100.0, fill_at(ts)});
    ASSERT_TRUE(closed.empty());
  }
  std::string call(const std::string& command, const std::string& args) { return h.answer(command, args); }
};

}  // namespace

TEST(PositionCommands, OpenPositionsAreListedNewestFirst) {
  Desk d;
  EXPECT_EQ(d.call("list_open_positions", "{}"), "[]");
  d.fill("f1", "ESZ5", qz_core::Side::Buy, 2, "2025-03-05T14:00:00Z");
  d.fill("f2", "NQZ5", qz_core::Side::Sell, 3, "2025-03-05T14:00:00.250Z");
  EXPECT_EQ(
      d.call("list_open_positions", "{}"),
      R"([{"instrument":"NQZ5","account":"SIM-1","direction":"short","size":3,"entry_ts":"2025-03-05T14:00:00.250Z"},)"
      R"({"instrument":"ESZ5","account":"SIM-1","direction":"long","size":2,"entry_ts":"2025-03-05T14:00:00Z"}])");
}

TEST(PositionCommands, FlattenJournalsAFlatSnapshotClearsThePositionAndAnnouncesIt) {
  Desk d;
  d.fill("f1", "NQZ5", qz_core::Side::Sell, 3, "2025-03-05T14:00:00Z");
  velto_log::testing::Capture log;
  EXPECT_EQ(d.call("flatten_position", R"({"instrument":"NQZ5","account":"SIM-1"})"), "null");
  EXPECT_EQ(d.call("list_open_positions", "{}"), "[]");
  EXPECT_TRUE(log.contains(velto_log::Level::Warn, "reconcile: cleared phantom open position (broker flat)"));
  EXPECT_EQ(d.events, (std::vector<std::string>{"positions://changed null"}));
  // Journaled, so it holds after a restart: the rebuilt engine has no position either.
  EXPECT_TRUE(roundtrip::open_positions(roundtrip::rehydrated_engine(*d.ctx->store)).empty());

  // A pair the engine does not hold still gets its row and the event.
  EXPECT_EQ(d.call("flatten_position", R"({"instrument":"ESZ5","account":"SIM-2"})"), "null");
  EXPECT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.call("flatten_position", R"({"instrument":"ESZ5"})"),
            "error: invalid args `account` for command `flatten_position`: command flatten_position missing "
            "required key account");
}

TEST(PositionCommands, AFailedJournalWriteLeavesThePositionAndSendsNothing) {
  Desk d;
  d.fill("f1", "NQZ5", qz_core::Side::Sell, 3, "2025-03-05T14:00:00Z");
  const auto locked = d.dir / "locked";
  // Another connection holds the journal under an exclusive transaction.
  FILE* holder = ::popen(("sqlite3 '" + (d.dir / "app.db").string() + "'").c_str(), "w");
  ASSERT_NE(holder, nullptr);
  std::fprintf(holder,
               "BEGIN EXCLUSIVE;\nINSERT INTO settings(key, value) VALUES('held', '1');\n.shell touch '%s'\n",
               locked.c_str());
  std::fflush(holder);
  for (int i = 0; i < 200 && !std::filesystem::exists(locked); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(locked));

  const auto answer = d.call("flatten_position", R"({"instrument":"NQZ5","account":"SIM-1"})");
  ::pclose(holder);
  EXPECT_TRUE(answer.starts_with("error: ")) << answer;
  EXPECT_NE(answer.find("locked"), std::string::npos) << answer;
  EXPECT_TRUE(d.events.empty());
  EXPECT_NE(d.call("list_open_positions", "{}"), "[]");
}
