#include "qz_recorder/power/power.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "velto_testing/fake_logind.hpp"

namespace {

namespace power = qz_recorder::power;
using power::Hold;
using power::PowerSignal;
using velto_testing::FakeLogind;

const std::string kReason = "Saving your recording…";

// Locks that write what happens to them into one journal, with the callbacks' own lines.
struct Journal {
  std::vector<std::string> lines;
  void add(std::string line) { lines.push_back(std::move(line)); }
};

class JournalLock final : public power::DelayLock {
 public:
  JournalLock(Journal& j, std::string name) : journal_(j), name_(std::move(name)) {}
  ~JournalLock() override { journal_.add("drop " + name_); }

 private:
  Journal& journal_;
  std::string name_;
};

class ScriptedManager final : public power::PowerManager {
 public:
  explicit ScriptedManager(Journal& j) : journal_(j) {}
  bool refuse = false;
  velto_base::Result<std::unique_ptr<power::DelayLock>> take_delay_lock(Hold what,
                                                                        const std::string& why) override {
    const std::string name = what == Hold::Sleep ? "sleep" : "shutdown";
    if (refuse) {
      journal_.add("refused " + name);
      return velto_base::fail("no locks today");
    }
    journal_.add("take " + name + " " + why);
    return std::unique_ptr<power::DelayLock>(std::make_unique<JournalLock>(journal_, name));
  }

 private:
  Journal& journal_;
};

struct Rig {
  Journal journal;
  ScriptedManager manager{journal};
  std::optional<std::string> reason;
  power::Listener listener{callbacks(), manager};

  power::PowerCallbacks callbacks() {
    return {[this] { journal.add("suspend"); }, [this] { journal.add("resume"); },
            [this] { journal.add("end session"); }, [this] { return reason; }};
  }
  std::vector<std::string> take() { return std::exchange(journal.lines, {}); }
};

using Lines = std::vector<std::string>;

TEST(PowerListener, LocksFollowTheReasonAndARefusalIsRetried) {
  Rig rig;
  rig.listener.poll();
  EXPECT_EQ(rig.take(), Lines{});
  rig.reason = kReason;
  rig.listener.poll();
  EXPECT_EQ(rig.take(), (Lines{"take sleep " + kReason, "take shutdown " + kReason}));
  rig.listener.poll();
  EXPECT_EQ(rig.take(), Lines{});
  rig.reason = "Another reason";
  rig.listener.poll();
  EXPECT_EQ(rig.take(), (Lines{"drop sleep", "drop shutdown", "take sleep Another reason",
                               "take shutdown Another reason"}));
  rig.reason.reset();
  rig.listener.poll();
  EXPECT_EQ(rig.take(), (Lines{"drop sleep", "drop shutdown"}));
  EXPECT_FALSE(rig.listener.holds(Hold::Sleep));

  rig.manager.refuse = true;
  rig.reason = kReason;
  rig.listener.poll();
  EXPECT_EQ(rig.take(), (Lines{"refused sleep", "refused shutdown"}));
  rig.manager.refuse = false;
  rig.listener.poll();
  EXPECT_EQ(rig.take(), (Lines{"take sleep " + kReason, "take shutdown " + kReason}));
}

TEST(PowerListener, EachAnnouncementRunsItsCallbackBeforeItsLockGoes) {
  struct Case {
    PowerSignal signal;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {PowerSignal::Suspending, {"suspend", "drop sleep"}},
      // The wake asks for the reason again at once: recording again, so the sleep lock comes back.
      {PowerSignal::Woke, {"resume"}},
      {PowerSignal::ShuttingDown, {"end session", "drop shutdown"}},
      {PowerSignal::ShutdownCancelled, {"drop shutdown"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.reason = kReason;
    rig.listener.poll();
    rig.take();
    rig.listener.on_signal(c.signal);
    EXPECT_EQ(rig.take(), c.expected) << static_cast<int>(c.signal);
  }

  Rig rig;
  rig.reason = kReason;
  rig.listener.poll();
  rig.listener.on_signal(PowerSignal::Suspending);
  rig.take();
  rig.listener.on_signal(PowerSignal::Woke);
  EXPECT_EQ(rig.take(), (Lines{"resume", "take sleep " + kReason}));
  rig.listener.on_signal(PowerSignal::Woke);  // a wake reported twice resumes twice
  EXPECT_EQ(rig.take(), (Lines{"resume"}));
}

TEST(PowerListener, ASecondSpawnFailsAndKeepsTheFirst) {
  // The first one's thread cannot connect; it only logs that.
  ASSERT_TRUE(power::spawn_listener({}, {"unix:path=/nonexistent/velto-bus", std::chrono::milliseconds(50)}));
  const auto second = power::spawn_listener({});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "power listener already spawned");
}

// ---- Against a stand-in for logind, each test on a bus daemon of its own --------------------

#define REQUIRE_BUS()                                                            \
  velto_testing::BusDaemon daemon;                                               \
  if (daemon.address().empty()) GTEST_SKIP() << "needs dbus-daemon on the PATH"; \
  const std::optional<std::string> bus = daemon.address()

struct Recorded {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<bool> recording{false};
  void add(std::string c) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

TEST(PowerLogind, HoldsDelayLocksWhileRecordingAndFinishesBeforeSleepAndShutdown) {
  REQUIRE_BUS();
  FakeLogind logind(*bus);
  ASSERT_TRUE(logind.ok());
  Recorded seen;
  power::PowerCallbacks callbacks;
  callbacks.on_suspend = [&] {
    seen.add("suspend, sleep locks " + std::to_string(logind.held("sleep")));
    seen.recording = false;
  };
  callbacks.on_resume = [&] {
    seen.add("resume");
    seen.recording = true;
  };
  callbacks.on_end_session = [&] {
    seen.add("end session, shutdown locks " + std::to_string(logind.held("shutdown")));
    seen.recording = false;
  };
  callbacks.on_query_end_session = [&]() -> std::optional<std::string> {
    if (seen.recording) return kReason;
    return std::nullopt;
  };
  auto listener = power::start_listener(callbacks, {*bus, std::chrono::milliseconds(50)});
  ASSERT_TRUE(listener);
  ASSERT_TRUE((*listener)->ready(std::chrono::seconds(10)));

  // Idle: nothing held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(logind.calls().empty());

  seen.recording = true;
  ASSERT_TRUE(
      FakeLogind::wait_for([&] { return logind.held("sleep") == 1 && logind.held("shutdown") == 1; }));
  for (const auto& call : logind.calls()) {
    EXPECT_EQ(call.who, "Velto");
    EXPECT_EQ(call.why, kReason);
    EXPECT_EQ(call.mode, "delay");
  }

  logind.emit("PrepareForSleep", true);
  ASSERT_TRUE(FakeLogind::wait_for([&] { return logind.held("sleep") == 0; }));
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"suspend, sleep locks 1"}));

