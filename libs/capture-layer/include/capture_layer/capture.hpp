#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "capture_layer/desktop.hpp"
#include "capture_layer/frame.hpp"
#include "velto_base/error.hpp"
#include "velto_base/thread.hpp"

namespace capture_layer {

// Capture options; 0 leaves the platform's default alone.
enum class CursorSetting : std::uint8_t { Default = 0, WithCursor = 1, WithoutCursor = 2 };
enum class BorderSetting : std::uint8_t { Default = 0, WithBorder = 1, WithoutBorder = 2 };
enum class SecondaryWindowsSetting : std::uint8_t { Default = 0, Include = 1, Exclude = 2 };
enum class DirtyRegionSetting : std::uint8_t { Default = 0, ReportOnly = 1, ReportAndRender = 2 };

struct CaptureOptions {
  CursorSetting cursor = CursorSetting::WithoutCursor;
  BorderSetting border = BorderSetting::Default;
  SecondaryWindowsSetting secondary_windows = SecondaryWindowsSetting::Default;
  // Shortest time between two frames; absent: the platform's default (on X11 one frame per 1/30 s).
  std::optional<std::chrono::nanoseconds> min_update_interval;
  DirtyRegionSetting dirty_region = DirtyRegionSetting::Default;
  ColorFormat color_format = kBgra8;
  // Portal captures: where the desktop's grants are kept per source; none asks every time.
  std::shared_ptr<RestoreTokens> restore_tokens;
};

// What to capture: a monitor by the handle Displays::monitor_target gives for it, or a window by
// its handle (the XID on X11).
struct CaptureItem {
  enum class Kind : std::uint8_t { Monitor, Window };
  Kind kind = Kind::Monitor;
  std::int64_t handle = 0;
};

// Handed to the handler with each frame: a stop request ends the capture after the call returns.
class CaptureControl {
 public:
  void stop() { stop_ = true; }
  bool stop_requested() const { return stop_; }

 private:
  bool stop_ = false;
};

// The recorder's side of a capture (the video pipeline). Called under the capture's handler lock,
// so on_frame_arrived and on_closed never overlap.
class CaptureHandler {
 public:
  virtual ~CaptureHandler() = default;
  virtual velto_base::Status on_frame_arrived(Frame& frame, CaptureControl& control) = 0;
  virtual velto_base::Status on_closed() = 0;
  // The desktop ended the capture (CaptureEvents::ended); by default the same as a close.
  virtual velto_base::Status on_ended(std::string_view /*reason*/) { return on_closed(); }
};

// The handler behind the capture's handler lock, shared by the capture thread and its launcher.
// Whoever lets go of it last destroys the handler (the pipeline then finishes its segment).
class SharedHandler {
 public:
  explicit SharedHandler(std::unique_ptr<CaptureHandler> handler) : handler_(std::move(handler)) {}

  // Runs `f(handler)` with the lock held.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(*handler_);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<CaptureHandler> handler_;
};

// Set when the capture is ending; frames are ignored from then on. Shared by the capture thread,
// its event handlers and the launcher.
using HaltFlag = std::atomic<bool>;

// Ends a capture thread's event loop; may be used from any thread, also after the loop ended.
class QuitSignal {
 public:
  virtual ~QuitSignal() = default;
  virtual velto_base::Status post() = 0;
};

struct ContentSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ContentSize&, const ContentSize&) = default;
};

// One image taken from a session, valid until the session's next call.
struct CapturedImage {
  Surface surface;
  std::int64_t timestamp = 0;  // capture time, 100 ns units of a monotonic clock
  ContentSize content;         // the item's size now (differs from the surface's after a resize)
};

class CaptureSession;

// What a running session reports, on the thread that runs it.
class CaptureEvents {
 public:
  virtual ~CaptureEvents() = default;
  // A frame is due; the receiver takes it with session.try_get_next_frame().
  virtual void frame_arrived(CaptureSession& session) = 0;
  // The captured item went away (a window closed, a monitor unplugged, the display lost).
  virtual void closed() = 0;
  // The desktop ended the capture while the item may still be there (a portal's screen cast
  // revoked, its compositor restarted): a new capture of the same item may work.
  virtual void ended(std::string_view reason) = 0;
};

