#include "qz_core/orchestrator/mixdown.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace qz_core::orchestrator;

TEST(MixdownSlot, FirstRegistrationWins) {
  using qz_core::orchestrator::MixdownFn;
  using qz_core::orchestrator::MixdownSlot;
  auto a = [](const std::filesystem::path&, const std::filesystem::path&,
              const std::filesystem::path&) -> velto_base::Status { return {}; };
  auto b = [](const std::filesystem::path&, const std::filesystem::path&,
              const std::filesystem::path&) -> velto_base::Status { return velto_base::fail("b"); };

  MixdownSlot slot;
  EXPECT_EQ(slot.get(), nullptr);  // nothing registered: clip jobs keep the first track
  EXPECT_FALSE(slot.set(MixdownFn{}));
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_TRUE(slot.set(a));
  EXPECT_FALSE(slot.set(b));
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_TRUE((*slot.get())("1.m4a", "2.m4a", "out.m4a"));

  // The process-wide slot, concurrently: exactly one of the racing registrations is kept.
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back(
        [&, i] { qz_core::orchestrator::register_mixdown(i == 0 ? MixdownFn(a) : MixdownFn(b)); });
  }
  for (auto& t : racers)
    t.join();
  const MixdownFn* kept = qz_core::orchestrator::registered_mixdown();
  ASSERT_NE(kept, nullptr);
  bool kept_a = static_cast<bool>((*kept)("1", "2", "3"));
  qz_core::orchestrator::register_mixdown(kept_a ? MixdownFn(b) : MixdownFn(a));
  EXPECT_EQ(static_cast<bool>((*qz_core::orchestrator::registered_mixdown())("1", "2", "3")), kept_a);
}
