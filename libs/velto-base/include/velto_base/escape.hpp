#pragma once

// Writing text so that its control characters cannot act: the one escaping routine behind JSON
// strings and log lines.

#include <string>
#include <string_view>

namespace velto_base {

enum class EscapeStyle {
  // JSON string contents: '"' and '\' and every byte below 0x20 (\b \f \n \r \t, else \u00XX).
  Json,
  // Log text: every byte below 0x20 and DEL (\n \r \t, else \u{1b}); quotes and backslashes stay.
  Log,
};

// Appends `text` to `out` with the bytes `style` escapes written as escapes, every other byte
// (UTF-8 sequences included) as it stands.
void append_escaped(std::string& out, std::string_view text, EscapeStyle style);

}  // namespace velto_base
