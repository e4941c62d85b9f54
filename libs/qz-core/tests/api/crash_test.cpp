// The fill intake killed at random moments: a child process serves the real API over a real
// journal and real footage while senders post fills, and is killed with SIGKILL mid-flight; after
// each kill the journal must hold every acknowledged fill, a trade for every round trip its fills
// close, and no trade marked done without its clips.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "api/support.hpp"
#include "engine_support.hpp"
#include "orchestrator/support.hpp"
#include "qz_core/clip/audio.hpp"
#include "qz_core/clip/video.hpp"
#include "qz_core/footage/index.hpp"
#include "qz_core/roundtrip/engine.hpp"
#include "velto_testing/x_display.hpp"

using namespace api_test;
namespace fs = std::filesystem;
using engine_support::FootageTree;
using velto_time::Instant;

namespace {

const Instant kFootageStart = velto_time::parse_rfc3339("2025-05-01T14:00:00Z").value().utc;
constexpr int kSegments = 150;  // 600 s of footage from kFootageStart
constexpr int kSenders = 4;     // one account each

// Footage of one monitor (and, when asked, the desktop sound) and a data folder beside it, as
// the application lays them out.
struct Desk {
  velto_testing::TempDir dir;
  fs::path data = dir / "Velto";
  FootageTree tree{data / "sessions"};
  std::string session = velto_base::uuid_v4();
  fs::path index;
  std::optional<fs::path> sound_index;

  explicit Desk(bool with_sound = false) {
    index = tree.add(session, "monitor-1", kFootageStart, kSegments);
    if (with_sound) sound_index = tree.add(session, "audio-desktop", kFootageStart, kSegments);
  }
  fs::path clips() const { return data / "clips"; }
};

// The intake process, killed when the object goes.
class Child {
 public:
  Child(const Desk& desk, std::uint16_t port, bool die_before_ready = false) {
    std::vector<std::string> argv{VELTO_INTAKE_CHILD, desk.data.string(), std::to_string(port)};
    if (die_before_ready) argv.push_back("--die-before-ready");
    argv.push_back("monitor-1=" + desk.index.string());
    if (desk.sound_index) argv.push_back("audio-desktop=" + desk.sound_index->string());
    int fd3 = -1;
    pid_ = velto_testing::detail::spawn(argv, nullptr, nullptr, &fd3);
    std::string pending;
    ready_ = velto_testing::detail::read_line(fd3, pending, std::chrono::seconds(60)) == "ready";
    ::close(fd3);
  }
  ~Child() { kill(); }
  bool ready() const { return ready_; }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits for the child to end by itself; true when it was killed by SIGKILL.
  bool wait_killed(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

std::string fill_at(const std::string& id, const std::string& side, unsigned size, Instant ts,
                    const std::string& account) {
  return R"({"fill_id":")" + id + R"(","instrument":"NQ 06-25","account":")" + account + R"(","side":")" +
         side + R"(","size":)" + std::to_string(size) + R"(,"price":)" + std::to_string(100 + size) +
         R"(,"timestamp":")" + velto_time::to_rfc3339(ts) + R"("})";
}

// One sender: its own account, fills 20 ms apart that flip the position each time (so every fill
// after its first closes a round trip), numbered on across the trials.
struct Sender {
  std::string account;
  int next = 0;
  bool long_now = false;

