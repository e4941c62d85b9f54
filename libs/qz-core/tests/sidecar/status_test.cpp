#include "qz_core/sidecar/status.hpp"

#include <gtest/gtest.h>

#include "qz_core/sidecar/manifest.hpp"
#include "sidecar/test_env.hpp"
#include "velto_testing/temp_dir.hpp"

namespace settings = qz_core::settings;

namespace {

namespace fs = std::filesystem;
using qz_core::api::LivenessSnapshotEntry;
using qz_core::settings::SidecarSeen;
using qz_core::sidecar::Manifest;
using qz_core::sidecar::ManifestEntry;
using namespace qz_core::sidecar;

ManifestEntry published(std::string version, std::string file = "Velto.dll") {
  ManifestEntry e;
  e.version = std::move(version);
  e.file = std::move(file);
  return e;
}

settings::SidecarSeen seen(std::string platform, std::string version,
                           std::optional<std::string> downloaded = std::nullopt) {
  settings::SidecarSeen s;
  s.platform = std::move(platform);
  s.version = std::move(version);
  s.downloaded_version = std::move(downloaded);
  return s;
}

LivenessSnapshotEntry live_entry(std::string platform, std::uint64_t since) {
  LivenessSnapshotEntry e;
  e.platform = std::move(platform);
  e.version = "9";
  e.since_secs = since;
  e.live = since < 45;
  return e;
}

const SidecarStatus& row(const std::vector<SidecarStatus>& all, std::string_view id) {
  for (const auto& s : all)
    if (s.platform == id) return s;
  throw std::runtime_error("no row");
}

TEST(SidecarPlatforms, TheTable) {
  auto rows = platforms();
  ASSERT_EQ(rows.size(), 5u);
  std::vector<std::string_view> ids;
  for (const auto& r : rows)
    ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"sierra", "ninjatrader", "motivewave", "quantower", "atas"}));
  EXPECT_EQ(rows[4].label, "ATAS X");
  EXPECT_EQ(rows[1].install_dir_hint, "NinjaTrader's bin\\Custom folder");
  EXPECT_TRUE(rows[3].beta && rows[4].beta && !rows[0].beta);
  std::string url = guide_url(rows[0]);
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with("/docs/guides/getting-trades-in/#sierra-chart")) << url;
  EXPECT_TRUE(guide_url(rows[4]).ends_with("#atas-x"));
}

TEST(SidecarBuildStatuses, OfflineWithoutAManifest) {
  std::vector<settings::SidecarSeen> s = {seen("ninjatrader", "1.2.0")};
  s[0].last_seen = "2025-03-05T14:07:09+00:00";
  s[0].heartbeats = true;
  auto all = build_statuses(nullptr, s, {live_entry("ninjatrader", 0)}, {});
  ASSERT_EQ(all.size(), 5u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& st = all[i];
    const auto& p = platforms()[i];
    EXPECT_EQ(st.platform, p.id);
    EXPECT_EQ(st.state, SidecarState::Offline);
    EXPECT_EQ(st.label, p.label);
    EXPECT_EQ(st.install_dir_hint, p.install_dir_hint);
    EXPECT_EQ(st.docs_url, guide_url(p));
    EXPECT_EQ(st.latest, std::nullopt);
    EXPECT_EQ(st.file, "");
    EXPECT_FALSE(st.needs_update);
    EXPECT_EQ(st.archetype, "local");
    EXPECT_EQ(st.beta, p.beta);
  }
  const auto& nt = row(all, "ninjatrader");
  EXPECT_EQ(nt.installed, "1.2.0");
  EXPECT_TRUE(nt.live);
  EXPECT_EQ(nt.since_secs, 0u);
  EXPECT_TRUE(nt.heartbeats);
  EXPECT_EQ(nt.last_seen, "2025-03-05T14:07:09+00:00");
  const auto& sierra = row(all, "sierra");
  EXPECT_EQ(sierra.since_secs, std::nullopt);
  EXPECT_FALSE(sierra.live);
  EXPECT_EQ(sierra.installed, std::nullopt);
  EXPECT_EQ(sierra.last_seen, std::nullopt);
}

