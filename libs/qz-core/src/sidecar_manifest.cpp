#include "qz_core/sidecar_manifest.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "sidecar_config.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::sidecar_update {

velto_base::Result<Manifest> parse_manifest(std::string_view body) {
  auto manifest = manifest_from_json(body);
  if (!manifest) return manifest;
  if (manifest->schema != 1)
    return velto_base::fail(
        fmt::format("unsupported sidecar manifest schema {} (this build understands 1)", manifest->schema));
  return manifest;
}

namespace {

std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view text) {
  text = velto_unicode::trim(text);
  if (text.empty()) return std::nullopt;
  std::vector<std::uint64_t> out;
  while (true) {
    std::size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    if (piece.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  auto x = version_numbers(a);
  auto y = version_numbers(b);
  if (!x || !y) return std::nullopt;
  std::size_t n = std::max(x->size(), y->size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t p = i < x->size() ? (*x)[i] : 0;
    std::uint64_t q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p <=> q;
  }
  return std::strong_ordering::equal;
}

}  // namespace qz_core::sidecar_update

namespace qz_core::sidecars {

namespace {
constexpr std::string_view kTarget = "qz_core::sidecar";
constexpr std::int64_t kMaxFreshSecs = 3599;
}  // namespace

std::string manifest_url() {
  return fmt::format("{}/sidecars/manifest.json", config::update_host());
}

ManifestCache::ManifestCache(const HttpClient& client, std::string url, Clock clock)
    : client_(client), url_(std::move(url)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::optional<Manifest> ManifestCache::fetch() {
  {
    std::lock_guard lock(mu_);
    if (slot_) {
      auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_() - slot_->first).count();
      if (age <= kMaxFreshSecs) return slot_->second;
    }
  }

  auto fetched = [&]() -> velto_base::Result<Manifest> {
    auto response = client_.get_ok(url_, {{"Cache-Control", "no-cache"}});
    if (!response) return std::unexpected(std::move(response.error()));
    return sidecar_update::parse_manifest(body_text(*response));
  }();

  if (fetched) {
    auto stored_at = clock_();
    std::lock_guard lock(mu_);
    slot_.emplace(stored_at, *fetched);
    return std::move(*fetched);
  }
  VLOG_FIELDS(velto_log::Level::Warn, kTarget,
              VLOG_FIELD_LIST(velto_log::field("error", velto_log::escape_control(fetched.error().chain()))),
              "could not fetch the sidecar manifest");
  return cached();
}

std::optional<Manifest> ManifestCache::cached() const {
  std::lock_guard lock(mu_);
  if (!slot_) return std::nullopt;
  return slot_->second;
}

ManifestCache& manifest_cache() {
  static ManifestCache cache(manifest_client(), manifest_url());
  return cache;
}

std::optional<Manifest> fetch_manifest() {
  return manifest_cache().fetch();
}

}  // namespace qz_core::sidecars
