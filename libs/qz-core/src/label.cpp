#include "qz_core/label.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "velto_time/local_time.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::label {

namespace {

bool is_safe_ascii(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '+' ||
         cp == '-' || cp == '.' || cp == '_';
}

}  // namespace

std::string_view instrument_word(std::string_view instrument) {
  std::size_t start = std::string_view::npos, end = instrument.size();
  velto_unicode::for_each_code_point(instrument, [&](char32_t cp, std::size_t pos, std::size_t) {
    bool space = velto_unicode::is_white_space(cp);
    if (start == std::string_view::npos) {
      if (!space) start = pos;
    } else if (space && end == instrument.size()) {
      end = pos;
    }
  });
  if (start == std::string_view::npos) return instrument;
  return instrument.substr(start, end - start);
}

std::string signed_points(double pnl_points) {
  if (std::isnan(pnl_points)) return "NaN";
  // A break-even computed as 0 * -1 is -0.0, which would print as "+-0.0".
  if (pnl_points == 0.0) pnl_points = 0.0;
  if (std::isinf(pnl_points)) return pnl_points > 0 ? "+inf" : "-inf";
  // fmt rounds the exact binary value to the nearest tenth, ties to even.
  return fmt::format("{}{:.1f}", pnl_points >= 0.0 ? "+" : "", pnl_points);
}

std::string trade_label(const Trade& trade) {
  return fmt::format("{} | {} | {} pts | {}", instrument_word(trade.instrument),
                     direction_text(trade.direction), signed_points(trade.pnl_points),
                     velto_time::format_local(trade.entry_ts, "%H:%M:%S"));
}

std::string tagged_label(const Trade& trade) {
  return fmt::format("{} | tagged | {}", instrument_word(trade.instrument),
                     velto_time::format_local(trade.entry_ts, "%H:%M:%S"));
}

std::filesystem::path clip_stem(const Trade& trade) {
  std::string date = velto_time::format_local(trade.entry_ts, "%Y-%m-%d");
  std::string time = velto_time::format_local(trade.entry_ts, "%H%M%S");
  std::string name = trade.kind == TradeKind::TaggedMoment
                         ? "tagged_" + time
                         : fmt::format("{}_{}pts_{}", direction_text(trade.direction),
                                       signed_points(trade.pnl_points), time);
  std::string safe_id = safe_file_component(trade.id);  // ASCII: bytes are characters
  std::string tail = safe_id.size() > 8 ? safe_id.substr(safe_id.size() - 8) : safe_id;
  return std::filesystem::path(safe_file_component(date)) /
         safe_file_component(instrument_word(trade.instrument)) / safe_file_component(name + "_" + tail);
}

std::string safe_file_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  velto_unicode::for_each_code_point(text, [&](char32_t cp, std::size_t, std::size_t) {
    out += is_safe_ascii(cp) ? static_cast<char>(cp) : '-';
  });
  while (!out.empty() && (out.back() == '.' || out.back() == ' '))
    out.pop_back();
  if (out.empty()) out = "x";
  return out;
}

std::optional<std::string> slugify(std::string_view text, std::size_t max_chars) {
  std::string slug;
  bool in_run = false;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool pass = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (pass) {
      slug += ch;
      in_run = false;
    } else if (!in_run) {
      slug += '-';
      in_run = true;
    }
  }
  auto trim = [](std::string& s) {
    while (!s.empty() && s.back() == '-')
      s.pop_back();
  };
  std::size_t lead = slug.find_first_not_of('-');
  slug.erase(0, lead == std::string::npos ? slug.size() : lead);
  trim(slug);
  // Every character left is one ASCII byte, so the cut counts characters.
  if (slug.size() > max_chars) slug.resize(max_chars);
  trim(slug);
  if (slug.empty()) return std::nullopt;
  return slug;
}

}  // namespace qz_core::label
