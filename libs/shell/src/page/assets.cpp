#include "shell/page/assets.hpp"

#include <brotli/decode.h>

#include <array>

#include "velto_log/log.hpp"

namespace shell::page {
namespace {
constexpr const char* kTarget = "shell::page";
}

const PageAsset* AssetTable::find(std::string_view path) const {
  for (const auto& asset : assets_) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

const PageAsset* resolve(const AssetTable& table, std::string_view request_path) {
  std::string path(request_path);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html", "/index.html"};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (const auto* asset = table.find(candidates[i])) return asset;
    if (i + 1 < candidates.size()) {
      VLOG_DEBUG(kTarget, "page asset {} not found; trying {}", velto_log::escape_control(candidates[i]),
                 velto_log::escape_control(candidates[i + 1]));
    }
  }
  return nullptr;
}

Result<std::string> decode(const PageAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = asset.size;
  const auto rc =
      BrotliDecoderDecompress(asset.body.size(), reinterpret_cast<const std::uint8_t*>(asset.body.data()),
                              &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return velto_base::fail(
        fmt::format("page asset {} does not decode ({} of {} bytes)", asset.path, decoded, asset.size));
  }
  return out;
}

std::string content_security_policy(const PolicyOptions& options, const PageAsset& asset) {
  std::string script_src = "'self'";
  if (!asset.script_hashes.empty()) script_src += fmt::format(" {}", asset.script_hashes);
  std::string style_src = "'self'";
  if (!asset.style_hashes.empty()) style_src += fmt::format(" {}", asset.style_hashes);
  std::string connect_src = "'self'";
  for (const auto& origin : options.connect_origins)
    connect_src += " " + origin;
  return fmt::format(
      "default-src 'none'; script-src {}; style-src {}; img-src 'self' data:; font-src 'self'; media-src {}; "
      "connect-src {}; base-uri 'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'; "
      "object-src 'none'",
      script_src, style_src, options.media_sources, connect_src);
}

}  // namespace shell::page
