#pragma once

// The desktop portal's ScreenCast conversation (screencast_gdbus.cpp): what the portal offers, and
// one granted session with its PipeWire remote.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velto_base/error.hpp"

namespace capture_layer::detail {

// The portal's source and cursor bits.
inline constexpr std::uint32_t kSourceMonitor = 1;
inline constexpr std::uint32_t kSourceWindow = 2;
inline constexpr std::uint32_t kCursorHidden = 1;
inline constexpr std::uint32_t kCursorEmbedded = 2;

struct PortalOffer {
  std::uint32_t source_types = 0;
  std::uint32_t cursor_modes = 0;
  std::uint32_t version = 0;
};

// What the portal offers on the session bus; fails when there is no ScreenCast portal.
velto_base::Result<PortalOffer> portal_offer();

struct ScreenCastRequest {
  std::uint32_t source_type = kSourceMonitor;
  std::uint32_t cursor_mode = kCursorHidden;
  std::optional<std::string> restore_token;
};

struct ScreenCastStream {
  std::uint32_t node = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  std::optional<std::pair<std::int32_t, std::int32_t>> size;
};

// One started portal session: its stream, the PipeWire remote it opened (an fd this object owns
// until taken) and the token that restores it. Closing it (or destroying it) ends the cast.
class ScreenCastSession {
 public:
  virtual ~ScreenCastSession() = default;
  virtual const ScreenCastStream& stream() const = 0;
  virtual const std::optional<std::string>& restore_token() const = 0;
  virtual const std::string& handle() const = 0;
  // The PipeWire remote's fd, handed over once.
  virtual int take_pipewire_fd() = 0;
  // Runs the portal's pending signals on the calling thread; true once the portal closed the
  // session.
  virtual bool poll_closed() = 0;
  virtual void close() = 0;
};

// Kinds of failure of the conversation, as the Error's code.
enum class PortalFailure : int {
  Unavailable = 1,  // no portal, or a call failed
  Refused,          // the user (or the chooser) declined, or the token was not taken
};

// CreateSession, SelectSources (persist_mode 2), Start and OpenPipeWireRemote, in order; waits
// for each answer (the chooser may take the user's time), at most `bound` in all.
velto_base::Result<std::unique_ptr<ScreenCastSession>> start_screencast(const ScreenCastRequest& request,
                                                                        std::chrono::milliseconds bound);

}  // namespace capture_layer::detail
