#include "velto_base/escape.hpp"

namespace velto_base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool escaped(unsigned char c, EscapeStyle style) {
  if (c < 0x20) return true;
  if (style == EscapeStyle::Json) return c == '"' || c == '\\';
  return c == 0x7f;
}

void append_escape(std::string& out, unsigned char c, EscapeStyle style) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (style == EscapeStyle::Json) {
    switch (c) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\b':
        out += "\\b";
        return;
      case '\f':
        out += "\\f";
        return;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        return;
    }
  }
  out += "\\u{";
  if (c >= 0x10) out += kHex[c >> 4];
  out += kHex[c & 0xF];
  out += '}';
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, EscapeStyle style) {
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!escaped(c, style)) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    append_escape(out, c, style);
  }
  out.append(text.substr(run));
}

}  // namespace velto_base