TEST(SidecarBuildStatuses, VersionStates) {
  struct Case {
    std::string reported;  // empty: never reported
    std::optional<std::string> downloaded;
    std::string published;
    SidecarState state;
    bool needs_update;
  };
  const Case cases[] = {
      {"1.2.0", std::nullopt, "1.3.0", SidecarState::Stale, true},
      {"1.2.0", "1.3.0", "1.3.0", SidecarState::Stale, false},
      {"1.2.0", "1.3", "1.3.0", SidecarState::Stale, false},
      {"1.2.0", "1.4.0", "1.3.0", SidecarState::Stale, false},
      {"1.2.0", "1.2.5", "1.3.0", SidecarState::Stale, true},
      {"1.2.0", "junk", "1.3.0", SidecarState::Stale, true},
      {"1.3.0", "1.3.0", "1.3.0", SidecarState::UpToDate, false},
      {"1.3", std::nullopt, "1.3.0", SidecarState::UpToDate, false},
      {"2.0.0", std::nullopt, "1.9.9", SidecarState::Newer, false},
      {"1.2.0-beta", std::nullopt, "1.3.0", SidecarState::Unknown, false},
      {"1.2.0", std::nullopt, "latest", SidecarState::Unknown, false},
      {"", "1.0.0", "1.3.0", SidecarState::Unknown, false},
  };
  for (const auto& c : cases) {
    PublishedPlatforms pub{{"ninjatrader", published(c.published)}};
    std::vector<settings::SidecarSeen> s = {seen("ninjatrader", c.reported, c.downloaded)};
    auto all = build_statuses(&pub, s, {live_entry("ninjatrader", 1)}, {});
    const auto& nt = row(all, "ninjatrader");
    EXPECT_EQ(nt.state, c.state) << c.reported << " vs " << c.published;
    EXPECT_EQ(nt.needs_update, c.needs_update) << c.reported << " vs " << c.published;
    EXPECT_EQ(nt.latest, c.published);
    EXPECT_EQ(nt.downloaded, c.downloaded);
    // The rows without an entry are not published.
    EXPECT_EQ(row(all, "sierra").state, SidecarState::NotPublished);
    EXPECT_EQ(row(all, "sierra").label, "Sierra Chart");
  }
}

TEST(SidecarBuildStatuses, MissingOnlyWhenNotLiveAndTheFileIsGoneFromExistingFolders) {
  PublishedPlatforms pub{{"ninjatrader", published("1.3.0")}};
  std::vector<settings::SidecarSeen> s = {seen("ninjatrader", "1.3.0"), seen("sierra", "1.0"),
                                          seen("atas", "1.0")};
  struct Case {
    std::optional<std::uint64_t> since;  // none: no liveness entry
    std::optional<FilePresence> presence;
    SidecarState state;
  };
  const Case cases[] = {
      {std::nullopt, FilePresence::Absent, SidecarState::Missing},
      {45, FilePresence::Absent, SidecarState::Missing},
      {44, FilePresence::Absent, SidecarState::UpToDate},
      {45, FilePresence::Found, SidecarState::UpToDate},
      {45, FilePresence::NoFolder, SidecarState::UpToDate},
      {45, std::nullopt, SidecarState::UpToDate},
  };
  for (const auto& c : cases) {
    std::vector<LivenessSnapshotEntry> live;
    if (c.since) live.push_back(live_entry("ninjatrader", *c.since));
    MissingFiles missing;
    if (c.presence) missing["ninjatrader"] = *c.presence;
    // Outcomes for rows that are not published never turn them "missing".
    missing["sierra"] = FilePresence::Absent;
    auto all = build_statuses(&pub, s, live, missing);
    EXPECT_EQ(row(all, "ninjatrader").state, c.state) << (c.since ? *c.since : 999);
    EXPECT_EQ(row(all, "sierra").state, SidecarState::NotPublished);
  }
  // Never reported: not "missing" even when the file is gone.
  MissingFiles gone{{"ninjatrader", FilePresence::Absent}};
  EXPECT_EQ(row(build_statuses(&pub, {}, {}, gone), "ninjatrader").state, SidecarState::Unknown);
  EXPECT_EQ(row(build_statuses(nullptr, s, {}, gone), "ninjatrader").state, SidecarState::Offline);
}

