#include "shell/asset_protocol/asset_protocol.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "velto_base/uuid.hpp"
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

namespace {

// One range-spec of a Range header ("first-last", "first-" or "-suffix"): the bytes it names
// (none when it names none of this file), or false when it cannot be read.
std::optional<std::optional<ByteRange>> parse_spec(std::string_view spec, std::uint64_t size) {
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first_text = trim(spec.substr(0, dash));
  const auto last_text = trim(spec.substr(dash + 1));
  if (first_text.empty()) {
    // A suffix range: the last N bytes.
    const auto n = parse_u64(last_text);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return std::optional<ByteRange>();
    const std::uint64_t len = std::min(*n, size);
    return std::optional<ByteRange>(ByteRange{size - len, size - 1});
  }
  const auto first = parse_u64(first_text);
  if (!first) return std::nullopt;
  std::optional<std::uint64_t> last;
  if (!last_text.empty()) {
    last = parse_u64(last_text);
    if (!last || *last < *first) return std::nullopt;
  }
  if (*first >= size) return std::optional<ByteRange>();
  return std::optional<ByteRange>(ByteRange{*first, std::min(last.value_or(size - 1), size - 1)});
}

// Ranges that overlap or touch become one (RFC 9110 lets a server coalesce them), so no byte
// goes out twice; the others keep the order they were asked in.
void coalesce(std::vector<ByteRange>& ranges) {
  for (bool joined = true; joined;) {
    joined = false;
    for (std::size_t i = 0; i < ranges.size() && !joined; ++i) {
      for (std::size_t j = i + 1; j < ranges.size() && !joined; ++j) {
        ByteRange& a = ranges[i];
        const ByteRange b = ranges[j];
        if (b.first <= a.last + 1 && a.first <= b.last + 1) {
          a = {std::min(a.first, b.first), std::max(a.last, b.last)};
          ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(j));
          joined = true;
        }
      }
    }
  }
}

std::string boundary() {
  std::array<unsigned char, 16> bytes{};
  velto_base::random_bytes(bytes.data(), bytes.size());
  std::string out = "velto-";
  for (const unsigned char b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header) return {};
  std::string_view h = trim(*header);
  if (!h.starts_with("bytes=")) return {};
  h = h.substr(6);
  RangeAnswer answer{RangeAnswer::Kind::Partial, {}};
  std::size_t specs = 0;
  while (!h.empty() || specs == 0) {
    const auto comma = h.find(',');
    const auto spec = trim(h.substr(0, comma));
    h = comma == std::string_view::npos ? std::string_view() : h.substr(comma + 1);
    // Empty list elements are passed over, as HTTP's list rule asks of a recipient.
    if (spec.empty()) {
      if (h.empty() && specs == 0) return {};
      continue;
    }
    if (++specs > kMaxRanges) return {};
    const auto range = parse_spec(spec, size);
    if (!range) return {};
    if (*range) answer.ranges.push_back(**range);
  }
  if (answer.ranges.empty()) return {RangeAnswer::Kind::Unsatisfiable, {}};
  coalesce(answer.ranges);
  return answer;
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t Response::body_length() const {
  std::uint64_t n = body_end.size();
  for (const auto& part : body)
    n += part.before.size() + part.bytes.length();
  return n;
}

Response plan_response(const Scope& scope, std::string_view encoded_path,
                       std::optional<std::string_view> range_header) {
  Response r;
  auto refuse = [&](int status, std::string reason, std::string text) {
    r.status = status;
    r.reason = std::move(reason);
    r.error_text = std::move(text);
    r.file = OpenFile();
    VLOG_WARN(kTarget, "asset protocol refused a request: {}", velto_log::escape_control(r.error_text));
    return std::move(r);
  };
  auto path = decode_path(encoded_path);
  if (!path) return refuse(400, "Bad Request", path.error().message());
  auto admitted = scope.admit(*path);
  if (!admitted) return refuse(403, "Forbidden", admitted.error().message());
  r.file = OpenFile(::open(admitted->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (r.file.fd() < 0 || ::fstat(r.file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return refuse(404, "Not Found", fmt::format("asset {} is not a file", path->string()));
  }
  r.path = *admitted;
  r.file_size = static_cast<std::uint64_t>(st.st_size);
  r.media_type = media_type_of(r.path);
  r.headers.emplace_back("Accept-Ranges", "bytes");
  auto answer = answer_range(range_header, r.file_size);
  std::string content_type = r.media_type;
  switch (answer.kind) {
    case RangeAnswer::Kind::Whole:
      r.status = 200;
      r.reason = "OK";
      if (r.file_size > 0) r.body.push_back({"", ByteRange{0, r.file_size - 1}});
      break;
    case RangeAnswer::Kind::Partial:
      r.status = 206;
      r.reason = "Partial Content";
      if (answer.ranges.size() == 1) {
        const ByteRange range = answer.ranges.front();
        r.body.push_back({"", range});
        r.headers.emplace_back("Content-Range",
                               fmt::format("bytes {}-{}/{}", range.first, range.last, r.file_size));
      } else {
        // Several ranges: a multipart/byteranges body, each part with its own head.
        const std::string b = boundary();
        for (const auto& range : answer.ranges) {
          r.body.push_back({fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n",
                                        r.body.empty() ? "" : "\r\n", b, r.media_type, range.first,
                                        range.last, r.file_size),
                            range});
        }
        r.body_end = fmt::format("\r\n--{}--\r\n", b);
        content_type = "multipart/byteranges; boundary=" + b;
      }
      break;
    case RangeAnswer::Kind::Unsatisfiable:
      r.file = OpenFile();
      r.status = 416;
      r.reason = "Range Not Satisfiable";
      r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", r.file_size));
      r.error_text = "range not satisfiable";
      r.headers.emplace_back("Content-Type", content_type);
      return r;
  }
  r.headers.emplace_back("Content-Length", std::to_string(r.body_length()));
  r.headers.emplace_back("Content-Type", content_type);
  return r;
}

}  // namespace shell::asset_protocol
