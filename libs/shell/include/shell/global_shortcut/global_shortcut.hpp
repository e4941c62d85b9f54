#pragma once

#include <functional>
#include <memory>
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

}  // namespace shell::global_shortcut
