#include <gtest/gtest.h>

#include <thread>

#include "qz_core/footage/index_lock.hpp"
#include "velto_testing/temp_dir.hpp"

namespace fs = std::filesystem;
using qz_core::footage::index_mutex;
using qz_core::footage::IndexLock;

TEST(IndexLock, OneLockPerFileWhateverTheSpelling) {
  velto_testing::TempDir dir;
  velto_testing::write_file(dir / "s1/monitor-1/index.jsonl", "");
  fs::create_directory_symlink(dir / "s1", dir / "link");
  fs::path real = dir / "s1/monitor-1/index.jsonl";

  auto held = index_mutex(real);
  for (fs::path alias :
       {dir / "s1/./monitor-1/../monitor-1/index.jsonl", dir / "link/monitor-1/index.jsonl"}) {
    EXPECT_EQ(index_mutex(alias), held) << alias;
  }
  EXPECT_NE(index_mutex(dir / "s1/monitor-2/index.jsonl"), held);  // a file not made yet has its own

  // Relative to the working directory.
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(index_mutex("s1/monitor-1/index.jsonl"), held);
  fs::current_path(cwd);
}

TEST(IndexLock, ExcludesOtherHoldersUntilReleased) {
  velto_testing::TempDir dir;
  fs::path p = dir / "index.jsonl";
  auto m = index_mutex(p);
  std::optional<IndexLock> lock(std::in_place, p);
  std::thread other([&] { EXPECT_FALSE(m->try_lock()); });
  other.join();
  IndexLock moved(std::move(*lock));
  lock.reset();  // the moved-from lock releases nothing
  std::thread still([&] { EXPECT_FALSE(m->try_lock()); });
  still.join();
}

TEST(IndexLock, ManyPathsAndThreads) {
  velto_testing::TempDir dir;
  int counters[4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        int which = (t + i) % 4;
        IndexLock lock(dir / ("s" + std::to_string(which)) / "index.jsonl");
        int v = counters[which];
        std::this_thread::yield();
        counters[which] = v + 1;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  for (int c : counters)
    EXPECT_EQ(c, 1000);
}
