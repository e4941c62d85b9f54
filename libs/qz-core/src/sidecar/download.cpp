#include "qz_core/sidecar/download.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "velto_base/panic.hpp"
#include "velto_base/uuid.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::sidecar {

namespace {

namespace fs = std::filesystem;
using velto_base::Error;
using velto_base::Result;
using velto_base::Status;

Error not_bare(std::string_view field, std::string_view value) {
  // Control characters are shown escaped so the message itself stays one clean line.
  return Error(fmt::format("sidecar manifest field `{}` is not a bare filename: {}", field,
                           velto_log::escape_control(value)));
}

bool has_control(std::string_view value) {
  bool found = false;
  velto_unicode::for_each_code_point(value, [&](char32_t cp, std::size_t, std::size_t) {
    if (velto_unicode::is_control(cp)) found = true;
  });
  return found;
}

Error os_error(const std::error_code& ec) {
  return velto_base::os_error(ec);
}

Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return velto_base::fail("unreadable");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return velto_base::fail("unreadable");
  return bytes;
}

// Writes the bytes to a temporary beside `dest` and renames it over, so a failed write never
// leaves a half-written staged file in place of a good one. The temporary's name is unique:
// two installs of one platform may stage the same file at once, and neither may truncate or
// rename away the other's temporary.
Status write_replacing(const fs::path& dest, std::string_view bytes) {
  std::FILE* f = nullptr;
  fs::path tmp;
  for (int attempt = 0; f == nullptr && attempt < 8; ++attempt) {
    tmp = dest;
    tmp += ".part-" + velto_base::uuid_v4().substr(0, 8);
    f = std::fopen(tmp.c_str(), "wbx");
    if (f == nullptr && errno != EEXIST) break;
  }
  if (f == nullptr) return std::unexpected(os_error(std::error_code(errno, std::generic_category())));
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(f, &std::fclose);
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::error_code ec(errno, std::generic_category());
    file.reset();
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(os_error(ec));
  }
  if (std::fclose(file.release()) != 0) {
    std::error_code ec(errno, std::generic_category());
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(os_error(ec));
  }
  std::error_code ec;
  fs::rename(tmp, dest, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(os_error(ec));
  }
  return {};
}

}  // namespace

Status check_bare_name(std::string_view field, std::string_view value) {
  if (value.empty()) return velto_base::fail(fmt::format("sidecar manifest field `{}` is empty", field));
  if (value.find_first_of("/\\:") != std::string_view::npos) return std::unexpected(not_bare(field, value));
  if (value.find("..") != std::string_view::npos) return std::unexpected(not_bare(field, value));
  if (value.find('\0') != std::string_view::npos || has_control(value))
    return std::unexpected(not_bare(field, value));
  // With separators and ".." gone, the one value that is not an ordinary component is ".".
  if (value == ".") return std::unexpected(not_bare(field, value));
  return {};
}

Result<fs::path> staging_path(const fs::path& data_dir, std::string_view platform, std::string_view version,
                              std::string_view file) {
  VELTO_TRY(check_bare_name("platform", platform));
  VELTO_TRY(check_bare_name("version", version));
  VELTO_TRY(check_bare_name("file", file));
  return data_dir / "sidecars" / fs::path(platform) / fs::path(version) / fs::path(file);
}

Result<fs::path> staging_path(const fs::path& data_dir, std::string_view platform,
                              const ManifestEntry& entry) {
  return staging_path(data_dir, platform, entry.version, entry.file);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    velto_base::panic("SHA-256 digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

Status verify_sha256(std::string_view bytes, std::string_view expected) {
  std::string actual = sha256_hex(bytes);
  bool same = expected.size() == actual.size();
  for (std::size_t i = 0; same && i < actual.size(); ++i) {
    char c = expected[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    same = c == actual[i];
  }
  if (same) return {};
  return velto_base::fail(fmt::format("sidecar checksum mismatch: expected {}, got {}", expected, actual));
}

Status download_file(const sidecar::HttpClient& client, std::string_view url,
                     std::string_view expected_sha256, const fs::path& dest) {
  if (auto staged = read_whole(dest); staged && verify_sha256(*staged, expected_sha256)) return {};

  auto response = client.get_ok(url);
  if (!response) return std::unexpected(std::move(response.error()));
  VELTO_TRY(verify_sha256(response->body, expected_sha256));

  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return std::unexpected(os_error(ec));
  return write_replacing(dest, response->body);
}

Result<fs::path> download_package(const sidecar::HttpClient& client, const fs::path& data_dir,
                                  std::string_view platform, const ManifestEntry& entry) {
  fs::path main = VELTO_TRY(staging_path(data_dir, platform, entry));
  VELTO_TRY(download_file(client, entry.url, entry.sha256, main));
  for (const CompanionFile& companion : entry.companions) {
    fs::path path = VELTO_TRY(staging_path(data_dir, platform, entry.version, companion.file));
    auto done = download_file(client, companion.url, companion.sha256, path);
    if (!done)
      return velto_base::fail(
          Error(fmt::format("companion file {}: {}", companion.file, done.error().message()),
                done.error().code(), done.error().domain()));
  }
  return main;
}

}  // namespace qz_core::sidecar
