// The capture thread: the portable part of a capture (handshake, halt flag, result slot, the rules
// for each delivered frame and for the item's closing). The platform's session does the rest.

#include <fmt/format.h>

#include <condition_variable>
#include <vector>

#include "capture/log_target.hpp"
#include "capture_layer/capture.hpp"
#include "velto_base/panic.hpp"
#include "velto_log/log.hpp"

namespace capture_layer {

using velto_base::Error;
using velto_base::ErrorDomain;
using velto_base::Status;

namespace {

// An error whose display is `outer` and whose causes are those of `inner`.
Error nest(std::string outer, const Error& inner, int code) {
  const auto& texts = inner.texts();
  if (texts.size() <= 1) return Error(std::move(outer), code, ErrorDomain::Kind);
  Error e(texts.back());
  for (std::size_t i = texts.size() - 2; i >= 1; --i)
    e = std::move(e).context(texts[i]);
  return std::move(e).context(std::move(outer)).with_code(code, ErrorDomain::Kind);
}

// The newest handler error of one capture; written by the event handlers, read at the thread's end.
class ResultSlot {
 public:
  void store(Error error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  std::optional<Error> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(error_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<Error> error_;
};

// The session's two events with the rules the capture applies to them.
class EventHandlers final : public CaptureEvents {
 public:
  EventHandlers(std::shared_ptr<HaltFlag> halt, std::shared_ptr<SharedHandler> handler, ResultSlot& slot,
                std::shared_ptr<QuitSignal> quit, std::vector<std::uint8_t>& frame_buffer,
                ContentSize content, std::optional<std::int32_t> title_bar_height)
      : halt_(std::move(halt)),
        handler_(std::move(handler)),
        slot_(slot),
        quit_(std::move(quit)),
        frame_buffer_(frame_buffer),
        last_content_(content),
        title_bar_height_(title_bar_height) {}

  void frame_arrived(CaptureSession& session) override {
    if (halt_->load()) return;  // not even taken from the session
    auto image = session.try_get_next_frame();
    if (!image) {
      VLOG_DEBUG(kLogTarget, "capture: frame dropped: {:#}", image.error());
      return;
    }
    // A resized item: this frame still has the old size; later ones come at the new one.
    if (image->content != last_content_) {
      if (auto s = session.recreate(image->content); s) {
        last_content_ = image->content;
      } else {
        VLOG_DEBUG(kLogTarget, "capture: re-creating the frame source at {}x{} failed: {:#}",
                   image->content.width, image->content.height, s.error());
      }
      return;
    }
    Frame frame(image->surface, image->timestamp, title_bar_height_, frame_buffer_);
    CaptureControl control;
    Status result = handler_->with([&](CaptureHandler& h) { return h.on_frame_arrived(frame, control); });
    if (control.stop_requested() || !result) {
      if (!result) slot_.store(std::move(result.error()));
      halt_->store(true);
      post_quit();
    }
  }

  void closed() override {
    halt_->store(true);
    Status result = handler_->with([](CaptureHandler& h) { return h.on_closed(); });
    if (!result) slot_.store(std::move(result.error()));
    post_quit();
  }

  void ended(std::string_view reason) override {
    halt_->store(true);
    Status result = handler_->with([&](CaptureHandler& h) { return h.on_ended(reason); });
    if (!result) slot_.store(std::move(result.error()));
    post_quit();
  }

 private:
  void post_quit() {
    if (auto s = quit_->post(); !s)
      VLOG_WARN(kLogTarget, "capture: could not end the capture loop: {:#}", s.error());
  }

  std::shared_ptr<HaltFlag> halt_;
  std::shared_ptr<SharedHandler> handler_;
  ResultSlot& slot_;
  std::shared_ptr<QuitSignal> quit_;
  std::vector<std::uint8_t>& frame_buffer_;
  ContentSize last_content_;
  std::optional<std::int32_t> title_bar_height_;
};

}  // namespace

Error capture_session_error(CaptureSessionErrorKind kind, std::string_view detail) {
  std::string text;
  switch (kind) {
    case CaptureSessionErrorKind::Unsupported:
      text = "The Graphics Capture API is not supported on this platform.";
      break;
    case CaptureSessionErrorKind::CursorConfigUnsupported:
      text = "Toggling cursor capture is not supported by the Graphics Capture API on this platform.";
      break;
    case CaptureSessionErrorKind::BorderConfigUnsupported:
      text = "Toggling the capture border is not supported by the Graphics Capture API on this platform.";
      break;
    case CaptureSessionErrorKind::SecondaryWindowsUnsupported:
      text = "Capturing secondary windows is not supported by the Graphics Capture API on this platform.";
      break;
    case CaptureSessionErrorKind::MinimumUpdateIntervalUnsupported:
      text =
          "Setting a minimum update interval is not supported by the Graphics Capture API on this platform.";
      break;
    case CaptureSessionErrorKind::DirtyRegionUnsupported:
      text = "Dirty region tracking is not supported by the Graphics Capture API on this platform.";
      break;
    case CaptureSessionErrorKind::AlreadyStarted:
      text = "The capture has already been started.";
      break;
    case CaptureSessionErrorKind::WindowError:
      return Error(fmt::format("Window error: {}", detail), static_cast<int>(kind), ErrorDomain::Kind);
    case CaptureSessionErrorKind::ItemUnavailable:
    case CaptureSessionErrorKind::PlatformError:
      return Error(std::string(detail), static_cast<int>(kind), ErrorDomain::Kind);
  }
  if (detail.empty()) return Error(std::move(text), static_cast<int>(kind), ErrorDomain::Kind);
  return Error(std::string(detail))
      .context(std::move(text))
      .with_code(static_cast<int>(kind), ErrorDomain::Kind);
}

Error capture_thread_error(CaptureThreadErrorKind kind, const Error* inner) {
  static const Error none;
  const Error& in = inner != nullptr ? *inner : none;
  const int code = static_cast<int>(kind);
  switch (kind) {
    case CaptureThreadErrorKind::FailedToJoinThread:
      return Error("Failed to join thread", code, ErrorDomain::Kind);
    case CaptureThreadErrorKind::ItemConvertFailed: {
      std::string text = "Failed to convert item to `GraphicsCaptureItem`";
      if (in.texts().empty()) return Error(std::move(text), code, ErrorDomain::Kind);
      return in.context(std::move(text)).with_code(code, ErrorDomain::Kind);
    }
    case CaptureThreadErrorKind::GraphicsCaptureApiError:
      return nest(fmt::format("Graphics capture error: {}", in.message()), in, code);
    case CaptureThreadErrorKind::NewHandlerError:
      return nest(fmt::format("New handler error: {}", in.message()), in, code);
    case CaptureThreadErrorKind::FrameHandlerError:
      return nest(fmt::format("Frame handler error: {}", in.message()), in, code);
    case CaptureThreadErrorKind::PlatformError:
      return Error(in).with_code(code, ErrorDomain::Kind);
  }
  return Error(in).with_code(code, ErrorDomain::Kind);
}

// ---- the start channel ----

namespace detail {
struct StartChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<CaptureStarted> message;
  bool sender_closed = false;
  bool receiver_closed = false;
};
}  // namespace detail

std::pair<CaptureStartSender, CaptureStartReceiver> capture_start_channel() {
  auto channel = std::make_shared<detail::StartChannel>();
  return {CaptureStartSender(channel), CaptureStartReceiver(channel)};
}

CaptureStartSender& CaptureStartSender::operator=(CaptureStartSender&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

CaptureStartSender::~CaptureStartSender() {
  close();
}

void CaptureStartSender::close() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->sender_closed = true;
  }
  channel_->changed.notify_all();
  channel_.reset();
}

bool CaptureStartSender::send(CaptureStarted started) {
  if (!channel_) return false;
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver_closed || channel_->message) return false;
    channel_->message = std::move(started);
  }
  channel_->changed.notify_all();
  return true;
}