TEST(SidecarBuildStatuses, OverridesAndMergedFlags) {
  ManifestEntry nt = published("1.0");
  nt.label = "NinjaTrader 8";
  nt.install_dir_hint = "Documents\\NinjaTrader 8\\bin\\Custom";
  nt.docs_url = "https://example.test/nt";
  ManifestEntry sierra = published("1.0");  // empty label, hint and docs
  PublishedPlatforms pub{{"ninjatrader", nt}, {"sierra", sierra}};

  std::vector<settings::SidecarSeen> s = {seen("sierra", ""), seen("ninjatrader", "1.0"),
                                          seen("ninjatrader", "0.1")};
  s[0].heartbeats = true;
  LivenessSnapshotEntry l = live_entry("ninjatrader", 3);
  l.heartbeats = true;
  l.ingest_seen = true;
  l.test_passed = true;
  l.account_filter = "SIM1";
  auto all = build_statuses(&pub, s, {l}, {});

  const auto& n = row(all, "ninjatrader");
  EXPECT_EQ(n.label, "NinjaTrader 8");
  EXPECT_EQ(n.install_dir_hint, "Documents\\NinjaTrader 8\\bin\\Custom");
  EXPECT_EQ(n.docs_url, "https://example.test/nt");
  EXPECT_EQ(n.installed, "1.0");  // the first entry of the platform
  EXPECT_TRUE(n.heartbeats && n.ingest_seen && n.test_passed);
  EXPECT_EQ(n.account_filter, "SIM1");
  EXPECT_EQ(n.file, "Velto.dll");

  const auto& sc = row(all, "sierra");
  EXPECT_EQ(sc.label, "Sierra Chart");
  EXPECT_EQ(sc.install_dir_hint, "Sierra Chart's Data folder");
  EXPECT_EQ(sc.docs_url, guide_url(platforms()[0]));
  EXPECT_EQ(sc.installed, std::nullopt);  // an empty version is no version
  EXPECT_TRUE(sc.heartbeats);             // from the journal alone
  EXPECT_EQ(sc.state, SidecarState::Unknown);
}

TEST(SidecarStatusJson, KeysInOrderWithNulls) {
  PublishedPlatforms pub{{"sierra", published("1.3.0", "V.dll")}};
  std::vector<settings::SidecarSeen> s = {seen("sierra", "1.2.0", "1.3.0")};
  s[0].last_seen = "2025-01-01T00:00:00+00:00";
  auto all = build_statuses(&pub, s, {}, {});
  std::string json = to_json(std::vector<SidecarStatus>{all[0]});
  EXPECT_EQ(
      json,
      R"([{"platform":"sierra","label":"Sierra Chart","state":"stale","installed":"1.2.0","latest":"1.3.0",)"
      R"("downloaded":"1.3.0","needs_update":false,"file":"V.dll","install_dir_hint":"Sierra Chart's Data folder",)"
      R"("docs_url":")" +
          guide_url(platforms()[0]) +
          R"(","archetype":"local","live":false,"since_secs":null,"ingest_seen":false,"test_passed":false,)"
          R"("heartbeats":false,"last_seen":"2025-01-01T00:00:00+00:00","account_filter":null,"beta":false}])");
  EXPECT_EQ(to_json(std::vector<SetupCandidate>{{"sierra", "Sierra Chart"}}),
            R"([{"platform":"sierra","label":"Sierra Chart"}])");
  EXPECT_EQ(to_json(std::vector<SetupCandidate>{}), "[]");
  for (auto st : {SidecarState::Stale, SidecarState::UpToDate, SidecarState::Unknown, SidecarState::Newer,
                  SidecarState::Missing, SidecarState::Offline, SidecarState::NotPublished}) {
    EXPECT_FALSE(state_text(st).empty());
  }
  EXPECT_EQ(state_text(SidecarState::NotPublished), "not-published");
  EXPECT_EQ(state_text(SidecarState::UpToDate), "up-to-date");
}

