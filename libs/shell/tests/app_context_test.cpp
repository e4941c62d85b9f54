#include "shell/app_context/app_context.hpp"

#include <gtest/gtest.h>

#include "shell/build_settings/build_settings.hpp"

namespace {
namespace ac = shell::app_context;
namespace bs = shell::build_settings;

TEST(AppContext, DescribesTheProgramAndItsMainWindow) {
  auto c = ac::build(shell::page::embedded_assets());
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_EQ(c->product_name, "Velto");
  EXPECT_EQ(c->version, "0.0.61");
  EXPECT_EQ(c->identifier, "velto.desktop");
  EXPECT_EQ(c->package.version, (ac::SemVer{0, 0, 61, "", ""}));
  ASSERT_EQ(c->windows.size(), 1u);
  const auto& w = c->windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Velto");
  EXPECT_EQ(w.content, "index.html");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(2000u, 1250u));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(1200u, 760u));
  EXPECT_FALSE(w.file_drop_handling);
  EXPECT_FALSE(w.private_browsing);
  ASSERT_EQ(c->updater.endpoints.size(), 1u);
  EXPECT_TRUE(c->updater.endpoints.front().starts_with("https://"));
  EXPECT_TRUE(c->updater.endpoints.front().ends_with("/latest.json"));
  EXPECT_FALSE(c->updater.pubkey.empty());
  EXPECT_EQ(c->access, &shell::acl::access_tables());
  ASSERT_NE(c->default_window_icon, nullptr);
  EXPECT_EQ(std::pair(c->default_window_icon->width, c->default_window_icon->height), std::pair(32u, 32u));
  for (std::size_t i = 3; i < c->default_window_icon->rgba.size(); i += 4)
    ASSERT_EQ(c->default_window_icon->rgba[i], 0xff) << "pixel " << i / 4 << " is not opaque";
#ifdef NDEBUG
  EXPECT_FALSE(c->devtools);
#else
  EXPECT_TRUE(c->devtools);
#endif
  const auto wc = ac::window_config(w, *c);
  EXPECT_EQ(wc.title, "Velto");
  EXPECT_EQ(wc.min_width, 1200u);
  EXPECT_EQ(ac::web_data_dir("/home/t/.local/share/Velto"),
            std::filesystem::path("/home/t/.local/share/Velto/webview"));
}

TEST(AppContext, ReadsSemanticVersions) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"0.0.61", true},   {"1.2.3-beta.1+build.5", true},
      {"10.20.30", true}, {"1.2", false},
      {"01.2.3", false},  {"1.2.3-", false},
      {"1.2.3+", false},  {"1.2.3-a..b", false},
      {"1.2.x", false},   {"", false},
      {"1.2.3.4", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<bool>(ac::parse_semver(c.text)), c.ok) << c.text;
  EXPECT_EQ(*ac::parse_semver("1.2.3-beta.1+build.5"), (ac::SemVer{1, 2, 3, "beta.1", "build.5"}));
}

TEST(BuildSettings, AddressesAreHttpsOrATestBuildsLoopback) {
  const struct {
    const char* url;
    bool loopback_http;
    bool ok;
  } cases[] = {
      {"", false, true},
      {"https://auth.velto.app", false, true},
      {"https://auth.velto.app:8443/v1", false, true},
      {"https://", false, false},
      {"http://auth.velto.app", false, false},
      {"http://127.0.0.1:5555", false, false},
      {"http://127.0.0.1:5555", true, true},
      {"http://127.0.0.1:5555/auth", true, true},
      {"http://127.0.0.1:0", true, false},
      {"http://127.0.0.1:99999", true, false},
      {"http://localhost:5555", true, false},
      {"https://a b.test", false, false},
      {"javascript:alert(1)", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<bool>(bs::check_address(c.url, c.loopback_http)), c.ok) << c.url;
  EXPECT_EQ(bs::origin_of("https://auth.velto.app:8443/v1?x#y"), "https://auth.velto.app:8443");
  EXPECT_EQ(bs::origin_of(""), "");
}

TEST(BuildSettings, ScriptSetsAFrozenGlobalWithTheTextsAsJson) {
  const auto script =
      bs::script({"https://auth.velto.app", "pk_\"</script>", ""}, "http://127.0.0.1:4000/tok/");
  EXPECT_EQ(script,
            "Object.defineProperty(window, \"__VELTO_BUILD__\", { value: Object.freeze({\"authUrl\":"
            "\"https://auth.velto.app\",\"authKey\":\"pk_\\\"</script>\",\"siteUrl\":\"\",\"mediaBase\":"
            "\"http://127.0.0.1:4000/tok/\"}), writable: false, configurable: false });\n");
}

}  // namespace