CaptureStartReceiver& CaptureStartReceiver::operator=(CaptureStartReceiver&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

CaptureStartReceiver::~CaptureStartReceiver() {
  close();
}

void CaptureStartReceiver::close() {
  if (!channel_) return;
  std::optional<CaptureStarted> orphan;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_closed = true;
    orphan = std::exchange(channel_->message, std::nullopt);
  }
  channel_.reset();
  // Nobody could ever stop a capture whose start was not taken.
  if (orphan) {
    orphan->halt->store(true);
    (void)orphan->quit->post();
  }
}

std::optional<CaptureStarted> CaptureStartReceiver::receive() {
  if (!channel_) return std::nullopt;
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait(lock, [&] { return channel_->message || channel_->sender_closed; });
  return std::exchange(channel_->message, std::nullopt);
}

std::optional<CaptureStarted> CaptureStartReceiver::receive_for(std::chrono::milliseconds timeout,
                                                                bool& timed_out) {
  timed_out = false;
  if (!channel_) return std::nullopt;
  std::unique_lock lock(channel_->mutex);
  if (!channel_->changed.wait_for(lock, timeout,
                                  [&] { return channel_->message || channel_->sender_closed; })) {
    timed_out = true;
    return std::nullopt;
  }
  return std::exchange(channel_->message, std::nullopt);
}

// ---- the thread ----

