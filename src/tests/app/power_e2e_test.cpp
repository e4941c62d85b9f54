// The desktop program under a stand-in for logind on a private bus: it records its favourite
// monitor by itself, holds sleep and shutdown back while recording, finishes its segments before
// sleep, continues them after wake, and marks the run clean when the machine goes down.
#include <gtest/gtest.h>

#include <csignal>

#include "bus_support.hpp"
#include "qz_core/footage/index.hpp"
#include "record_at_start.hpp"
#include "velto_process.hpp"
#include "velto_testing/fake_logind.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_test::logs;
using app_test::VeltoProcess;
using shell_test::pump_until;
using velto_testing::FakeLogind;

// The seqs of the first index.jsonl under `root` (one source is recorded).
std::vector<std::uint64_t> indexed_seqs(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() != "index.jsonl") continue;
    std::vector<std::uint64_t> seqs;
    if (auto segments = qz_core::footage::read_index(it->path()))
      for (const auto& s : *segments)
        seqs.push_back(s.seq);
    return seqs;
  }
  return {};
}

TEST(VeltoPower, SleepWakeAndShutdownUnderLogind) {
  SHELL_REQUIRE_SERVICES();
  shell_test::PrivateBus bus;
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.ok());
  velto_testing::TempDir tmp;
  const fs::path data = tmp / "Velto";
  app_test::record_at_start(data, "MON-A", false);
  VeltoProcess app(tmp.path(), {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
  const auto log_holds = [&](const std::string& text, std::chrono::milliseconds t = 90s) {
    return pump_until([&] { return logs(data / "logs").find(text) != std::string::npos; }, t);
  };
  ASSERT_TRUE(log_holds("power listener: subscribed to logind")) << logs(data / "logs");
  ASSERT_TRUE(log_holds("auto-start: watcher started recording from watch set")) << logs(data / "logs");
  ASSERT_TRUE(pump_until([&] { return logind.held("sleep") == 1 && logind.held("shutdown") == 1; }, 30s));
  for (const auto& call : logind.calls()) {
    EXPECT_EQ(call.why, "Saving your recording…");
    EXPECT_EQ(call.mode, "delay");
  }
  ASSERT_TRUE(pump_until([&] { return !indexed_seqs(data / "sessions").empty(); }, 60s));

  logind.emit("PrepareForSleep", true);
  ASSERT_TRUE(log_holds("suspend: stopping captures to finalize segments before sleep", 30s));
  ASSERT_TRUE(pump_until([&] { return logind.held("sleep") == 0; }, 30s));
  // Finished before sleep: the open segment is indexed by the time the lock goes.
  const auto before = indexed_seqs(data / "sessions");
  ASSERT_FALSE(before.empty());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(indexed_seqs(data / "sessions"), before) << "nothing records while asleep";

  logind.emit("PrepareForSleep", false);
  ASSERT_TRUE(log_holds("power listener: resume broadcast (machine woke)", 30s));
  ASSERT_TRUE(pump_until([&] { return indexed_seqs(data / "sessions").size() > before.size(); }, 60s));
  const auto after = indexed_seqs(data / "sessions");
  EXPECT_EQ(after[before.size()], before.back() + 1) << "the same folder, at the next seq";
  EXPECT_TRUE(pump_until([&] { return logind.held("sleep") == 1; }, 30s));

  logind.emit("PrepareForShutdown", true);
  ASSERT_TRUE(log_holds("session end: clean-exit marker written", 30s));
  EXPECT_NE(velto_testing::read_file(data / "run-state.json").find(R"("clean":true)"), std::string::npos);
  EXPECT_TRUE(pump_until([&] { return logind.held("shutdown") == 0; }, 30s));

  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(60s), 0);
}

}  // namespace
