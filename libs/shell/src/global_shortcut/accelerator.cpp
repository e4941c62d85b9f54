#include "shell/global_shortcut/accelerator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include <fmt/format.h>

namespace shell::global_shortcut {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint8_t> modifier_of(const std::string& u) {
  static const std::array<std::pair<const char*, std::uint8_t>, 12> table{{
      {"CMDORCTRL", Control},
      {"COMMANDORCONTROL", Control},
      {"COMMANDORCTRL", Control},
      {"CMDORCONTROL", Control},
      {"CTRL", Control},
      {"CONTROL", Control},
      {"SHIFT", Shift},
      {"ALT", Alt},
      {"OPTION", Alt},
      {"SUPER", Super},
      {"CMD", Super},
      {"META", Super},
  }};
  for (const auto& [name, mod] : table) {
    if (u == name) return mod;
  }
  if (u == "COMMAND") return Super;
  return std::nullopt;
}

std::optional<std::string> key_of(const std::string& u) {
  if (u.size() == 1 && std::isalnum(static_cast<unsigned char>(u[0]))) return u;
  if (u.size() == 4 && u.starts_with("KEY") && std::isalpha(static_cast<unsigned char>(u[3])))
    return u.substr(3);
  if (u.size() == 6 && u.starts_with("DIGIT") && std::isdigit(static_cast<unsigned char>(u[5])))
    return u.substr(5);
  if (u.size() >= 2 && u.size() <= 3 && u[0] == 'F' && std::all_of(u.begin() + 1, u.end(), ::isdigit)) {
    const int n = std::stoi(u.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  static const std::array<std::pair<const char*, const char*>, 40> named{{
      {"SPACE", "Space"},
      {"TAB", "Tab"},
      {"ENTER", "Enter"},
      {"RETURN", "Enter"},
      {"ESCAPE", "Escape"},
      {"ESC", "Escape"},
      {"BACKSPACE", "Backspace"},
      {"DELETE", "Delete"},
      {"INSERT", "Insert"},
      {"HOME", "Home"},
      {"END", "End"},
      {"PAGEUP", "PageUp"},
      {"PAGEDOWN", "PageDown"},
      {"UP", "Up"},
      {"ARROWUP", "Up"},
      {"DOWN", "Down"},
      {"ARROWDOWN", "Down"},
      {"LEFT", "Left"},
      {"ARROWLEFT", "Left"},
      {"RIGHT", "Right"},
      {"ARROWRIGHT", "Right"},
      {"PRINTSCREEN", "PrintScreen"},
      {"MINUS", "Minus"},
      {"-", "Minus"},
      {"EQUAL", "Equal"},
      {"=", "Equal"},
      {"COMMA", "Comma"},
      {",", "Comma"},
      {"PERIOD", "Period"},
      {".", "Period"},
      {"SLASH", "Slash"},
      {"/", "Slash"},
      {"BACKSLASH", "Backslash"},
      {"\\", "Backslash"},
      {"SEMICOLON", "Semicolon"},
      {";", "Semicolon"},
      {"QUOTE", "Quote"},
      {"'", "Quote"},
      {"BACKQUOTE", "Backquote"},
      {"`", "Backquote"},
  }};
  for (const auto& [name, key] : named) {
    if (u == name) return std::string(key);
  }
  return std::nullopt;
}
}  // namespace

std::string Accelerator::canonical() const {
  std::string out;
  if (modifiers & Control) out += "Ctrl+";
  if (modifiers & Alt) out += "Alt+";
  if (modifiers & Shift) out += "Shift+";
  if (modifiers & Super) out += "Super+";
  return out + key;
}

velto_base::Result<Accelerator> parse_accelerator(std::string_view text) {
  if (trim(text).empty()) return velto_base::fail("empty shortcut");
  Accelerator acc;
  std::optional<std::string> key;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    std::string_view part =
        trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    if (part.empty()) return velto_base::fail(fmt::format("shortcut \"{}\" has an empty part", text));
    const std::string u = upper(part);
    if (const auto mod = modifier_of(u)) {
      acc.modifiers |= *mod;
    } else if (const auto k = key_of(u)) {
      if (key) return velto_base::fail(fmt::format("shortcut \"{}\" has more than one key", text));
      key = *k;
    } else {
      return velto_base::fail(fmt::format("unknown key \"{}\" in shortcut \"{}\"", part, text));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!key) return velto_base::fail(fmt::format("shortcut \"{}\" has no key", text));
  acc.key = *key;
  return acc;
}

}  // namespace shell::global_shortcut
