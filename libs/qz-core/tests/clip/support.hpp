#pragma once

// Helpers shared by the clip tests: instants of one test day, segment records, folder listings.

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/footage/segment.hpp"
#include "velto_time/time.hpp"

namespace clip_support {

// An instant on the test day, from "10:00:04.981333".
inline velto_time::Instant at(std::string_view time_of_day) {
  auto r = velto_time::parse_rfc3339("2025-03-05T" + std::string(time_of_day) + "Z");
  if (!r) throw std::runtime_error("bad test time");
  return r->utc;
}

inline qz_core::footage::Segment segment(std::uint64_t seq, std::filesystem::path path,
                                         std::string_view start, std::string_view end) {
  return {.seq = seq, .path = std::move(path), .start_ts = at(start), .end_ts = at(end)};
}

// File names in a folder, sorted.
inline std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace clip_support
