#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "shell/single_instance/single_instance.hpp"
#include "silent_listener.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
using namespace std::chrono_literals;
namespace si = shell::single_instance;
using shell_test::SilentListener;

struct Heard {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<si::SecondLaunch> launches;
  std::function<void(si::SecondLaunch)> callback() {
    return [this](si::SecondLaunch l) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(l));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return launches.size() >= n; });
  }
};

// The lock file held as a running instance holds it.
struct HeldLock {
  explicit HeldLock(const std::filesystem::path& folder) {
    fd = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldLock() { ::close(fd); }
  int fd = -1;
  bool held = false;
};

si::Options in(const velto_testing::TempDir& dir, std::vector<std::string> args = {}) {
  return si::Options{.folder = dir.path(), .args = std::move(args), .answer_timeout = 5000ms};
}

TEST(SingleInstance, ASecondLaunchTellsTheFirstAndStepsAside) {
  Heard heard;
  velto_testing::TempDir dir;
  auto first = si::open_single_instance(in(dir), heard.callback());
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE((*first)->is_primary());
  for (int i = 0; i < 2; ++i) {
    auto second = si::open_single_instance(in(dir, {"--flag", "é x"}), nullptr);
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_FALSE((*second)->is_primary());
  }
  ASSERT_TRUE(heard.wait_for(2));
  EXPECT_EQ(heard.launches[0].args, (std::vector<std::string>{"--flag", "é x"}));
  EXPECT_FALSE(heard.launches[0].cwd.empty());
  // Another data folder is another lock.
  velto_testing::TempDir other_dir;
  auto other = si::open_single_instance(in(other_dir), nullptr);
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->is_primary());
  // Once the first is gone, the next launch takes the lock.
  first->reset();
  auto next = si::open_single_instance(in(dir), nullptr);
  ASSERT_TRUE(next);
  EXPECT_TRUE((*next)->is_primary());
}

TEST(SingleInstance, GarbageFromAPeerIsIgnoredAndLaterLaunchesAreStillHeard) {
  Heard heard;
  velto_testing::TempDir dir;
  auto first = si::open_single_instance(in(dir), heard.callback());
  ASSERT_TRUE(first);
  // A client that sends junk and one that sends nothing and hangs up.
  for (const char* junk : {"not json", ""}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / "instance.sock").string();
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)!::write(fd, junk, std::strlen(junk));
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
  auto second = si::open_single_instance(in(dir, {"a"}), nullptr);
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->is_primary());
  ASSERT_TRUE(heard.wait_for(1));
  EXPECT_EQ(heard.launches.size(), 1u);
}

// Names anyone on the machine can bind decide nothing: the abstract name the lock once was,
// held (here by us, as another account could) and never answering.
TEST(SingleInstance, ASocketUnderTheOldSharedNameDoesNotKeepTheLaunchFromTheLock) {
  SilentListener squatter(shell_test::old_instance_name());
  ASSERT_TRUE(squatter.held());
  velto_testing::TempDir dir;
  Heard heard;
  auto first = si::open_single_instance(in(dir), heard.callback());
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE((*first)->is_primary());
  auto second = si::open_single_instance(in(dir), nullptr);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_FALSE((*second)->is_primary());
  EXPECT_TRUE(heard.wait_for(1));
}

// A holder of the lock that never answers (hung, or still without its socket) keeps the folder:
// the launch fails within its time-out instead of running as a second instance.
TEST(SingleInstance, AHolderThatDoesNotAnswerFailsTheLaunchWithinItsTimeout) {
  struct Case {
    const char* name;
    bool socket;  // the holder listens (and never answers), or has no socket at all
  } cases[] = {{"listening but silent", true}, {"no socket", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velto_testing::TempDir dir;
    HeldLock lock(dir.path());
    ASSERT_TRUE(lock.held);
    std::optional<SilentListener> silent;
    if (c.socket) {
      silent.emplace((dir / "instance.sock").string());
      ASSERT_TRUE(silent->bound);
    }
    const auto started = std::chrono::steady_clock::now();
    auto launch = si::open_single_instance(
        si::Options{.folder = dir.path(), .args = {}, .answer_timeout = 600ms}, nullptr);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(launch) << "ran beside the holder";
    EXPECT_EQ(launch.error().message(), "the running instance did not answer within 600 ms");
    EXPECT_LT(took, 3s);
  }
}

TEST(SingleInstance, AFolderOthersMayWriteToIsRefused) {
  velto_testing::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all,
                               std::filesystem::perm_options::replace);
  auto launch = si::open_single_instance(in(dir), nullptr);
  ASSERT_FALSE(launch);
  EXPECT_NE(launch.error().message().find("is not a private folder of this user"), std::string::npos)
      << launch.error().chain();
}

TEST(SingleInstance, AFolderWhosePathIsTooLongForASocketAddressStillHoldsTheLock) {
  velto_testing::TempDir base;
  auto deep = base.path();
  while (deep.string().size() < 150)
    deep /= "a-rather-long-folder-name";
  std::filesystem::create_directories(deep);
  std::filesystem::permissions(deep, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  Heard heard;
  auto first = si::open_single_instance({.folder = deep, .args = {}}, heard.callback());
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE((*first)->is_primary());
  auto second = si::open_single_instance({.folder = deep, .args = {"x"}}, nullptr);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_FALSE((*second)->is_primary());
  EXPECT_TRUE(heard.wait_for(1));
}

}  // namespace
