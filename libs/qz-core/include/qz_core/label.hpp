#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qz_core/trade.hpp"

namespace qz_core::label {

// Display labels and clip folders of trades and tagged moments. Times and dates are the local
// time of the trade's entry under the machine's time-zone rules.

// "MNQ | long | +12.5 pts | 09:30:15"
std::string trade_label(const Trade& trade);
// "MNQ | tagged | 09:30:15"
std::string tagged_label(const Trade& trade);
// date / instrument word / name_tail, e.g. 2025-01-31/MNQ/long_+12.5pts_093015_ab12cd34; the
// caller puts it under the clips root.
std::filesystem::path clip_stem(const Trade& trade);
// ASCII letters, digits and "+-._" stay, every other character (code point) becomes "-";
// trailing dots and blanks go; nothing left gives "x".
std::string safe_file_component(std::string_view text);

// The first whitespace-separated word of `instrument`, or `instrument` itself when it has none.
std::string_view instrument_word(std::string_view instrument);
// The signed points with one decimal as labels show them: "+0.0", "-3.0", "+1.2".
std::string signed_points(double pnl_points);

// ASCII letters, digits and '_' pass; every run of other characters (white space, '-', anything
// non-ASCII) becomes one '-'; '-' trimmed at both ends; the first `max_chars` kept and trailing
// '-' trimmed again. None when nothing is left.
std::optional<std::string> slugify(std::string_view text, std::size_t max_chars);

}  // namespace qz_core::label
