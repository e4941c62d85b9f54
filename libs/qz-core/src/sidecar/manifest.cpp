#include "qz_core/sidecar/manifest.hpp"

#include <array>
#include <charconv>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "record_text.hpp"
#include "sidecar/config.hpp"
#include "sidecar/log_target.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::sidecar {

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

}  // namespace qz_core::sidecar

namespace qz_core::sidecar {

namespace {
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
    return sidecar::parse_manifest(body_text(*response));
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

}  // namespace qz_core::sidecar

namespace qz_core::sidecar {

namespace {

namespace vj = velto_json;
using qz_core::detail::make;
using qz_core::detail::read_text;
using vj::Absent;
using vj::field;

constexpr std::array<std::string_view, 9> kManifestEntryKeys{
    "label", "version", "file", "url", "sha256", "size", "install_dir_hint", "docs_url", "companions"};

template <class D>
vj::ReadResult<CompanionFile> read_companion(D& d) {
  using R = CompanionFile;
  return vj::read_record<R>(d, "struct CompanionFile", make<R>, field("file", &R::file, vj::as_string),
                            field("url", &R::url, vj::as_string), field("sha256", &R::sha256, vj::as_string),
                            field("size", &R::size, vj::as_u64), field("note", &R::note, vj::as_string));
}

struct AsCompanion {
  template <class D>
  auto operator()(D& d) const {
    return read_companion(d);
  }
};

// A text the published manifest may give as null: read as if the key were absent (empty).
struct AsStringOrNull {
  template <class D>
  vj::ReadResult<std::string> operator()(D& d) const {
    auto text = vj::optional(vj::as_string)(d);
    if (!text) return vj::fail(std::move(text.error()));
    return std::move(*text).value_or(std::string());
  }
};

template <class D>
vj::ReadResult<ManifestEntry> read_manifest_entry(D& d) {
  using R = ManifestEntry;
  const auto& k = kManifestEntryKeys;
  return vj::read_record<R>(
      d, "struct ManifestEntry", make<R>, field(k[0], &R::label, vj::as_string),
      field(k[1], &R::version, vj::as_string), field(k[2], &R::file, vj::as_string),
      field(k[3], &R::url, vj::as_string), field(k[4], &R::sha256, vj::as_string),
      field(k[5], &R::size, vj::as_u64), field(k[6], &R::install_dir_hint, AsStringOrNull{}),
      field(k[7], &R::docs_url, AsStringOrNull{}), field(k[8], &R::companions, vj::list_of(AsCompanion{})));
}

struct AsPlatforms {
  template <class D>
  vj::ReadResult<std::map<std::string, ManifestEntry>> operator()(D& d) const {
    return d.read_map("a map", [](auto& m) -> vj::ReadResult<std::map<std::string, ManifestEntry>> {
      std::map<std::string, ManifestEntry> out;
      for (;;) {
        auto key = m.next_key();
        if (!key) return vj::fail(std::move(key.error()));
        if (!*key) return out;
        std::string id(**key);
        auto entry = m.next_value([](auto& r) { return read_manifest_entry(r); });
        if (!entry) return vj::fail(std::move(entry.error()));
        out.insert_or_assign(std::move(id), std::move(*entry));  // a repeated id: the later entry wins
      }
    });
  }
};

}  // namespace

std::optional<ManifestEntryField> match_manifest_entry_key(std::string_view key) {
  for (std::size_t i = 0; i < kManifestEntryKeys.size(); ++i)
    if (kManifestEntryKeys[i] == key) return static_cast<ManifestEntryField>(i);
  return std::nullopt;
}

velto_base::Result<Manifest> manifest_from_json(std::string_view text) {
  return read_text<Manifest>(text, [](auto& d) {
    using R = Manifest;
    return vj::read_record<R>(d, "struct Manifest", make<R>, field("schema", &R::schema, vj::as_u32),
                              field("platforms", &R::platforms, AsPlatforms{}));
  });
}

}  // namespace qz_core::sidecar