  logind.emit("PrepareForSleep", false);
  ASSERT_TRUE(FakeLogind::wait_for([&] { return logind.held("sleep") == 1; }));
  EXPECT_EQ(seen.get().back(), "resume");

  logind.emit("PrepareForShutdown", true);
  ASSERT_TRUE(
      FakeLogind::wait_for([&] { return logind.held("shutdown") == 0 && logind.held("sleep") == 0; }));
  EXPECT_EQ(seen.get().back(), "end session, shutdown locks 1");

  (*listener)->stop();
}

// Anyone on a bus can send a signal; only the owner of logind's name counts.
TEST(PowerLogind, AnnouncementsFromAnotherSenderAreIgnored) {
  REQUIRE_BUS();
  FakeLogind logind(*bus);
  ASSERT_TRUE(logind.ok());
  Recorded seen;
  power::PowerCallbacks callbacks;
  callbacks.on_suspend = [&] { seen.add("suspend"); };
  callbacks.on_resume = [&] { seen.add("resume"); };
  auto listener = power::start_listener(callbacks, {*bus, std::chrono::milliseconds(50)});
  ASSERT_TRUE(listener);
  ASSERT_TRUE((*listener)->ready(std::chrono::seconds(10)));

  GDBusConnection* impostor = g_dbus_connection_new_for_address_sync(
      bus->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(impostor, nullptr);
  g_dbus_connection_emit_signal(impostor, nullptr, "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep",
                                g_variant_new("(b)", TRUE), nullptr);
  g_dbus_connection_flush_sync(impostor, nullptr, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  logind.emit("PrepareForSleep", false);
  ASSERT_TRUE(FakeLogind::wait_for([&] { return !seen.get().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"resume"}));
  g_dbus_connection_close_sync(impostor, nullptr, nullptr);
  g_object_unref(impostor);
  (*listener)->stop();
}

TEST(PowerLogind, WithoutLogindOnTheBusTheListenerEndsWithTheReason) {
  REQUIRE_BUS();
  auto listener = power::start_listener({}, {*bus, std::chrono::milliseconds(50)});
  ASSERT_TRUE(listener);
  const auto ready = (*listener)->ready(std::chrono::seconds(30));
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message().rfind("logind is not reachable: ", 0), 0u) << ready.error().message();
  (*listener)->stop();
}

}  // namespace
