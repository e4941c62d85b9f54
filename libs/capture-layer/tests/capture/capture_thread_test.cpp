// The capture thread's own rules, over a scripted session: what reaches the handler, what ends the
// capture, and which error the thread reports.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>
#include <variant>

#include "capture_layer/capture.hpp"

using namespace capture_layer;
using velto_base::Status;

namespace {

using namespace std::chrono_literals;

struct Quit final : QuitSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool posted = false;
  Status post() override {
    {
      std::lock_guard lock(mutex);
      posted = true;
    }
    cv.notify_all();
    return {};
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return posted; });
  }
};

// One step of a session's life: a frame whose item has `content` size (nullopt: the grab fails),
// or the item closing.
struct FrameStep {
  std::optional<ContentSize> content;
};
struct CloseStep {};
// The source ended for good with the item still there (a stream the system stopped).
struct EndedStep {
  std::string reason;
};
using Step = std::variant<FrameStep, CloseStep, EndedStep>;

// What the fake session saw; outlives the session.
struct SessionLog {
  std::mutex mutex;
  int grabs = 0;
  std::vector<ContentSize> recreated;
  int stops = 0;
};

class ScriptedSession final : public CaptureSession {
 public:
  ScriptedSession(ContentSize size, std::deque<Step> steps, std::shared_ptr<SessionLog> log,
                  Status start = {}, Status teardown = {})
      : size_(size),
        surface_(size),
        steps_(std::move(steps)),
        log_(std::move(log)),
        start_(std::move(start)),
        teardown_(std::move(teardown)),
        quit_(std::make_shared<Quit>()),
        pixels_(std::size_t{1024} * 1024 * 4) {}

  ContentSize content_size() const override { return size_; }
  std::optional<std::int32_t> title_bar_height() const override { return 23; }
  std::shared_ptr<QuitSignal> quit_signal() const override { return quit_; }
  Status start_capture() override { return start_; }

  // Plays every step, also after a quit was posted (a real session may still have events queued),
  // then waits for the quit.
  void run(CaptureEvents& events) override {
    for (const Step& step : steps_) {
      if (const auto* frame = std::get_if<FrameStep>(&step)) {
        current_ = frame->content;
        events.frame_arrived(*this);
      } else if (const auto* ended = std::get_if<EndedStep>(&step)) {
        events.ended(ended->reason);
      } else {
        events.closed();
      }
    }
    quit_->wait();
  }

  velto_base::Result<CapturedImage> try_get_next_frame() override {
    std::lock_guard lock(log_->mutex);
    ++log_->grabs;
    if (!current_) return velto_base::fail("grab failed");
    CapturedImage image;
    image.surface = Surface{.bytes = std::span<const std::uint8_t>(pixels_).first(
                                std::size_t{surface_.width} * surface_.height * 4),
                            .width = surface_.width,
                            .height = surface_.height,
                            .row_pitch = surface_.width * 4};
    image.timestamp = ++clock_;
    image.content = *current_;
    return image;
  }

  Status recreate(ContentSize size) override {
    std::lock_guard lock(log_->mutex);
    log_->recreated.push_back(size);
    surface_ = size;
    return {};
  }

  Status stop_capture() override {
    std::lock_guard lock(log_->mutex);
    ++log_->stops;
    return teardown_;
  }

 private:
  ContentSize size_, surface_;
  std::deque<Step> steps_;
  std::shared_ptr<SessionLog> log_;
  Status start_, teardown_;
  std::shared_ptr<Quit> quit_;
  std::vector<std::uint8_t> pixels_;
  std::optional<ContentSize> current_;
  std::int64_t clock_ = 0;
};

// What the handler saw; outlives the handler.
struct HandlerLog {
  std::mutex mutex;
  std::vector<ContentSize> frames;
  std::vector<std::optional<std::int32_t>> title_bars;
  int closed = 0;
  std::vector<std::string> ended;
  bool destroyed = false;
};

struct HandlerScript {
  int stop_at = 0;  // 1-based frame that asks to stop; 0: never
  int fail_at = 0;  // 1-based frame that fails
  bool fail_closed = false;
};

