// The program's ends seen from outside: a second launch beside a first that cannot answer, a
// terminate while the stop of recording hangs, and the X server going away under a recording.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "qz_core/footage/index.hpp"
#include "record_at_start.hpp"
#include "silent_listener.hpp"
#include "velto_process.hpp"
#include "velto_start.hpp"
#include "velto_testing/media_check.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/x_display.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_test::logs;
using app_test::record_at_start;
using app_test::VeltoProcess;
using shell_test::pump_until;

bool log_holds(const fs::path& data, const std::string& text, std::chrono::milliseconds limit = 90s) {
  return pump_until([&] { return logs(data / "logs").find(text) != std::string::npos; }, limit);
}

// Every source folder of the recording (the folders holding an index.jsonl).
std::vector<fs::path> source_folders(const fs::path& sessions) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(sessions, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == "index.jsonl") out.push_back(it->path().parent_path());
  }
  return out;
}

std::size_t indexed(const fs::path& folder) {
  auto segments = qz_core::footage::read_index(folder / "index.jsonl");
  return segments ? segments->size() : 0;
}

// The instance lock of the data folder, held as a first instance that hangs before it answers.
struct HungFirstInstance {
  explicit HungFirstInstance(const fs::path& data) {
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    fd = ::open((data / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  }
  ~HungFirstInstance() { ::close(fd); }
  int fd = -1;
  bool held = false;
};

// The lock is the data folder's own: a socket under the old machine-wide name does not keep the
// program from it, and a second launch still hands over to the first.
TEST(VeltoLifecycle, TheOldSharedInstanceNameDecidesNothing) {
  SHELL_REQUIRE_SERVICES();
  // A socket under the lock's old name, held by whoever got it first.
  shell_test::SilentListener squatter(shell_test::old_instance_name());
  ASSERT_TRUE(squatter.held());
  velto_testing::TempDir tmp;
  app_test::Start first(tmp.path());
  ASSERT_TRUE(first.page_up()) << logs(first.data / "logs");
  EXPECT_EQ(logs(first.data / "logs").find("single instance:"), std::string::npos)
      << logs(first.data / "logs");

  VeltoProcess second(tmp.path());
  EXPECT_EQ(second.wait_exit(60s), 0) << "the second launch runs beside the first";
  EXPECT_TRUE(
      log_holds(first.data, "single-instance: second launch attempted; focusing existing window", 30s));
  EXPECT_EQ(first.quit(), 0);
}

// A first instance that holds the folder but never answers: the launch says so and ends with a
// failure, and touches nothing of the folder's.
TEST(VeltoLifecycle, ALaunchBesideAFirstInstanceThatDoesNotAnswerFails) {
  SHELL_REQUIRE_SERVICES();
  velto_testing::TempDir tmp;
  const fs::path data = tmp / "Velto";
  HungFirstInstance hung(data);
  ASSERT_TRUE(hung.held);
  VeltoProcess launch(tmp.path());
  EXPECT_EQ(launch.wait_exit(60s), 1);
  EXPECT_NE(logs(data / "logs").find("single instance: the running instance did not answer within 5000 ms"),
            std::string::npos)
      << logs(data / "logs");
  EXPECT_FALSE(fs::exists(data / "app.db")) << "the journal was opened beside the first instance";
  EXPECT_FALSE(fs::exists(data / "run-state.json"));
}

// A stop of recording that hangs in stop_all, holding the recorder, then a terminate: the session
// end's stop gives up at its bound, the run is marked, and the process ends.
TEST(VeltoLifecycle, TerminateEndsTheProcessWhileAStopHangs) {
  SHELL_REQUIRE_SERVICES();
  velto_testing::TempDir tmp;
  const fs::path data = tmp / "Velto";
  record_at_start(data, "MON-A", false);
  app_test::Start run(tmp.path(), {{"VELTO_TEST_STOP_ALL_HANGS", "1"}});
  ASSERT_TRUE(log_holds(data, "auto-start: watcher started recording from watch set")) << logs(data / "logs");
  ASSERT_TRUE(pump_until(
      [&] {
        const auto folders = source_folders(data / "sessions");
        return !folders.empty() && indexed(folders[0]) > 0;
      },
      60s));
  run.bridge->send("stop_recording");  // never answers
  ASSERT_TRUE(log_holds(data, "test hook: stop_all hangs", 30s)) << logs(data / "logs");

  run.app.send_signal(SIGTERM);
  // 4 s of stop, then the loop's own end; the teardown's last resort comes 15 s after the request.
  const auto code = run.app.wait_exit(14s);
  ASSERT_TRUE(code.has_value()) << "still running 14 s after the terminate\n" << logs(data / "logs");
  EXPECT_EQ(*code, 0);
  const std::string all = logs(data / "logs");
  EXPECT_NE(all.find("exit: stop_all did not finish within 4s; exiting anyway"), std::string::npos) << all;
  EXPECT_NE(all.find("session end: clean-exit marker written"), std::string::npos) << all;
  EXPECT_EQ(all.find("did not end within"), std::string::npos) << all;
  EXPECT_EQ(all.find("did not take the exit request"), std::string::npos) << all;
  EXPECT_NE(velto_testing::read_file(data / "run-state.json").find(R"("clean":true)"), std::string::npos);
}

// The X server goes away under a recording of a monitor and the desktop's sound: every source's
// open segment is finished and indexed, the run is marked, and the program ends with 1 and says why.
TEST(VeltoLifecycle, ALostXServerFinishesEverySourceThenEnds) {
  SHELL_REQUIRE_SERVICES();
  if (!velto_testing::media_check::have_tool("ffprobe")) GTEST_SKIP() << "needs ffprobe";
  // This process's own loop stays on the services' display: only the program loses its server.
  (void)shell_test::gtk_loop();
  velto_testing::TempDir tmp;
  const fs::path data = tmp / "Velto";
  record_at_start(data, "MON-A", true);
  velto_testing::PrivateXServer x("3840x1080x24");
  ASSERT_TRUE(x.split_into_two_monitors("MON-A", "MON-B"));
  VeltoProcess app(tmp.path());
  ASSERT_TRUE(log_holds(data, "auto-start: watcher started recording from watch set")) << logs(data / "logs");
  ASSERT_TRUE(pump_until(
      [&] {
        const auto folders = source_folders(data / "sessions");
        if (folders.size() < 2) return false;
        for (const auto& f : folders)
          if (indexed(f) == 0) return false;
        return true;
      },
      60s))
      << "a monitor and the desktop's sound, each with a finished segment";

  ASSERT_EQ(::kill(x.pid(), SIGKILL), 0);
  EXPECT_EQ(app.wait_exit(30s), 1);
  const std::string all = logs(data / "logs");
  EXPECT_NE(all.find("display: lost the connection to the X server"), std::string::npos) << all;
  EXPECT_NE(all.find("session end: clean-exit marker written"), std::string::npos) << all;
  EXPECT_NE(all.find("display: the X server is gone; recording stopped, ending with exit code 1"),
            std::string::npos)
      << all;
  EXPECT_NE(velto_testing::read_file(data / "run-state.json").find(R"("clean":true)"), std::string::npos);

  for (const auto& folder : source_folders(data / "sessions")) {
    SCOPED_TRACE(folder.string());
    auto segments = qz_core::footage::read_index(folder / "index.jsonl");
    ASSERT_TRUE(segments && !segments->empty());
    std::set<fs::path> listed;
    for (const auto& s : *segments)
      listed.insert(fs::weakly_canonical(s.path));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.path().filename().string().starts_with("seg_")) {
        EXPECT_TRUE(listed.contains(fs::weakly_canonical(e.path())))
            << e.path() << " was left out of the index";
      }
    }
    const auto last = segments->back().path;
    const auto probed =
        velto_testing::media_check::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                        velto_testing::media_check::quoted(last) + " 2>&1");
    EXPECT_EQ(probed.status, 0) << probed.output;
    EXPECT_GT(std::atof(probed.output.c_str()), 0.0) << last << ": " << probed.output;
  }
}

}  // namespace
