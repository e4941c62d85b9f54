#include <gtest/gtest.h>

#include <thread>

#include "qz_core/notify.hpp"

using namespace qz_core::notify;
using Kind = velto_base::RecvError::Kind;

namespace {
ClipStatusEvent ev(int n) {
  return ClipStatusEvent{"t" + std::to_string(n), "ready"};
}
}  // namespace

TEST(ClipStatusChannel, PublishBeforeSubscribeIsNotSeen) {
  ClipStatusChannel ch(kClipStatusCapacity);
  EXPECT_EQ(ch.send(ev(1)), 0u);
  auto rx = ch.subscribe();
  EXPECT_EQ(rx.try_recv().error().kind, Kind::Empty);
  ch.send(ev(2));
  EXPECT_EQ(rx.try_recv(), ev(2));

  // The process-wide channel behaves the same.
  publish_clip_status("before", "failed");
  auto global = subscribe_clip_status();
  EXPECT_EQ(global.try_recv().error().kind, Kind::Empty);
  publish_clip_status("after", "no_footage");
  EXPECT_EQ(global.try_recv(), (ClipStatusEvent{"after", "no_footage"}));
  EXPECT_EQ(&clip_status_channel(), &clip_status_channel());
}

TEST(ClipStatusChannel, EveryReceiverGetsEveryMessageInOrder) {
  ClipStatusChannel ch(kClipStatusCapacity);
  auto a = ch.subscribe();
  auto b = ch.subscribe();
  EXPECT_EQ(ch.send(ev(1)), 2u);
  ch.send(ev(2));
  for (auto* rx : {&a, &b}) {
    EXPECT_EQ(rx->try_recv(), ev(1));
    EXPECT_EQ(rx->try_recv(), ev(2));
    EXPECT_EQ(rx->try_recv().error().kind, Kind::Empty);
  }
}

TEST(ClipStatusChannel, LaggingReceiverIsToldOnceThenGoesOnWithTheOldestHeld) {
  struct Case {
    int sent;
    std::uint64_t skipped;
  } cases[] = {{64, 0}, {65, 1}, {130, 66}};
  for (const auto& c : cases) {
    ClipStatusChannel ch(kClipStatusCapacity);
    auto slow = ch.subscribe();
    auto fast = ch.subscribe();
    for (int i = 1; i <= c.sent; ++i) {
      ch.send(ev(i));
      EXPECT_EQ(fast.try_recv(), ev(i));
    }
    int first = 1;
    if (c.skipped > 0) {
      EXPECT_EQ(slow.try_recv().error(), (velto_base::RecvError{Kind::Lagged, c.skipped})) << c.sent;
      first = static_cast<int>(c.skipped) + 1;
    }
    for (int i = first; i <= c.sent; ++i)
      ASSERT_EQ(slow.try_recv(), ev(i)) << c.sent;
    EXPECT_EQ(slow.try_recv().error().kind, Kind::Empty);
  }
}

TEST(ClipStatusChannel, ReceiversComeAndGo) {
  ClipStatusChannel ch(4);
  {
    auto gone = ch.subscribe();
    EXPECT_EQ(ch.receiver_count(), 1u);
  }
  EXPECT_EQ(ch.receiver_count(), 0u);
  EXPECT_EQ(ch.send(ev(1)), 0u);

  auto rx = ch.subscribe();
  auto moved = std::move(rx);
  EXPECT_EQ(ch.receiver_count(), 1u);
  ch.send(ev(2));
  EXPECT_EQ(moved.try_recv(), ev(2));
}

TEST(ClipStatusChannel, BlockingReceiveWakesOnSendAndOnStop) {
  ClipStatusChannel ch(kClipStatusCapacity);
  auto rx = ch.subscribe();
  std::thread sender([&] { ch.send(ev(7)); });
  EXPECT_EQ(rx.recv(), ev(7));
  sender.join();

  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(rx.recv(stop.get_token()).error().kind, Kind::Empty);
  stopper.join();

  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)).error().kind, Kind::Empty);
}

TEST(ClipStatusChannel, ReceiverOutlivingItsChannelDrainsThenSeesClosed) {
  auto ch = std::make_unique<ClipStatusChannel>(kClipStatusCapacity);
  auto rx = ch->subscribe();
  ch->send(ev(1));
  ch.reset();
  EXPECT_EQ(rx.recv(), ev(1));
  EXPECT_EQ(rx.recv().error().kind, Kind::Closed);
}
