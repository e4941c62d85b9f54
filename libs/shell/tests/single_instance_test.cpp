#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "shell/single_instance/single_instance.hpp"

namespace {
using namespace std::chrono_literals;
namespace si = shell::single_instance;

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

std::string unique_id() {
  return "velto-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
}

TEST(SingleInstance, ASecondLaunchTellsTheFirstAndStepsAside) {
  Heard heard;
  const auto id = unique_id();
  auto first = si::open_single_instance({id, {}}, heard.callback());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE((*first)->is_primary());
  for (int i = 0; i < 2; ++i) {
    auto second = si::open_single_instance({id, {"--flag", "é x"}}, nullptr);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE((*second)->is_primary());
  }
  ASSERT_TRUE(heard.wait_for(2));
  EXPECT_EQ(heard.launches[0].args, (std::vector<std::string>{"--flag", "é x"}));
  EXPECT_FALSE(heard.launches[0].cwd.empty());
  // Another application id is another lock.
  auto other = si::open_single_instance({id + "-other", {}}, nullptr);
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->is_primary());
  // Once the first is gone, the next launch takes the lock.
  first->reset();
  auto next = si::open_single_instance({id, {}}, nullptr);
  ASSERT_TRUE(next);
  EXPECT_TRUE((*next)->is_primary());
}

TEST(SingleInstance, GarbageFromAPeerIsIgnoredAndLaterLaunchesAreStillHeard) {
  Heard heard;
  const auto id = unique_id();
  auto first = si::open_single_instance({id, {}}, heard.callback());
  ASSERT_TRUE(first);
  // A client that sends junk and one that sends nothing and hangs up.
  for (const char* junk : {"not json", ""}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = id + ".single-instance." + std::to_string(::getuid());
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    (void)!::write(fd, junk, std::strlen(junk));
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
  auto second = si::open_single_instance({id, {"a"}}, nullptr);
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->is_primary());
  ASSERT_TRUE(heard.wait_for(1));
  EXPECT_EQ(heard.launches.size(), 1u);
}

}  // namespace