// The error kinds of a capture session, as the Error's code; the message is the display text.
enum class CaptureSessionErrorKind : int {
  Unsupported = 1,                   // "The Graphics Capture API is not supported on this platform."
  CursorConfigUnsupported,           // "Toggling cursor capture is not supported by the Graphics ..."
  BorderConfigUnsupported,           // "Toggling the capture border is not supported by the ..."
  SecondaryWindowsUnsupported,       // "Capturing secondary windows is not supported by the ..."
  MinimumUpdateIntervalUnsupported,  // "Setting a minimum update interval is not supported by the ..."
  DirtyRegionUnsupported,            // "Dirty region tracking is not supported by the ..."
  AlreadyStarted,                    // "The capture has already been started."
  WindowError,                       // "Window error: {}"
  ItemUnavailable,                   // the item does not exist (the thread reports ItemConvertFailed)
  PlatformError,                     // the platform's own text
};

// One capture of a monitor or a window (capture_x11.cpp on an X11 desktop, capture_pipewire.cpp
// through the ScreenCast portal on a Wayland one): its frame source, its change notifications and
// its teardown. Used by one capture thread; only quit_signal() is shared.
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;  // releases whatever stop_capture did not

  // The item's size when the session was created.
  virtual ContentSize content_size() const = 0;
  // Window items: the height of the window frame above the client area; nullopt for monitors.
  virtual std::optional<std::int32_t> title_bar_height() const = 0;
  virtual std::shared_ptr<QuitSignal> quit_signal() const = 0;

  // Fails with AlreadyStarted the second time.
  virtual velto_base::Status start_capture() = 0;
  // Runs the event loop on the calling thread until the quit signal is posted, reporting frames
  // (one at a time, each only after the previous report returned) and the item's closing.
  virtual void run(CaptureEvents& events) = 0;
  // Takes the current image; a failure drops this frame only.
  virtual velto_base::Result<CapturedImage> try_get_next_frame() = 0;
  // Makes later images come at `size` (after the item was resized).
  virtual velto_base::Status recreate(ContentSize size) = 0;
  // Releases the platform objects; failures carry the step's text.
  virtual velto_base::Status stop_capture() = 0;
};

// Opens a session for `item` with its own connection to the display server. The item must exist
// (else ItemUnavailable); options the platform cannot honour give their Unsupported kinds.
velto_base::Result<std::unique_ptr<CaptureSession>> open_capture_session(const CaptureItem& item,
                                                                         const CaptureOptions& options);

// Whether the capture border can be switched off (on X11 there is none to draw: WithoutBorder).
BorderSetting border_toggle_supported();

// The capture thread's results, as the Error's code; the message is the display text.
enum class CaptureThreadErrorKind : int {
  FailedToJoinThread = 1,   // "Failed to join thread"
  ItemConvertFailed,        // "Failed to convert item to `GraphicsCaptureItem`"
  GraphicsCaptureApiError,  // "Graphics capture error: {}"
  NewHandlerError,          // "New handler error: {}"
  FrameHandlerError,        // "Frame handler error: {}"
  PlatformError,            // the platform's own text
};

// An error of the kind with its display text. `detail` fills the placeholder of WindowError, is the
// whole text of ItemUnavailable and PlatformError, and is a cause below the fixed texts.
velto_base::Error capture_session_error(CaptureSessionErrorKind kind, std::string_view detail = {});
// The thread error of `kind`; for the kinds with a placeholder, `inner`'s display fills it and its
// causes follow.
velto_base::Error capture_thread_error(CaptureThreadErrorKind kind, const velto_base::Error* inner = nullptr);

// ---- the capture thread ----

// What a capture thread hands its launcher once the capture runs.
struct CaptureStarted {
  std::shared_ptr<HaltFlag> halt;
  std::shared_ptr<SharedHandler> handler;
  std::shared_ptr<QuitSignal> quit;
};

namespace detail {
struct StartChannel;
}