// A Wine prefix where every platform is installed without its sidecar file.
struct InstalledEverywhere {
  velto_testing::TempDir dir;
  InstallBases bases{dir / "drive_c/users/trader", {dir / "drive_c"}};
  InstalledEverywhere() {
    fs::create_directories(dir / "drive_c/SierraChart/Data");
    fs::create_directories(bases.profile / "Documents/NinjaTrader 8/bin/Custom");
    fs::create_directories(bases.profile / "MotiveWave Extensions");
    fs::create_directories(dir / "drive_c/Quantower/Settings/Scripts/Strategies");
    fs::create_directories(bases.profile / "AppData/Roaming/ATAS X");
  }
};

TEST(SidecarMissingFiles, ProbesThePublishedFiles) {
  InstalledEverywhere w;
  velto_testing::write_file(w.bases.profile / "MotiveWave Extensions/mw.jar", "x");
  PublishedPlatforms pub{{"sierra", published("1", "s.dll")},
                         {"motivewave", published("1", "mw.jar")},
                         {"ninjatrader", published("1", "../escape.dll")},
                         {"atas", published("1", "")},
                         {"unknown-platform", published("1", "u.dll")}};
  MissingFiles m = missing_sidecar_files(&pub, w.bases);
  EXPECT_EQ(m, (MissingFiles{{"motivewave", FilePresence::Found}, {"sierra", FilePresence::Absent}}));
  EXPECT_TRUE(missing_sidecar_files(nullptr, w.bases).empty());
  EXPECT_EQ(missing_sidecar_files(&pub, InstallBases{}),
            (MissingFiles{{"motivewave", FilePresence::NoFolder}, {"sierra", FilePresence::NoFolder}}));
}

TEST(SidecarSetupCandidates, OffersInstalledNonBetaPlatformsNeverSeen) {
  InstalledEverywhere w;
  PublishedPlatforms pub;
  for (const auto& p : platforms())
    pub[std::string(p.id)] = published("1.0", "Velto.dll");
  pub["motivewave"].label = "MotiveWave 6";
  MissingFiles missing = missing_sidecar_files(&pub, w.bases);

  auto all = setup_candidates(&pub, {}, missing, {});
  EXPECT_EQ(all,
            (std::vector<SetupCandidate>{
                {"sierra", "Sierra Chart"}, {"ninjatrader", "NinjaTrader"}, {"motivewave", "MotiveWave 6"}}));

  // Offered, reported or downloaded platforms drop out; an entry with an empty version does not count.
  std::vector<settings::SidecarSeen> s = {seen("ninjatrader", ""), seen("ninjatrader", "1.0"),
                                          seen("motivewave", "", "1.0"), seen("sierra", "")};
  EXPECT_TRUE(setup_candidates(&pub, s, missing, {"sierra"}).empty());
  EXPECT_EQ(setup_candidates(&pub, {seen("sierra", "")}, missing, {}).size(), 3u);

  // The file in place, or no folder: no offer.
  velto_testing::write_file(w.dir / "drive_c/SierraChart/Data/Velto.dll", "x");
  missing = missing_sidecar_files(&pub, w.bases);
  EXPECT_EQ(setup_candidates(&pub, {}, missing, {}).size(), 2u);
  EXPECT_TRUE(setup_candidates(&pub, {}, missing_sidecar_files(&pub, InstallBases{}), {}).empty());
  EXPECT_TRUE(setup_candidates(nullptr, {}, {}, {}).empty());
}

