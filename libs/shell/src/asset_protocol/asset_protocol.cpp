#include "shell/asset_protocol/asset_protocol.hpp"

#include <sys/stat.h>

#include <charconv>

#include <fmt/format.h>

#include "velto_log/log.hpp"

namespace shell::asset_protocol {
namespace fs = std::filesystem;
namespace {
constexpr const char* kTarget = "shell::asset_protocol";

bool is_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::string media_type_of(const fs::path& path) {
  return path.extension() == ".m4a" ? "audio/mp4" : "video/mp4";
}
}  // namespace

Status Scope::allow_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return velto_base::fail(ec.message());
  if (!fs::is_directory(canonical, ec)) return velto_base::fail("not a folder");
  std::lock_guard lock(mutex_);
  for (const auto& f : folders_) {
    if (f == canonical) return {};
  }
  folders_.push_back(std::move(canonical));
  return {};
}

std::vector<fs::path> Scope::folders() const {
  std::lock_guard lock(mutex_);
  return folders_;
}

bool is_media_file(const fs::path& path) {
  const auto ext = path.extension();
  return ext == ".mp4" || ext == ".m4a";
}

Result<fs::path> Scope::admit(const fs::path& requested) const {
  const std::string text = requested.string();
  if (!requested.is_absolute() || text.find('\0') != std::string::npos) {
    return velto_base::fail(fmt::format("asset path {} is not absolute", text));
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(requested, ec);
  if (ec) return velto_base::fail(fmt::format("asset {}: {}", text, ec.message()));
  if (!is_media_file(canonical)) return velto_base::fail(fmt::format("asset {} is not a clip", text));
  std::lock_guard lock(mutex_);
  for (const auto& folder : folders_) {
    if (is_under(canonical, folder)) return canonical;
  }
  return velto_base::fail(fmt::format("asset {} is outside the asset scope", text));
}

std::string url_for_path(std::string_view base, const fs::path& path) {
  std::string out(base);
  for (const unsigned char c : path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<fs::path> decode_path(std::string_view encoded) {
  std::string_view rest = encoded;
  if (const auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string decoded;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      decoded += rest[i];
      continue;
    }
    const int hi = i + 2 < rest.size() ? hex_value(rest[i + 1]) : -1;
    const int lo = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
    if (hi < 0 || lo < 0) return velto_base::fail("bad percent escape in an asset address");
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (decoded.find('\0') != std::string::npos) return velto_base::fail("asset address holds a NUL");
  // The page may encode the leading separator or leave it out ("%2Fhome/…" or "/home/…").
  if (decoded.empty() || decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  return fs::path(decoded);
}

RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header) return {};
  std::string_view h = trim(*header);
  if (!h.starts_with("bytes=")) return {};
  h = trim(h.substr(6));
  // Several ranges would need a multipart answer: serve the first one, which players ask for.
  if (const auto comma = h.find(','); comma != std::string_view::npos) h = trim(h.substr(0, comma));
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return {};
  const auto first_text = trim(h.substr(0, dash));
  const auto last_text = trim(h.substr(dash + 1));
  if (first_text.empty()) {
    // A suffix range: the last N bytes.
    const auto n = parse_u64(last_text);
    if (!n) return {};
    if (*n == 0 || size == 0) return {RangeAnswer::Kind::Unsatisfiable, {}};
    const std::uint64_t len = std::min(*n, size);
    return {RangeAnswer::Kind::Partial, {size - len, size - 1}};
  }
  const auto first = parse_u64(first_text);
  if (!first) return {};
  std::optional<std::uint64_t> last;
  if (!last_text.empty()) {
    last = parse_u64(last_text);
    if (!last || *last < *first) return {};
  }
  if (*first >= size) return {RangeAnswer::Kind::Unsatisfiable, {}};
  return {RangeAnswer::Kind::Partial, {*first, std::min(last.value_or(size - 1), size - 1)}};
}

Response plan_response(const Scope& scope, std::string_view encoded_path,
                       std::optional<std::string_view> range_header) {
  Response r;
  auto refuse = [&](int status, std::string reason, std::string text) {
    r.status = status;
    r.reason = std::move(reason);
    r.error_text = std::move(text);
    VLOG_WARN(kTarget, "asset protocol refused a request: {}", velto_log::escape_control(r.error_text));
    return r;
  };
  auto path = decode_path(encoded_path);
  if (!path) return refuse(400, "Bad Request", path.error().message());
  auto admitted = scope.admit(*path);
  if (!admitted) return refuse(403, "Forbidden", admitted.error().message());
  struct stat st {};
  if (::stat(admitted->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return refuse(404, "Not Found", fmt::format("asset {} is not a file", path->string()));
  }
  r.file = *admitted;
  r.file_size = static_cast<std::uint64_t>(st.st_size);
  r.media_type = media_type_of(r.file);
  r.headers.emplace_back("Accept-Ranges", "bytes");
  const auto answer = answer_range(range_header, r.file_size);
  switch (answer.kind) {
    case RangeAnswer::Kind::Whole:
      r.status = 200;
      r.reason = "OK";
      if (r.file_size > 0) r.body_range = ByteRange{0, r.file_size - 1};
      r.headers.emplace_back("Content-Length", std::to_string(r.file_size));
      break;
    case RangeAnswer::Kind::Partial: {
      ByteRange range = answer.range;
      range.last = std::min(range.last, range.first + kMaxPartialBytes - 1);
      r.status = 206;
      r.reason = "Partial Content";
      r.body_range = range;
      r.headers.emplace_back("Content-Range",
                             fmt::format("bytes {}-{}/{}", range.first, range.last, r.file_size));
      r.headers.emplace_back("Content-Length", std::to_string(range.length()));
      break;
    }
    case RangeAnswer::Kind::Unsatisfiable:
      r.status = 416;
      r.reason = "Range Not Satisfiable";
      r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", r.file_size));
      r.error_text = "range not satisfiable";
      break;
  }
  r.headers.emplace_back("Content-Type", r.media_type);
  return r;
}

}  // namespace shell::asset_protocol
