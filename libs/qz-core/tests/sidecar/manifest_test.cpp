#include "qz_core/sidecar/manifest.hpp"

#include <gtest/gtest.h>

#include <future>

#include "sidecar/test_server.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using qz_core::sidecar::compare_versions;
using qz_core::sidecar::HttpClient;
using qz_core::sidecar::HttpSettings;
using qz_core::sidecar::Manifest;
using qz_core::sidecar::ManifestCache;
using qz_core::sidecar::parse_manifest;
using sidecar_testing::body_reply;
using sidecar_testing::status_reply;
using velto_log::Level;

constexpr std::string_view kPath = "/sidecars/manifest.json";

std::string manifest_text(std::string_view version) {
  return R"({"schema":1,"platforms":{"ninjatrader":{"version":")" + std::string(version) +
         R"(","file":"VeltoSidecar.dll"}}})";
}

TEST(SidecarParseManifest, AcceptsSchemaOneOnly) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"schema":1})", ""},
      {R"({"schema":1,"platforms":{}})", ""},
      {R"({})", "unsupported sidecar manifest schema 0 (this build understands 1)"},
      {R"({"platforms":{"sierra":{}}})", "unsupported sidecar manifest schema 0 (this build understands 1)"},
      {R"({"schema":2,"platforms":{}})", "unsupported sidecar manifest schema 2 (this build understands 1)"},
      {R"({"schema":0})", "unsupported sidecar manifest schema 0 (this build understands 1)"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.text << ": " << m.error().chain();
      EXPECT_EQ(m->schema, 1u);
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error().message(), c.error);
    }
  }
  // Reading errors come through in the reader's own text.
  auto bad = parse_manifest(R"({"schema":"1"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("line 1 column"), std::string::npos) << bad.error().message();
  EXPECT_FALSE(parse_manifest(R"({"schema":1,"platforms":[]})"));
  EXPECT_FALSE(parse_manifest(R"({"schema":1} x)"));
}

TEST(SidecarParseManifest, AbsentKeysTakeTheirDefaults) {
  auto m = parse_manifest(R"({"schema":1,"platforms":{"atas":{"version":"1.0","file":"a.dll"},
      "sierra":{"version":"2","file":"s.dll","companions":[{"file":"c.txt"}]},"atas":{"version":"1.1"}}})");
  ASSERT_TRUE(m) << m.error().chain();
  ASSERT_EQ(m->platforms.size(), 2u);
  EXPECT_EQ(m->platforms.begin()->first, "atas");
  const auto& atas = m->platforms.at("atas");  // the later occurrence wins
  EXPECT_EQ(atas.version, "1.1");
  EXPECT_EQ(atas.file, "");
  const auto& sierra = m->platforms.at("sierra");
  EXPECT_EQ(sierra.url, "");
  EXPECT_EQ(sierra.sha256, "");
  ASSERT_EQ(sierra.companions.size(), 1u);
  EXPECT_EQ(sierra.companions[0].file, "c.txt");
}