// The two ends of a one-shot channel that carries CaptureStarted from the thread to the launcher.
class CaptureStartSender {
 public:
  explicit CaptureStartSender(std::shared_ptr<detail::StartChannel> channel) : channel_(std::move(channel)) {}
  CaptureStartSender(CaptureStartSender&&) noexcept = default;
  CaptureStartSender& operator=(CaptureStartSender&&) noexcept;
  ~CaptureStartSender();  // closes the channel: a waiting receiver then gets nothing
  // False when the receiver is gone.
  bool send(CaptureStarted started);

 private:
  void close();
  std::shared_ptr<detail::StartChannel> channel_;
};

class CaptureStartReceiver {
 public:
  explicit CaptureStartReceiver(std::shared_ptr<detail::StartChannel> channel)
      : channel_(std::move(channel)) {}
  CaptureStartReceiver(CaptureStartReceiver&&) noexcept = default;
  CaptureStartReceiver& operator=(CaptureStartReceiver&&) noexcept;
  ~CaptureStartReceiver();  // a capture that started but was never received is stopped
  // Waits for the message; nullopt when the sender closed without sending (the thread ended).
  std::optional<CaptureStarted> receive();
  // As receive, waiting at most `timeout`; `timed_out` tells a late thread from an ended one.
  std::optional<CaptureStarted> receive_for(std::chrono::milliseconds timeout, bool& timed_out);

 private:
  void close();
  std::shared_ptr<detail::StartChannel> channel_;
};

std::pair<CaptureStartSender, CaptureStartReceiver> capture_start_channel();

// Builds the recorder's handler; runs on the capture thread before the session exists.
using NewHandler = std::function<velto_base::Result<std::unique_ptr<CaptureHandler>>()>;
using OpenSession = std::function<velto_base::Result<std::unique_ptr<CaptureSession>>(const CaptureItem&,
                                                                                      const CaptureOptions&)>;

// Everything that moves into a capture thread.
struct CaptureThreadArgs {
  CaptureStartSender started;
  NewHandler new_handler;
  CaptureItem item;
  CaptureOptions options;
  OpenSession open_session = open_capture_session;
};

// The body of a capture thread: builds the handler, opens and starts the session, hands the halt
// flag, the handler and the quit signal to the launcher, then delivers frames until the quit signal
// is posted. Returns FrameHandlerError when a handler error was stored, else success; errors before
// the hand-over end the thread at once.
velto_base::Status capture_thread_main(CaptureThreadArgs args);

namespace detail {
struct ThreadOutcome;
}

// A capture thread that came up: what the launcher keeps to stop it.
class RunningCapture {
 public:
  RunningCapture(CaptureStarted started, velto_base::Thread thread,
                 std::shared_ptr<detail::ThreadOutcome> outcome)
      : started_(std::move(started)), thread_(std::move(thread)), outcome_(std::move(outcome)) {}
  RunningCapture(RunningCapture&&) noexcept = default;
  RunningCapture& operator=(RunningCapture&& other) noexcept;  // stops this capture first
  ~RunningCapture();                                           // stops

  const std::shared_ptr<HaltFlag>& halt() const { return started_.halt; }
  const std::shared_ptr<SharedHandler>& handler() const { return started_.handler; }

  // True once the thread has returned, waiting up to `timeout` for it (a capture ends by itself
  // when its item closes or its handler asks).
  bool wait_ended(std::chrono::milliseconds timeout) const;
  // Sets the halt flag, ends the event loop and joins the thread. Returns the thread's result the
  // first time (FailedToJoinThread when it ended abnormally), success after that.
  velto_base::Status stop();

 private:
  CaptureStarted started_;
  velto_base::Thread thread_;
  std::shared_ptr<detail::ThreadOutcome> outcome_;
};

// Starts a capture thread and waits until its capture runs. When the thread ends before that, it
// is joined and its own error returned (FailedToJoinThread when it ended abnormally). With a
// `handshake_bound`, a thread that has not come up by then is left to end by itself (it stops its
// capture once it finds nobody waiting) and the start fails with "capture start timed out".
velto_base::Result<RunningCapture> start_capture_thread(
    NewHandler new_handler, CaptureItem item, CaptureOptions options,
    OpenSession open_session = open_capture_session,
    std::optional<std::chrono::milliseconds> handshake_bound = std::nullopt);

}  // namespace capture_layer
