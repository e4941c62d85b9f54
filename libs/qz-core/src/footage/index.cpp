#include "qz_core/footage/index.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qz_core/footage/index_lock.hpp"
#include "qz_core/footage/segment.hpp"
#include "read_file.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::footage {

namespace {

constexpr const char* kIndexTarget = "qz_core::index";

bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Unicode trimming walks the whole line; a line that begins and ends with an ASCII character
// other than white space (every well-formed line) has nothing to trim, as every other white
// space character is encoded with bytes above 0x7F.
std::string_view trim_line(std::string_view piece) {
  if (!piece.empty()) {
    unsigned char first = static_cast<unsigned char>(piece.front()),
                  last = static_cast<unsigned char>(piece.back());
    if (first < 0x80 && last < 0x80 && !is_ascii_space(piece.front()) && !is_ascii_space(piece.back()))
      return piece;
  }
  return velto_unicode::trim(piece);
}

}  // namespace

velto_base::Result<std::vector<Segment>> read_index(const std::filesystem::path& path) {
  velto_base::Result<std::string> bytes;
  {
    IndexLock lock(path);  // never half an appended line, never mid-rewrite
    bytes = detail::read_file_bytes(path);
  }
  if (!bytes) return std::unexpected(std::move(bytes.error()).context(fmt::format("read {}", path.string())));

  std::string_view text = *bytes;
  std::vector<Segment> segments;
  segments.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t line_no = 0;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    ++line_no;
    // UTF-8 is checked per line, so bytes cut off by a crash cost only their own line.
    if (!velto_unicode::is_valid_utf8(piece)) {
      VLOG_WARN(kIndexTarget, "qz-core: skipping malformed index line {} in {}: {}", line_no, path.string(),
                "stream did not contain valid UTF-8");
      continue;
    }
    piece = trim_line(piece);
    if (piece.empty()) continue;
    auto segment = segment_from_index_line(piece);
    if (!segment) {
      VLOG_WARN(kIndexTarget, "qz-core: skipping malformed index line {} in {}: {}", line_no, path.string(),
                segment.error().chain());
      continue;
    }
    segments.push_back(std::move(*segment));
  }
  return segments;
}

}  // namespace qz_core::footage