class RecordingHandler final : public CaptureHandler {
 public:
  RecordingHandler(std::shared_ptr<HandlerLog> log, HandlerScript script)
      : log_(std::move(log)), script_(script) {}
  ~RecordingHandler() override {
    std::lock_guard lock(log_->mutex);
    log_->destroyed = true;
  }
  Status on_frame_arrived(Frame& frame, CaptureControl& control) override {
    std::lock_guard lock(log_->mutex);
    log_->frames.push_back({frame.width(), frame.height()});
    log_->title_bars.push_back(frame.title_bar_height());
    const int n = static_cast<int>(log_->frames.size());
    if (n == script_.stop_at) control.stop();
    if (n == script_.fail_at)
      return velto_base::fail(velto_base::Error("cause").context("encode_frame failed"));
    return {};
  }
  Status on_closed() override {
    std::lock_guard lock(log_->mutex);
    ++log_->closed;
    if (script_.fail_closed) return velto_base::fail("finalise failed");
    return {};
  }
  Status on_ended(std::string_view reason) override {
    std::lock_guard lock(log_->mutex);
    log_->ended.emplace_back(reason);
    return {};
  }

 private:
  std::shared_ptr<HandlerLog> log_;
  HandlerScript script_;
};

struct Harness {
  std::shared_ptr<SessionLog> session_log = std::make_shared<SessionLog>();
  std::shared_ptr<HandlerLog> handler_log = std::make_shared<HandlerLog>();

  velto_base::Result<RunningCapture> start(std::deque<Step> steps, HandlerScript script = {},
                                           ContentSize size = {640, 480}, Status start_result = {},
                                           Status teardown = {}) {
    auto hl = handler_log;
    auto sl = session_log;
    return start_capture_thread(
        [hl, script]() -> velto_base::Result<std::unique_ptr<CaptureHandler>> {
          return std::make_unique<RecordingHandler>(hl, script);
        },
        CaptureItem{CaptureItem::Kind::Window, 42}, CaptureOptions{},
        [=](const CaptureItem&,
            const CaptureOptions&) -> velto_base::Result<std::unique_ptr<CaptureSession>> {
          return std::make_unique<ScriptedSession>(size, steps, sl, start_result, teardown);
        });
  }
};

// Waits until the handler has seen `n` frames (the thread delivers them after the start returns).
bool frames_seen(HandlerLog& log, std::size_t n) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(log.mutex);
      if (log.frames.size() >= n) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

FrameStep frame(std::uint32_t w, std::uint32_t h) {
  return FrameStep{ContentSize{w, h}};
}

}  // namespace

TEST(CaptureThread, DeliversFramesUntilStopped) {
  Harness h;
  auto capture = h.start({frame(640, 480), frame(640, 480), frame(640, 480)});
  ASSERT_TRUE(capture) << capture.error().chain();
  ASSERT_TRUE(frames_seen(*h.handler_log, 3));
  EXPECT_FALSE(capture->wait_ended(50ms));  // runs until told
  EXPECT_TRUE(capture->stop());
  EXPECT_TRUE(capture->halt()->load());
  std::lock_guard lock(h.handler_log->mutex);
  EXPECT_EQ(h.handler_log->frames.size(), 3u);
  EXPECT_EQ(h.handler_log->title_bars.front(), 23);
  EXPECT_EQ(h.handler_log->closed, 0);
  EXPECT_EQ(h.session_log->stops, 1);
  EXPECT_FALSE(h.handler_log->destroyed);  // the launcher still holds it
}

TEST(CaptureThread, TheLastHolderDestroysTheHandler) {
  Harness h;
  {
    auto capture = h.start({frame(640, 480)});
    ASSERT_TRUE(capture);
    ASSERT_TRUE(frames_seen(*h.handler_log, 1));
    EXPECT_TRUE(capture->stop());
    std::lock_guard lock(h.handler_log->mutex);
    EXPECT_FALSE(h.handler_log->destroyed);
  }
  std::lock_guard lock(h.handler_log->mutex);
  EXPECT_TRUE(h.handler_log->destroyed);
}

TEST(CaptureThread, AResizedItemDropsOneFrameAndRecreatesTheSource) {
  Harness h;
  auto capture = h.start({frame(640, 480), frame(800, 600), frame(800, 600), frame(800, 600)});
  ASSERT_TRUE(capture);
  ASSERT_TRUE(frames_seen(*h.handler_log, 3));
  EXPECT_TRUE(capture->stop());
  std::lock_guard lock(h.handler_log->mutex);
  ASSERT_EQ(h.handler_log->frames.size(), 3u);
  EXPECT_EQ(h.handler_log->frames[0], (ContentSize{640, 480}));
  EXPECT_EQ(h.handler_log->frames[1], (ContentSize{800, 600}));
  EXPECT_EQ(h.session_log->recreated, (std::vector<ContentSize>{{800, 600}}));
}

