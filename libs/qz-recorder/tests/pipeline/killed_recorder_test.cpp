// A recording process killed with SIGKILL at random moments, relaunched into the same session
// folder each time: whatever the moment, every index line reads back, every indexed segment plays
// and stays as it was, and only the segments still unfinished at the kill are lost.
//
// VELTO_KILL_TRIALS sets the number of kills (10 by default, so CI stays quick; the full check is
// 50), VELTO_KILL_SEED the random moments.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "audio/audio_support.hpp"
#include "qz_core/footage/index.hpp"
#include "qz_recorder/footage_layout.hpp"
#include "velto_testing/child_process.hpp"
#include "velto_testing/media_check.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/x_display.hpp"

namespace pipeline = qz_recorder::pipeline;
namespace media_check = velto_testing::media_check;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::stoull(v) : fallback;
}

struct FileState {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};

FileState state_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {-1, -1};
  return {st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// "seg_000012.mp4" -> 12.
std::optional<std::uint64_t> seq_of(const fs::path& p) {
  const std::string name = p.filename().string();
  if (!name.starts_with("seg_") || name.size() < 9) return std::nullopt;
  return std::stoull(name.substr(4, name.find('.') - 4));
}

// What one source's folder held after the previous kill.
struct SourceHistory {
  std::map<std::uint64_t, FileState> indexed;  // by seq
  std::set<std::uint64_t> unindexed;
};

// Checks one source after a kill at `killed` and brings its history up to date; the number of
// segments lost.
std::size_t check_source(const fs::path& dir, const std::string& extension, velto_time::Instant killed,
                         SourceHistory& history) {
  SCOPED_TRACE(dir.filename().string());
  const auto index_file = dir / "index.jsonl";
  const std::string text = velto_testing::read_file(index_file);
  // No line lost: the file ends with a whole line, and every line reads as a segment.
  if (!text.empty()) {
    EXPECT_EQ(text.back(), '\n') << "a torn last line";
  }
  const auto physical = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  auto lines = qz_core::footage::read_index(index_file);
  if (!lines) {
    ADD_FAILURE() << lines.error().chain();
    return 0;
  }
  EXPECT_EQ(lines->size(), physical) << text;

  std::map<std::uint64_t, qz_core::footage::Segment> indexed;
  for (const auto& s : *lines)
    EXPECT_TRUE(indexed.emplace(s.seq, s).second) << "seq " << s.seq << " indexed twice";

  // Earlier footage stays exactly as it was: nothing indexed is ever truncated or rewritten.
  for (const auto& [seq, before] : history.indexed) {
    EXPECT_TRUE(indexed.contains(seq)) << "seq " << seq << " left the index";
    if (indexed.contains(seq)) {
      EXPECT_EQ(state_of(indexed.at(seq).path), before) << "seq " << seq << " changed";
    }
  }
  // The segments this run indexed: contiguous in time, and each plays.
  std::vector<const qz_core::footage::Segment*> fresh;
  for (const auto& [seq, s] : indexed) {
    if (!history.indexed.contains(seq)) fresh.push_back(&s);
  }
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    SCOPED_TRACE(fresh[i]->path.filename().string());
    EXPECT_EQ(fresh[i]->path.parent_path(), dir);
    EXPECT_EQ(media_check::decode_errors(fresh[i]->path), "");
    if (i > 0 && extension == ".mp4") {
      EXPECT_EQ(fresh[i]->start_ts, fresh[i - 1]->end_ts);
    }
  }

  // Lost: files of this run that are not indexed. Only its tail, and at most the open segment
  // and one that had closed just before the kill and was still being finished.
  std::vector<std::pair<std::uint64_t, fs::path>> lost;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto seq = seq_of(entry.path());
    if (!seq || entry.path().extension() != extension || indexed.contains(*seq)) continue;
    if (!history.unindexed.contains(*seq)) lost.emplace_back(*seq, entry.path());
  }
  std::sort(lost.begin(), lost.end());
  EXPECT_LE(lost.size(), 2u);
  for (const auto& [seq, path] : lost) {
    for (const auto* s : fresh)
      EXPECT_GT(seq, s->seq) << path << " lost before a later segment was indexed";
  }
  if (lost.size() == 2) {
    const double closed_before_kill =
        static_cast<double>(killed.unix_nanos() - state_of(lost[0].second).mtime_ns) / 1e9;
    EXPECT_LT(closed_before_kill, 1.5) << lost[0].second << " was closed long before the kill";
  }

  for (const auto& [seq, s] : indexed)
    history.indexed.emplace(seq, state_of(s.path));
  history.unindexed.clear();
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto seq = seq_of(entry.path());
    if (seq && !indexed.contains(*seq)) history.unindexed.insert(*seq);
  }
  return lost.size();
}

}  // namespace

TEST(KilledRecorder, EveryIndexedSegmentSurvivesSigkill) {
  VELTO_REQUIRE_DISPLAY();
  if (!media_check::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const auto trials = env_number("VELTO_KILL_TRIALS", 10);
  const auto seed = env_number("VELTO_KILL_SEED", std::random_device{}());
  SCOPED_TRACE("VELTO_KILL_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Up to six seconds: past the one-second video rotations and the four-second sound segments.
  std::uniform_int_distribution<int> moment_ms(100, 6000);

  velto_testing::PrivateXServer server("960x540x24");
  velto_testing::XTestClient client(VELTO_X_TEST_CLIENT);
  client.open("screen 960x540+0+0 color=203040 title=Animated");
  ASSERT_EQ(client.command("animate screen 60"), "ok");
  velto_testing::TempDir root;
  const std::string session = "7d1e5b20-4c8a-4f3e-9b21-6a0c5d8e7f91";
  const auto session_dir = root / "sessions" / session;
  // Sound too where the test services run a sound server.
  const char* services = std::getenv("VELTO_TEST_SERVICES");
  const bool sound = services != nullptr && std::string(services) == "1";

  std::vector<std::string> argv = {
      VELTO_TEST_RECORDER, root.path().string(), session, "--monitor", "1", "--segment-secs", "1"};
  if (sound) argv.push_back("--desktop-audio");
  std::map<std::string, SourceHistory> history;
  std::map<std::size_t, int> video_losses;  // segments lost per kill -> kills
  for (std::uint64_t trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    velto_testing::ChildProcess recorder(argv);
    {
      // Sound tests change the default sink under this lock; the track must not pin one of theirs.
      audio_support::DefaultSinkLock shared(false);
      ASSERT_EQ(recorder.read_line(30s), "recording");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(rng)));
    const auto killed = velto_time::Instant::now();
    const int status = recorder.kill_and_wait(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    ++video_losses[check_source(session_dir / "monitor-1", ".mp4", killed, history["monitor-1"])];
    if (sound) check_source(session_dir / "audio-desktop", ".m4a", killed, history["audio-desktop"]);
    if (HasFailure()) break;
  }
  // The numbering went on from run to run.
  EXPECT_GE(history["monitor-1"].indexed.size(), trials / 2);
  std::ostringstream summary;
  for (const auto& [lost, kills] : video_losses)
    summary << " " << lost << " lost: " << kills << " kills;";
  RecordProperty("video_losses", summary.str());
  std::cout << "video segments lost per kill:" << summary.str() << "\n";
}