  std::string body(int n) {
    const bool buy = !long_now;
    long_now = buy;
    Instant ts = kFootageStart.plus(std::chrono::seconds(30) + std::chrono::milliseconds(20 * n));
    return fill_at(account + "-" + std::to_string(n), buy ? "buy" : "sell", n == 0 ? 1 : 2, ts, account);
  }
};

struct Journal {
  std::string integrity;
  std::set<std::string> fills;
  std::vector<qz_core::Fill> replay;  // in replay order
  std::multiset<std::string> trades;  // account|entry|exit|size
  std::vector<std::string> unclipped;
  std::vector<std::string> unreadable_clips;
};

std::string trade_key(const std::string& account, const std::string& entry, const std::string& exit,
                      std::int64_t size) {
  return account + "|" + entry + "|" + exit + "|" + std::to_string(size);
}

Journal read_journal(const fs::path& db) {
  Journal j;
  auto conn = store::Connection::open(db);
  if (!conn) throw std::runtime_error(conn.error().chain());
  auto text = [](const store::Statement& r, int i) { return r.text(i).value(); };
  auto rows = [&](const char* sql, auto each) {
    auto r = store::query_rows(*conn, sql, {}, [&](const store::Statement& row) -> velto_base::Result<int> {
      each(row);
      return 0;
    });
    if (!r) throw std::runtime_error(r.error().chain());
  };
  rows("PRAGMA integrity_check", [&](const store::Statement& r) { j.integrity += text(r, 0); });
  rows(
      "SELECT fill_id, instrument, account, side, size, price, timestamp FROM fills"
      " ORDER BY timestamp, fill_id",
      [&](const store::Statement& r) {
        qz_core::Fill f;
        f.fill_id = text(r, 0);
        f.instrument = text(r, 1);
        f.account = text(r, 2);
        f.side = text(r, 3) == "sell" ? qz_core::Side::Sell : qz_core::Side::Buy;
        f.size = static_cast<std::uint32_t>(r.integer(4).value());
        f.price = r.real(5).value();
        f.timestamp = r.instant(6).value();
        j.fills.insert(f.fill_id);
        j.replay.push_back(f);
      });
  rows(
      "SELECT t.account, t.entry_ts, t.exit_ts, t.size_peak, t.clip_status, t.id,"
      " (SELECT COUNT(*) FROM clips c WHERE c.trade_id = t.id) FROM trades t",
      [&](const store::Statement& r) {
        j.trades.insert(trade_key(text(r, 0), text(r, 1), text(r, 2), r.integer(3).value()));
        const std::string status = text(r, 4);
        if (status != "pending" && !(status == "ready" && r.integer(6).value() > 0))
          j.unclipped.push_back(text(r, 5) + " " + status);
      });
  rows("SELECT path FROM clips", [&](const store::Statement& r) {
    std::error_code ec;
    if (fs::file_size(text(r, 0), ec) == 0 || ec) j.unreadable_clips.push_back(text(r, 0));
  });
  return j;
}

// The trades the stored fills close, replayed through a fresh engine.
std::multiset<std::string> closed_by(const std::vector<qz_core::Fill>& fills) {
  auto engine = qz_core::roundtrip::engine_new(qz_core::roundtrip::default_roots());
  std::multiset<std::string> out;
  for (const qz_core::Fill& f : fills)
    for (const qz_core::Trade& t : qz_core::roundtrip::apply_fill(engine, f))
      out.insert(trade_key(t.account, velto_time::to_rfc3339(t.entry_ts), velto_time::to_rfc3339(t.exit_ts),
                           t.size_peak));
  return out;
}

std::vector<std::string> temporaries_under(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".cut.tmp") || name.ends_with(".mux.tmp")) out.push_back(it->path().string());
  }
  return out;
}

}  // namespace

