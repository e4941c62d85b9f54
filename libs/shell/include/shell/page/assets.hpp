#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velto_base/error.hpp"

namespace shell::page {

using velto_base::Result;

// One file of the page, as the build embedded it.
struct PageAsset {
  std::string_view path;           // absolute, beginning with "/"; compared exactly
  std::string_view media_type;     // from the file extension
  std::string_view body;           // a Brotli stream of the whole file
  std::size_t size = 0;            // unpacked bytes
  std::string_view script_hashes;  // CSP sources of the page's inline scripts ("'sha256-…' …")
  std::string_view style_hashes;   // the same for its inline styles
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const PageAsset> assets) : assets_(assets) {}

  // The asset at exactly this path, or null.
  const PageAsset* find(std::string_view path) const;
  std::span<const PageAsset> assets() const { return assets_; }

 private:
  std::span<const PageAsset> assets_;
};

// The page built into the program (generated at build time).
const AssetTable& embedded_assets();

// Resolves a request path (no query or fragment): the path itself (empty means "index.html", the
// leading "/" is optional), then with ".html", then with "/index.html", then "/index.html".
// Null only when even the main page is missing.
const PageAsset* resolve(const AssetTable& table, std::string_view request_path);

// The unpacked bytes of an asset. A body that does not decode is a defect of the build.
Result<std::string> decode(const PageAsset& asset);

// The content-security policy of every page response: only the program's own scripts, styles,
// images, fonts and connections, media from the asset protocol, no frames, forms or plugins.
struct PolicyOptions {
  std::vector<std::string> connect_origins;  // added to connect-src (the sign-in service)
  std::string media_sources = "'none'";      // media-src: the asset protocol's origin
};
std::string content_security_policy(const PolicyOptions& options, const PageAsset& asset);

}  // namespace shell::page
