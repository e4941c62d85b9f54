#include "recorder/source_id.hpp"

#include <charconv>
#include <string>

namespace app::recorder {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_audio_source_id(std::string_view id) {
  return id.starts_with("audio-");
}

std::optional<std::uint64_t> parse_unsigned(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!all_digits(digits)) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::optional<std::int64_t> parse_signed(std::string_view digits) {
  bool negative = false;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!all_digits(digits)) return std::nullopt;
  // Parsed with its sign, so the most negative value fits.
  std::string text = negative ? "-" : "";
  text += digits;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> monitor_index_of(std::string_view id) {
  if (!id.starts_with(kMonitorPrefix)) return std::nullopt;
  return parse_unsigned(id.substr(kMonitorPrefix.size()));
}

std::optional<std::int64_t> window_handle_of(std::string_view id) {
  if (!id.starts_with(kWindowPrefix)) return std::nullopt;
  return parse_signed(id.substr(kWindowPrefix.size()));
}

}  // namespace app::recorder
