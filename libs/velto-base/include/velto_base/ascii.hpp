#pragma once

// ASCII trimming, in its two meanings.

#include <string_view>

namespace velto_base {

// Without the spaces and tabs at both ends: the optional white space of HTTP header values and of
// list items.
inline std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Without the C locale's white space (space, \t, \n, \v, \f, \r) at both ends.
inline std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace velto_base