TEST(SidecarCompareVersions, Table) {
  using std::strong_ordering;
  struct Case {
    std::string_view a, b;
    std::optional<strong_ordering> want;
  };
  const Case cases[] = {
      {"1.2", "1.2.0", strong_ordering::equal},
      {"1", "1.0.0", strong_ordering::equal},
      {"1.10", "1.9", strong_ordering::greater},
      {"1.9", "1.10", strong_ordering::less},
      {" 2.0\t", "2", strong_ordering::equal},
      {"1.2.0", "1.3.0", strong_ordering::less},
      {"2.0.0", "1.9.9", strong_ordering::greater},
      {"18446744073709551615", "18446744073709551614", strong_ordering::greater},
      {"18446744073709551616", "1", std::nullopt},
      {"1.2-beta", "1.2", std::nullopt},
      {"1.2.0-beta", "1.2.0", std::nullopt},
      {"v1.2", "1.2", std::nullopt},
      {"", "1", std::nullopt},
      {"   ", "1", std::nullopt},
      {"1..2", "1.2", std::nullopt},
      {"1.", "1", std::nullopt},
      {".1", "1", std::nullopt},
      {"2-rc1", "2", std::nullopt},
      {"-1", "1", std::nullopt},
      {"+1", "1", std::nullopt},
      {"1 .2", "1.2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.want) << "'" << c.a << "' vs '" << c.b << "'";
  }
}

class SidecarManifestCache : public ::testing::Test {
 protected:
  velto_testing::TempDir dir;
  velto_testing::TestCa ca = velto_testing::make_test_ca(dir.path());
  sidecar_testing::HttpsServer server{ca};
  HttpClient client{sidecar_testing::client_settings(ca, 15s, HttpSettings{}.max_body_bytes)};
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  ManifestCache cache{client, server.url(kPath), [this] { return now; }};
  velto_log::testing::Capture log;
};

TEST_F(SidecarManifestCache, ServesTheStoredManifestForUnderAnHour) {
  server.route(std::string(kPath), body_reply(manifest_text("1.0.0")));
  auto first = cache.fetch();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->platforms.at("ninjatrader").version, "1.0.0");
  ASSERT_EQ(server.hits(std::string(kPath)), 1);
  EXPECT_EQ(server.requests()[0].headers.at("cache-control"), "no-cache");

  server.route(std::string(kPath), body_reply(manifest_text("2.0.0")));
  now += 3599s + 999ms;
  auto cached = cache.fetch();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->platforms.at("ninjatrader").version, "1.0.0");
  EXPECT_EQ(server.hits(std::string(kPath)), 1);

  now += 1ms;  // 3,600 s after the store
  auto fresh = cache.fetch();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->platforms.at("ninjatrader").version, "2.0.0");
  EXPECT_EQ(server.hits(std::string(kPath)), 2);

  // The new store restarts the hour.
  now += 3000s;
  EXPECT_EQ(cache.fetch()->platforms.at("ninjatrader").version, "2.0.0");
  EXPECT_EQ(server.hits(std::string(kPath)), 2);
}

TEST_F(SidecarManifestCache, AFailedRefreshKeepsTheOldManifest) {
  server.route(std::string(kPath), body_reply(manifest_text("1.0.0")));
  ASSERT_TRUE(cache.fetch());

  const std::vector<sidecar_testing::Reply> failures = {status_reply(500), status_reply(404),
                                                        body_reply("not json"), body_reply(R"({"schema":2})"),
                                                        body_reply(R"({"platforms":{}})")};
  for (const auto& failure : failures) {
    now += 7200s;
    server.route(std::string(kPath), failure);
    log.clear();
    auto m = cache.fetch();
    ASSERT_TRUE(m) << failure.body;
    EXPECT_EQ(m->platforms.at("ninjatrader").version, "1.0.0");
    EXPECT_TRUE(log.contains(Level::Warn, "could not fetch the sidecar manifest"));
  }
  // Still stale after the failures: the next success is taken at once.
  server.route(std::string(kPath), body_reply(manifest_text("3.0.0")));
  EXPECT_EQ(cache.fetch()->platforms.at("ninjatrader").version, "3.0.0");
}

TEST_F(SidecarManifestCache, NoManifestWhenNothingWasEverFetched) {
  server.route(std::string(kPath), body_reply(R"({"platforms":{}})"));
  EXPECT_FALSE(cache.fetch());
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "could not fetch the sidecar manifest");
  EXPECT_EQ(events[0].target, "qz_core::sidecar");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "error");
  EXPECT_EQ(events[0].fields[0].value, "unsupported sidecar manifest schema 0 (this build understands 1)");

  // An unreachable host: no manifest either.
  ManifestCache offline(client, "https://127.0.0.1:1/sidecars/manifest.json", [this] { return now; });
  EXPECT_FALSE(offline.fetch());
}

TEST_F(SidecarManifestCache, TheLockIsNotHeldAcrossTheRequest) {
  server.route(std::string(kPath), body_reply(manifest_text("1.0.0")));
  ASSERT_TRUE(cache.fetch());
  now += 3600s;
  // While the refresh waits for its answer, the slot can still be read.
  server.route(std::string(kPath), [&](const sidecar_testing::Request&) {
    auto peek = std::async(std::launch::async, [&] { return cache.cached(); });
    bool answered = peek.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(answered);
    if (answered) {
      EXPECT_EQ(peek.get()->platforms.at("ninjatrader").version, "1.0.0");
    }
    return body_reply(manifest_text("2.0.0"));
  });
  EXPECT_EQ(cache.fetch()->platforms.at("ninjatrader").version, "2.0.0");
}

TEST(SidecarManifestUrl, IsTheUpdateHostsManifestPath) {
  std::string url = qz_core::sidecar::manifest_url();
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with("/sidecars/manifest.json")) << url;
  EXPECT_EQ(url.find("//sidecars"), std::string::npos) << url;
}

}  // namespace
