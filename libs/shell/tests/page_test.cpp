#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "shell/page/assets.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
using shell::page::PageAsset;

TEST(PageAssets, EmbeddedPageMatchesTheBuiltFilesByteForByte) {
  const std::filesystem::path dir = VELTO_SHELL_PAGE_DIST;
  const auto& table = shell::page::embedded_assets();
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = "/" + std::filesystem::relative(entry.path(), dir).generic_string();
    const PageAsset* asset = table.find(path);
    ASSERT_NE(asset, nullptr) << path;
    auto body = shell::page::decode(*asset);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, velto_testing::read_file(entry.path())) << path;
    EXPECT_EQ(asset->size, body->size());
  }
  EXPECT_EQ(table.assets().size(), files);
  ASSERT_NE(table.find("/index.html"), nullptr);
  EXPECT_EQ(table.find("/index.html")->media_type, "text/html");
  EXPECT_EQ(table.find("/identify.html")->media_type, "text/html");
  EXPECT_EQ(table.find("/velto.svg")->media_type, "image/svg+xml");
  // Names under /assets/ come from the build: look them up by extension.
  std::set<std::string> kinds;
  for (const auto& asset : table.assets()) {
    const std::string_view path = asset.path;
    if (path.ends_with(".js")) {
      EXPECT_EQ(asset.media_type, "text/javascript") << path;
    }
    if (path.ends_with(".css")) {
      EXPECT_EQ(asset.media_type, "text/css") << path;
    }
    if (path.ends_with(".woff2")) {
      EXPECT_EQ(asset.media_type, "font/woff2") << path;
    }
    kinds.insert(std::string(path.substr(path.rfind('.'))));
  }
  EXPECT_TRUE(kinds.contains(".js") && kinds.contains(".css")) << "the build wrote no script or style";
}

constexpr PageAsset kIndex{"/index.html", "text/html", "", 0, "", ""};
constexpr PageAsset kIdentify{"/identify.html", "text/html", "", 0, "'sha256-abc'", "'sha256-def'"};
constexpr PageAsset kScript{"/assets/main.js", "text/javascript", "", 0, "", ""};
constexpr PageAsset kDocs{"/docs/index.html", "text/html", "", 0, "", ""};

TEST(PageAssets, ResolutionOrder) {
  const PageAsset with_index[] = {kIndex, kIdentify, kScript, kDocs};
  const shell::page::AssetTable table{with_index};
  const struct {
    const char* request;
    const char* served;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/identify", "/identify.html"},
      {"identify.html", "/identify.html"},
      {"/assets/main.js", "/assets/main.js"},
      {"/assets/MAIN.js", "/index.html"},  // letter case counts
      {"/docs", "/docs/index.html"},
      {"/nothing/here", "/index.html"},
  };
  for (const auto& c : cases) {
    const PageAsset* asset = shell::page::resolve(table, c.request);
    ASSERT_NE(asset, nullptr) << c.request;
    EXPECT_EQ(asset->path, c.served) << c.request;
  }
  const PageAsset without_index[] = {kIdentify, kScript};
  const shell::page::AssetTable bare{without_index};
  EXPECT_EQ(shell::page::resolve(bare, "/unknown"), nullptr);
  EXPECT_EQ(shell::page::resolve(bare, "/identify")->path, "/identify.html");
}

TEST(PageAssets, PolicyAllowsOnlyTheProgramsOwnContentAndThePagesHashes) {
  shell::page::PolicyOptions options;
  EXPECT_EQ(shell::page::content_security_policy(options, kIndex),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
            "media-src 'none'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-src 'none'; "
            "frame-ancestors 'none'; object-src 'none'");
  options.connect_origins = {"https://auth.example.test"};
  options.media_sources = "http://127.0.0.1:41234";
  const auto policy = shell::page::content_security_policy(options, kIdentify);
  EXPECT_NE(policy.find("script-src 'self' 'sha256-abc';"), std::string::npos) << policy;
  EXPECT_NE(policy.find("style-src 'self' 'sha256-def';"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src 'self' https://auth.example.test;"), std::string::npos) << policy;
  EXPECT_NE(policy.find("media-src http://127.0.0.1:41234;"), std::string::npos) << policy;
}

TEST(PageAssets, CorruptBodyIsReportedNotServed) {
  const PageAsset broken{"/x.js", "text/javascript", "not brotli at all", 40, "", ""};
  auto body = shell::page::decode(broken);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message().find("/x.js"), std::string::npos);
}

}  // namespace
