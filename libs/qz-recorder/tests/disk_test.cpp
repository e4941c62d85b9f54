#include <gtest/gtest.h>

#include "qz_recorder/disk.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

namespace disk = qz_recorder::disk;
using velto_log::Level;

namespace {
disk::FreeBytesQuery fixed(std::uint64_t free) {
  return [free](const std::filesystem::path&) -> velto_base::Result<std::uint64_t> { return free; };
}
}  // namespace

TEST(Disk, ThresholdsAtTheirBoundaries) {
  constexpr std::uint64_t kMin = disk::kDefaultMinFreeBytes;
  struct Case {
    std::uint64_t free, minimum;
    std::optional<std::string> refusal;
  } cases[] = {
      {kMin, kMin,
       "not enough free disk space on the recording drive (200 MB free; recording needs more than 200 MB) — "
       "free "
       "up space and try again"},
      {kMin + 1, kMin, std::nullopt},
      {209'715'199, kMin,
       "not enough free disk space on the recording drive (199 MB free; recording needs more than 200 MB) — "
       "free "
       "up space and try again"},
      {0, kMin,
       "not enough free disk space on the recording drive (0 MB free; recording needs more than 200 MB) — "
       "free up "
       "space and try again"},
      {UINT64_MAX, kMin, std::nullopt},
      {0, 0,
       "not enough free disk space on the recording drive (0 MB free; recording needs more than 0 MB) — free "
       "up "
       "space and try again"},
      {1, 0, std::nullopt},
      // Binary megabytes, rounded down.
      {(5ull << 20) - 1, 5ull << 20,
       "not enough free disk space on the recording drive (4 MB free; recording needs more than 5 MB) — free "
       "up "
       "space and try again"},
  };
  for (const auto& c : cases) {
    auto status = disk::ensure_free_space("/footage", c.minimum, fixed(c.free));
    if (c.refusal) {
      ASSERT_FALSE(status) << c.free;
      EXPECT_EQ(status.error().message(), *c.refusal);
    } else {
      EXPECT_TRUE(status) << c.free;
    }
  }
}

TEST(Disk, FailedQueryWarnsAndAllowsTheStart) {
  velto_log::testing::Capture cap;
  auto failing = [](const std::filesystem::path&) -> velto_base::Result<std::uint64_t> {
    return velto_base::fail(velto_base::Error("No such file or directory").context("statvfs"));
  };
  EXPECT_TRUE(disk::ensure_free_space("/footage", disk::kDefaultMinFreeBytes, failing));
  EXPECT_TRUE(cap.contains(Level::Warn,
                           "disk: free-space query failed for /footage (statvfs: No such file or directory); "
                           "allowing start"));
}

TEST(Disk, RealQuery) {
  velto_testing::TempDir dir;
  auto free = disk::free_bytes(dir.path());
  ASSERT_TRUE(free) << free.error().chain();
  EXPECT_GT(*free, 0u);

  auto missing = disk::free_bytes(dir / "not-there");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "statvfs: No such file or directory");

  // A root that does not exist yet: the start goes ahead with a warning.
  velto_log::testing::Capture cap;
  EXPECT_TRUE(disk::ensure_free_space(dir / "not-there", disk::kDefaultMinFreeBytes));
  EXPECT_EQ(cap.messages(Level::Warn).size(), 1u);
}