TEST(IntakeCrash, KilledAtRandomMomentsLosesNothingAcknowledged) {
  Desk desk;
  std::mt19937 random(20250501);
  std::vector<Sender> senders;
  for (int k = 0; k < kSenders; ++k)
    senders.push_back(Sender{"ACC" + std::to_string(k)});
  std::set<std::string> acknowledged;
  int trials_with_trades = 0;

  for (int trial = 0; trial < 50; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::uint16_t port = free_port();
    Child child(desk, port);
    ASSERT_TRUE(child.ready());
    // The start-up sweep has cleared what the previous kill left mid-cut.
    EXPECT_EQ(temporaries_under(desk.clips()), std::vector<std::string>{});

    std::mutex mu;
    std::vector<std::thread> threads;
    for (Sender& s : senders) {
      threads.emplace_back([&, port] {
        try {
          Client c(port);
          for (;;) {
            const std::string id = s.account + "-" + std::to_string(s.next);
            Response r = c.request("POST", "/v1/fills", {bearer(), kJson}, s.body(s.next));
            ++s.next;  // sent; whether it was stored is for the journal to say
            if (r.status != 202) break;
            std::lock_guard lock(mu);
            acknowledged.insert(id);
          }
        } catch (const std::exception&) {
          // The child was killed under this sender.
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(20, 400)(random)));
    child.kill();
    for (auto& t : threads)
      t.join();

    Journal j = read_journal(desk.data / "app.db");
    EXPECT_EQ(j.integrity, "ok");
    std::vector<std::string> lost;
    std::set_difference(acknowledged.begin(), acknowledged.end(), j.fills.begin(), j.fills.end(),
                        std::back_inserter(lost));
    EXPECT_EQ(lost, std::vector<std::string>{}) << "acknowledged fills missing from the journal";
    EXPECT_EQ(j.trades, closed_by(j.replay)) << "round trips without their trade";
    EXPECT_EQ(j.unclipped, std::vector<std::string>{}) << "trades marked done without their clips";
    EXPECT_EQ(j.unreadable_clips, std::vector<std::string>{});
    if (!j.trades.empty()) ++trials_with_trades;
    if (testing::Test::HasFailure()) break;
  }
  EXPECT_GT(trials_with_trades, 40);
  EXPECT_GT(acknowledged.size(), 200u);
}

TEST(IntakeCrash, AClipRenamedIntoPlaceBeforeItsReadyMarkIsWhole) {
  Desk desk(/*with_sound=*/true);
  Sender sender{"ACC0"};
  std::string opening = sender.body(0), closing = sender.body(1);
  {
    const std::uint16_t port = free_port();
    Child child(desk, port, /*die_before_ready=*/true);
    ASSERT_TRUE(child.ready());
    Client c(port);
    ASSERT_EQ(c.request("POST", "/v1/fills", {bearer(), kJson}, opening).status, 202u);
    // Its clip job cuts the clip, renames it into place and kills the process.
    ASSERT_EQ(c.request("POST", "/v1/fills", {bearer(), kJson}, closing).status, 202u);
    ASSERT_TRUE(child.wait_killed(std::chrono::seconds(60)));
  }

  Journal j = read_journal(desk.data / "app.db");
  ASSERT_EQ(j.trades.size(), 1u);
  auto pending = [&] {
    auto conn = store::Connection::open(desk.data / "app.db");
    return store::query_rows(*conn, "SELECT clip_status FROM trades", {},
                             [](const store::Statement& r) { return r.text(0); })
        .value();
  };
  EXPECT_EQ(pending(), std::vector<std::string>{"pending"});

  // The clip in place holds every byte a cut of the same segments writes.
  std::vector<fs::path> clips;
  for (const auto& e : fs::recursive_directory_iterator(desk.clips()))
    if (e.path().extension() == ".mp4") clips.push_back(e.path());
  ASSERT_EQ(clips.size(), 1u);
  auto engine = qz_core::roundtrip::engine_new(qz_core::roundtrip::default_roots());
  std::vector<qz_core::Trade> closed;
  for (const auto& f : j.replay)
    for (auto& t : qz_core::roundtrip::apply_fill(engine, f))
      closed.push_back(t);
  ASSERT_EQ(closed.size(), 1u);
  auto window = qz_core::orchestrator::trade_window(closed[0], {}).value();
  using qz_core::orchestrator::detail::overlapping_by_seq;
  auto segments =
      overlapping_by_seq(qz_core::footage::read_index(desk.index).value(), window.start, window.end);
  auto sound = qz_core::footage::read_index(*desk.sound_index).value();
  // The video clip carries the sound from its first segment on; the sound clip is the window's.
  const Instant footage_start = segments.front().start_ts;
  auto baked = desk.dir / "baked.m4a";
  ASSERT_TRUE(qz_core::clip::extract_audio_clip(overlapping_by_seq(sound, footage_start, window.end),
                                                footage_start, window.end, baked));
  auto reference = desk.dir / "reference.mp4";
  ASSERT_TRUE(qz_core::clip::extract_clip(segments, reference, baked));
  EXPECT_EQ(velto_testing::read_file(clips[0]), velto_testing::read_file(reference));
  auto sound_reference = desk.dir / "reference.m4a";
  ASSERT_TRUE(qz_core::clip::extract_audio_clip(overlapping_by_seq(sound, window.start, window.end),
                                                window.start, window.end, sound_reference));
  const fs::path sound_clip = clips[0].parent_path() / "audio-desktop.m4a";
  EXPECT_EQ(velto_testing::read_file(sound_clip), velto_testing::read_file(sound_reference));
  EXPECT_EQ(temporaries_under(desk.clips()), std::vector<std::string>{});

  // The next start re-cuts it and marks it ready.
  {
    Child child(desk, free_port());
    ASSERT_TRUE(child.ready());
  }
  EXPECT_EQ(pending(), std::vector<std::string>{"ready"});
  EXPECT_EQ(velto_testing::read_file(clips[0]), velto_testing::read_file(reference));
  EXPECT_EQ(velto_testing::read_file(sound_clip), velto_testing::read_file(sound_reference));
}