TEST(CaptureThread, AFailedGrabDropsOnlyThatFrame) {
  Harness h;
  auto capture = h.start({frame(640, 480), FrameStep{}, frame(640, 480)});
  ASSERT_TRUE(capture);
  ASSERT_TRUE(frames_seen(*h.handler_log, 2));
  EXPECT_TRUE(capture->stop());
  std::lock_guard lock(h.handler_log->mutex);
  EXPECT_EQ(h.handler_log->frames.size(), 2u);
}

TEST(CaptureThread, AStopRequestEndsTheCaptureAndLaterFramesAreNotTaken) {
  Harness h;
  auto capture =
      h.start({frame(640, 480), frame(640, 480), frame(640, 480), frame(640, 480)}, {.stop_at = 2});
  ASSERT_TRUE(capture);
  EXPECT_TRUE(capture->wait_ended(5s));  // ended by itself
  EXPECT_TRUE(capture->stop());
  std::lock_guard lock(h.handler_log->mutex);
  EXPECT_EQ(h.handler_log->frames.size(), 2u);
  EXPECT_EQ(h.session_log->grabs, 2);
}

TEST(CaptureThread, ClosingRunsOnClosedAndEndsWithSuccess) {
  Harness h;
  auto capture = h.start({frame(640, 480), CloseStep{}, frame(640, 480)});
  ASSERT_TRUE(capture);
  EXPECT_TRUE(capture->wait_ended(5s));
  EXPECT_TRUE(capture->stop());
  std::lock_guard lock(h.handler_log->mutex);
  EXPECT_EQ(h.handler_log->closed, 1);
  EXPECT_EQ(h.handler_log->frames.size(), 1u);  // the frame after the close was not delivered
}

TEST(CaptureThread, AStreamThatEndsReachesTheHandlerWithItsReasonAndEndsTheCapture) {
  Harness h;
  auto capture = h.start({frame(640, 480), EndedStep{"the portal ended the stream"}, frame(640, 480)});
  ASSERT_TRUE(capture);
  EXPECT_TRUE(capture->wait_ended(5s));  // ended by itself
  EXPECT_TRUE(capture->stop());
  std::lock_guard lock(h.handler_log->mutex);
  EXPECT_EQ(h.handler_log->ended, std::vector<std::string>{"the portal ended the stream"});
  EXPECT_EQ(h.handler_log->closed, 0);
  EXPECT_EQ(h.handler_log->frames.size(), 1u);  // nothing after the end was delivered
}

TEST(CaptureThread, HandlerErrorsEndTheCaptureAndTheNewestOneIsReported) {
  struct Case {
    std::deque<Step> steps;
    HandlerScript script;
    const char* text;
    std::size_t frames;
  } cases[] = {
      {{frame(640, 480), frame(640, 480), frame(640, 480)},
       {.fail_at = 2},
       "Frame handler error: encode_frame failed",
       2},
      {{frame(640, 480), CloseStep{}},
       {.fail_at = 1, .fail_closed = true},
       "Frame handler error: finalise failed",
       1},
      {{CloseStep{}}, {.fail_closed = true}, "Frame handler error: finalise failed", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    Harness h;
    auto capture = h.start(c.steps, c.script);
    ASSERT_TRUE(capture);
    EXPECT_TRUE(capture->wait_ended(5s));
    auto result = capture->stop();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.text);
    EXPECT_EQ(result.error().code(), static_cast<int>(CaptureThreadErrorKind::FrameHandlerError));
    EXPECT_TRUE(capture->stop());  // reported once
    std::lock_guard lock(h.handler_log->mutex);
    EXPECT_EQ(h.handler_log->frames.size(), c.frames);
  }
  Harness chained;
  auto capture = chained.start({frame(640, 480)}, {.fail_at = 1});
  ASSERT_TRUE(capture);
  EXPECT_TRUE(capture->wait_ended(5s));
  auto result = capture->stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "Frame handler error: encode_frame failed: cause");
}

