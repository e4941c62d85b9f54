#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "capture_layer/frame.hpp"
#include "velto_base/error.hpp"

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
  std::optional<std::chrono::nanoseconds> min_update_interval;
  DirtyRegionSetting dirty_region = DirtyRegionSetting::Default;
  ColorFormat color_format = kBgra8;
};

// What to capture: a monitor by its 1-based index in the enumeration order, or a window by handle.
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
};

// The capture session errors, as the Error's code; the message is the display text.
enum class CaptureSessionErrorKind : int {
  Unsupported = 1,
  CursorConfigUnsupported,
  BorderConfigUnsupported,
  SecondaryWindowsUnsupported,
  MinimumUpdateIntervalUnsupported,
  DirtyRegionUnsupported,
  AlreadyStarted,  // "The capture has already been started."
  WindowError,     // "Window error: {}"
  PlatformError,
};

// The capture thread's results, likewise.
enum class CaptureThreadErrorKind : int {
  FailedToJoinThread = 1,   // "Failed to join thread"
  GraphicsCaptureApiError,  // "Graphics capture error: {}"
  NewHandlerError,          // "New handler error: {}"
  FrameHandlerError,        // "Frame handler error: {}"
  PlatformError,
};

// One capture of a monitor or a window on the calling thread (capture_x11.cpp on Linux): frames go
// to the handler, one at a time, until stop() is called from any thread or the item closes.
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  virtual velto_base::Status start_capture() = 0;
  // Runs the capture's event loop on the calling thread until it ends.
  virtual velto_base::Status run() = 0;
  // Thread-safe: asks run() to return.
  virtual void stop() = 0;
};

}  // namespace capture_layer
