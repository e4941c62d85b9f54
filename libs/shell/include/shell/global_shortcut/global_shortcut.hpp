#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/global_shortcut/accelerator.hpp"
#include "velto_base/error.hpp"

namespace shell::global_shortcut {

using velto_base::Result;
using velto_base::Status;

struct ShortcutEvent {
  std::string accelerator;  // the text it was registered with
};

// System-wide key combinations. Only presses are delivered, once per press (held keys that
// repeat do not count again); the handler runs on the service's own thread. Every operation may
// be called from any thread.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Fails when the text does not parse, the key is not on this keyboard, the combination is
  // registered already or another program holds it.
  virtual Status register_shortcut(std::string_view accelerator,
                                   std::function<void(const ShortcutEvent&)> handler) = 0;
  virtual Status unregister(std::string_view accelerator) = 0;
  virtual Status unregister_all() = 0;
  virtual bool is_registered(std::string_view accelerator) = 0;
};

// Key grabs on the X root window (also with Caps Lock and Num Lock on), over a connection of
// the service's own.
Result<std::unique_ptr<GlobalShortcuts>> open_global_shortcuts();

// The service for this desktop: on a Wayland session the desktop portal's GlobalShortcuts where
// the desktop offers it, else (and on X11) the key grabs above.
Result<std::unique_ptr<GlobalShortcuts>> open_desktop_global_shortcuts(bool wayland_session);

// Shown beside the hotkey in Settings when the key grabs stand in for the portal on Wayland.
inline constexpr std::string_view kFocusOnlyNote =
    "On this desktop the marker hotkey works only while an X11 (XWayland) window has focus.";
// The note for the service opened last; none where the hotkey works everywhere.
std::optional<std::string> hotkey_scope_note();

// An accelerator as the portal's preferred trigger: "CTRL+SHIFT+t".
std::string portal_trigger(const Accelerator& accelerator);

}  // namespace shell::global_shortcut
