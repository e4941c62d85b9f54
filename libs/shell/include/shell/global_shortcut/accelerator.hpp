#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velto_base/error.hpp"

namespace shell::global_shortcut {

enum Modifier : std::uint8_t { Shift = 1, Control = 2, Alt = 4, Super = 8 };

// A key combination: modifiers and one key. The key is named as the page's accelerator texts
// name it: "A"-"Z", "0"-"9", "F1"-"F24", or a named key ("Space", "Enter", "Up", ...).
struct Accelerator {
  std::uint8_t modifiers = 0;
  std::string key;
  // The one spelling of this combination: "Ctrl+Alt+Shift+Super+T" order.
  std::string canonical() const;
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Reads an accelerator text such as "CmdOrCtrl+Shift+T" (parts joined by "+", letter case and
// blanks around parts ignored; "CmdOrCtrl", "CommandOrControl", "Ctrl" and "Control" are Ctrl
// here, "Super", "Cmd", "Command" and "Meta" the Super key, "Alt" and "Option" Alt).
velto_base::Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace shell::global_shortcut
