#include "qz_report/install_id/install_id.hpp"

#include "qz_core/paths.hpp"
#include "qz_report/files/files.hpp"
#include "velto_base/uuid.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_report::install_id {

namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, with hyphens exactly at 8-4-4-4-12 when `hyphenated`.
std::optional<std::string> parse_digits(std::string_view s, bool hyphenated) {
  if (s.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen_place = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_place) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(s[i]);
    if (v < 0) return std::nullopt;
    out += "0123456789abcdef"[v];
  }
  for (std::size_t at : {8u, 13u, 18u, 23u})
    out.insert(at, 1, '-');
  return out;
}

}  // namespace

fs::path install_id_path() {
  return qz_core::paths::app_data_dir() / "install-id";
}

std::optional<std::string> parse_uuid(std::string_view text) {
  std::string_view s = velto_unicode::is_valid_utf8(text) ? velto_unicode::trim(text) : text;
  if (s.size() == 32) return parse_digits(s, false);
  if (s.size() == 36) return parse_digits(s, true);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return parse_digits(s.substr(1, 36), true);
  constexpr std::string_view kUrn = "urn:uuid:";
  if (s.size() == kUrn.size() + 36 && s.starts_with(kUrn)) return parse_digits(s.substr(kUrn.size()), true);
  return std::nullopt;
}

std::string install_id_at(const fs::path& path) {
  if (auto text = files::read_text(path)) {
    if (auto id = parse_uuid(*text)) return *id;
  }
  std::string id = velto_base::uuid_v4();
  (void)files::create_dirs(path.parent_path());
  (void)files::write_bytes(path, id);
  return id;
}

std::string install_id() {
  return install_id_at(install_id_path());
}

}  // namespace qz_report::install_id