TEST(CaptureThread, ErrorsBeforeTheCaptureRunsComeBackFromTheStart) {
  using Kind = CaptureSessionErrorKind;
  struct Case {
    const char* name;
    std::optional<velto_base::Error> handler_error, open_error;
    Status start_result;
    const char* text;
    const char* chain;
  } cases[] = {
      {"handler",
       velto_base::Error("open_encoder seq 0: disk full"),
       std::nullopt,
       {},
       "New handler error: open_encoder seq 0: disk full",
       "New handler error: open_encoder seq 0: disk full"},
      {"item",
       std::nullopt,
       capture_session_error(Kind::ItemUnavailable, "window 42 does not exist"),
       {},
       "Failed to convert item to `GraphicsCaptureItem`",
       "Failed to convert item to `GraphicsCaptureItem`: window 42 does not exist"},
      {"cursor",
       std::nullopt,
       capture_session_error(Kind::CursorConfigUnsupported),
       {},
       "Graphics capture error: Toggling cursor capture is not supported by the Graphics Capture API on this "
       "platform.",
       nullptr},
      {"unsupported",
       std::nullopt,
       capture_session_error(Kind::Unsupported, "X11 capture needs the DAMAGE extension"),
       {},
       "Graphics capture error: The Graphics Capture API is not supported on this platform.",
       "Graphics capture error: The Graphics Capture API is not supported on this platform.: X11 capture "
       "needs the "
       "DAMAGE extension"},
      {"started", std::nullopt, std::nullopt, velto_base::fail(capture_session_error(Kind::AlreadyStarted)),
       "Graphics capture error: The capture has already been started.", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<SessionLog>();
    auto hl = std::make_shared<HandlerLog>();
    auto result = start_capture_thread(
        [&]() -> velto_base::Result<std::unique_ptr<CaptureHandler>> {
          if (c.handler_error) return velto_base::fail(*c.handler_error);
          return std::make_unique<RecordingHandler>(hl, HandlerScript{});
        },
        CaptureItem{CaptureItem::Kind::Window, 42}, CaptureOptions{},
        [&](const CaptureItem&,
            const CaptureOptions&) -> velto_base::Result<std::unique_ptr<CaptureSession>> {
          if (c.open_error) return velto_base::fail(*c.open_error);
          return std::make_unique<ScriptedSession>(ContentSize{640, 480}, std::deque<Step>{}, log,
                                                   c.start_result);
        });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.text);
    if (c.chain != nullptr) {
      EXPECT_EQ(result.error().chain(), c.chain);
    }
  }
}

TEST(CaptureThread, AFailedTeardownIsAnAbnormalEnd) {
  Harness h;
  auto capture =
      h.start({frame(640, 480)}, {}, {640, 480}, {}, velto_base::fail("Failed to Close Frame Pool"));
  ASSERT_TRUE(capture);
  auto result = capture->stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to join thread");
  EXPECT_EQ(result.error().code(), static_cast<int>(CaptureThreadErrorKind::FailedToJoinThread));
}

TEST(CaptureThread, StartChannelEnds) {
  {
    auto [sender, receiver] = capture_start_channel();
    { auto gone = std::move(sender); }
    EXPECT_FALSE(receiver.receive());  // the thread ended without starting
  }
  {
    auto [sender, receiver] = capture_start_channel();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(CaptureStarted{}));  // the launcher is gone
  }
  {
    // A start that was sent but never taken: the capture is told to end, else it would run on
    // with nobody able to stop it.
    auto quit = std::make_shared<Quit>();
    auto halt = std::make_shared<HaltFlag>(false);
    auto [sender, receiver] = capture_start_channel();
    EXPECT_TRUE(sender.send(CaptureStarted{halt, nullptr, quit}));
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(halt->load());
    EXPECT_TRUE(quit->posted);
  }
}

TEST(CaptureThread, ABoundedStartGivesUpOnALateThreadWhichThenStopsItself) {
  auto log = std::make_shared<SessionLog>();
  auto hl = std::make_shared<HandlerLog>();
  const auto t0 = std::chrono::steady_clock::now();
  auto result = start_capture_thread(
      [hl]() -> velto_base::Result<std::unique_ptr<CaptureHandler>> {
        return std::make_unique<RecordingHandler>(hl, HandlerScript{});
      },
      CaptureItem{CaptureItem::Kind::Window, 42}, CaptureOptions{},
      [log](const CaptureItem&,
            const CaptureOptions&) -> velto_base::Result<std::unique_ptr<CaptureSession>> {
        std::this_thread::sleep_for(500ms);  // a display server that answers late
        return std::make_unique<ScriptedSession>(ContentSize{640, 480}, std::deque<Step>{}, log);
      },
      100ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "capture start timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
  // The thread comes up, finds nobody waiting and stops its own capture.
  bool stopped = false;
  for (int i = 0; i < 300 && !stopped; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(log->mutex);
    stopped = log->stops == 1;
  }
  EXPECT_TRUE(stopped);
}