class SidecarStatusCommands : public ::testing::Test {
 protected:
  InstalledEverywhere w;
  sidecar_testing::Journal journal;
  std::optional<Manifest> manifest;
  int fetches = 0;
  std::vector<LivenessSnapshotEntry> liveness;
  SidecarCommandEnv env;

  void SetUp() override {
    env.data_dir = w.dir / "data";
    env.store = journal.ops();
    env.fetch_manifest = [this] {
      ++fetches;
      return manifest;
    };
    env.liveness_snapshot = [this] { return liveness; };
    env.install_bases = [this] { return w.bases; };
  }
};

TEST_F(SidecarStatusCommands, StatusUsesTheManifestAndLivenessDoesNot) {
  Manifest m;
  m.schema = 1;
  m.platforms["sierra"] = published("1.0");
  manifest = m;
  ASSERT_TRUE(qz_core::store::record_sidecar_seen(journal.store(), "sierra", "0.9"));
  liveness = {live_entry("sierra", 0)};

  auto status = sidecar_status(env);
  ASSERT_TRUE(status);
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(row(*status, "sierra").state, SidecarState::Stale);
  EXPECT_EQ(row(*status, "ninjatrader").state, SidecarState::NotPublished);

  auto live = sidecar_liveness(env);
  ASSERT_TRUE(live);
  EXPECT_EQ(fetches, 1);
  const auto& sc = row(*live, "sierra");
  EXPECT_EQ(sc.state, SidecarState::Offline);
  EXPECT_TRUE(sc.live);
  EXPECT_EQ(sc.since_secs, 0u);
  EXPECT_EQ(sc.installed, "0.9");
  EXPECT_EQ(sc.latest, std::nullopt);

  // Without a manifest every row is offline, and nothing is offered.
  manifest.reset();
  auto offline = sidecar_status(env);
  ASSERT_TRUE(offline);
  for (const auto& st : *offline)
    EXPECT_EQ(st.state, SidecarState::Offline);
  EXPECT_TRUE(detect_setup_candidates(env)->empty());
}

TEST_F(SidecarStatusCommands, CandidatesAndOffers) {
  Manifest m;
  m.schema = 1;
  for (const auto& p : platforms())
    m.platforms[std::string(p.id)] = published("1.0");
  manifest = m;
  EXPECT_EQ(detect_setup_candidates(env)->size(), 3u);
  ASSERT_TRUE(mark_setup_offered(env, {"sierra", "sierra"}));
  EXPECT_EQ(journal.settings().setup_offered_platforms, std::vector<std::string>{"sierra"});
  auto after = detect_setup_candidates(env);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after,
            (std::vector<SetupCandidate>{{"ninjatrader", "NinjaTrader"}, {"motivewave", "MotiveWave"}}));
}

TEST_F(SidecarStatusCommands, StoreFailuresEndTheCommandWithTheirText) {
  journal.set_settings_text("not json");
  auto read = qz_core::store::load_sidecars_seen(journal.store());
  ASSERT_FALSE(read);
  const std::string text = read.error().message();
  EXPECT_EQ(sidecar_status(env).error().message(), text);
  EXPECT_EQ(sidecar_liveness(env).error().message(), text);
  EXPECT_EQ(detect_setup_candidates(env).error().message(), text);
  EXPECT_EQ(fetches, 0);

  journal.set_settings_text("{}");
  journal.refuse_writes();
  auto offered = mark_setup_offered(env, {"sierra"});
  ASSERT_FALSE(offered);
  EXPECT_NE(offered.error().chain().find("readonly"), std::string::npos) << offered.error().chain();
  EXPECT_TRUE(journal.settings().setup_offered_platforms.empty());
}

}  // namespace