Status capture_thread_main(CaptureThreadArgs args) {
  auto handler = args.new_handler();
  if (!handler)
    return velto_base::fail(capture_thread_error(CaptureThreadErrorKind::NewHandlerError, &handler.error()));
  auto shared = std::make_shared<SharedHandler>(std::move(*handler));
  ResultSlot slot;

  auto opened = args.open_session(args.item, args.options);
  if (!opened) {
    const auto kind = opened.error().code() == static_cast<int>(CaptureSessionErrorKind::ItemUnavailable)
                          ? CaptureThreadErrorKind::ItemConvertFailed
                          : CaptureThreadErrorKind::GraphicsCaptureApiError;
    return velto_base::fail(capture_thread_error(kind, &opened.error()));
  }
  std::unique_ptr<CaptureSession> session = std::move(*opened);
  // Room for one 4K frame, so reading back any frame up to 3840 x 2160 needs no allocation. Only
  // reserved: filling 33 MB before the first frame would delay it (by 200 ms on a busy machine),
  // and most captures never copy into it.
  std::vector<std::uint8_t> frame_buffer;
  frame_buffer.reserve(kFrameBufferBytes);
  auto halt = std::make_shared<HaltFlag>(false);
  auto quit = session->quit_signal();

  if (auto s = session->start_capture(); !s)
    return velto_base::fail(
        capture_thread_error(CaptureThreadErrorKind::GraphicsCaptureApiError, &s.error()));

  if (!args.started.send(CaptureStarted{halt, shared, quit})) {
    // The launcher is gone: nobody could ever stop this capture.
    halt->store(true);
    (void)session->stop_capture();
    return velto_base::fail(Error("capture launcher gone before the capture started",
                                  static_cast<int>(CaptureThreadErrorKind::PlatformError),
                                  ErrorDomain::Kind));
  }

  EventHandlers events(halt, shared, slot, quit, frame_buffer, session->content_size(),
                       session->title_bar_height());
  session->run(events);

  if (auto s = session->stop_capture(); !s) velto_base::panic(s.error().message());
  session.reset();
  if (auto error = slot.take()) {
    return velto_base::fail(capture_thread_error(CaptureThreadErrorKind::FrameHandlerError, &*error));
  }
  return {};
}

namespace detail {
struct ThreadOutcome {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::optional<Status> result;  // nullopt after an abnormal end
};
}  // namespace detail

namespace {

// Marks the thread's end also when its body unwinds.
struct EndMark {
  detail::ThreadOutcome& outcome;
  ~EndMark() {
    {
      std::lock_guard lock(outcome.mutex);
      outcome.ended = true;
    }
    outcome.ended_cv.notify_all();
  }
};

Status joined_result(velto_base::Thread& thread, detail::ThreadOutcome& outcome) {
  if (thread.joinable()) thread.join();
  std::lock_guard lock(outcome.mutex);
  if (!outcome.result)
    return velto_base::fail(capture_thread_error(CaptureThreadErrorKind::FailedToJoinThread));
  Status result = std::move(*outcome.result);
  outcome.result = Status{};  // a second stop reports nothing more
  return result;
}

}  // namespace

RunningCapture::~RunningCapture() {
  (void)stop();
}

RunningCapture& RunningCapture::operator=(RunningCapture&& other) noexcept {
  if (this != &other) {
    (void)stop();
    started_ = std::move(other.started_);
    thread_ = std::move(other.thread_);
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

bool RunningCapture::wait_ended(std::chrono::milliseconds timeout) const {
  if (!outcome_) return true;
  std::unique_lock lock(outcome_->mutex);
  return outcome_->ended_cv.wait_for(lock, timeout, [&] { return outcome_->ended; });
}

Status RunningCapture::stop() {
  if (!thread_.joinable()) return {};
  if (started_.halt) started_.halt->store(true);
  if (started_.quit) {
    if (auto s = started_.quit->post(); !s)
      VLOG_WARN(kLogTarget, "capture: could not end the capture loop: {:#}", s.error());
  }
  return joined_result(thread_, *outcome_);
}

velto_base::Result<RunningCapture> start_capture_thread(
    NewHandler new_handler, CaptureItem item, CaptureOptions options, OpenSession open_session,
    std::optional<std::chrono::milliseconds> handshake_bound) {
  auto [sender, receiver] = capture_start_channel();
  auto outcome = std::make_shared<detail::ThreadOutcome>();
  // std::function needs a copyable body; the arguments move in through a shared box.
  auto args = std::make_shared<CaptureThreadArgs>(
      CaptureThreadArgs{std::move(sender), std::move(new_handler), item, options, std::move(open_session)});
  auto thread = velto_base::spawn_thread({}, [args, outcome] {
    EndMark mark{*outcome};
    CaptureThreadArgs taken = std::move(*args);
    Status result = capture_thread_main(std::move(taken));
    std::lock_guard lock(outcome->mutex);
    outcome->result = std::move(result);
  });
  if (!thread) return velto_base::fail(thread.error());

  bool timed_out = false;
  auto started = handshake_bound ? receiver.receive_for(*handshake_bound, timed_out) : receiver.receive();
  if (timed_out) {
    // Closing the receiver makes a late hand-over fail, and the thread then stops its own capture.
    { auto closing = std::move(receiver); }
    thread->detach();
    VLOG_WARN(kLogTarget, "capture: the capture thread did not come up within {} ms; left to end by itself",
              handshake_bound->count());
    return velto_base::fail(Error("capture start timed out",
                                  static_cast<int>(CaptureThreadErrorKind::PlatformError),
                                  velto_base::ErrorDomain::Kind));
  }
  if (!started) {
    Status result = joined_result(*thread, *outcome);
    if (!result) return velto_base::fail(std::move(result.error()));
    return velto_base::fail(capture_thread_error(CaptureThreadErrorKind::FailedToJoinThread));
  }
  return RunningCapture(std::move(*started), std::move(*thread), std::move(outcome));
}

}  // namespace capture_layer
