// The sidecar commands through the door over a real journal, with the manifest, the install
// folders and the registries the test's own, and no network.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/sidecar.hpp"
#include "door_support.hpp"
#include "qz_core/sidecar/download.hpp"
#include "qz_core/sidecar/install.hpp"
#include "qz_core/store/settings.hpp"
#include "qz_core/store/store.hpp"
#include "velto_json/value.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace app::commands;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sidecar = qz_core::sidecar;

namespace {

constexpr std::string_view kPackage = "the NinjaTrader sidecar";

// The keys the page reads from every status row.
const std::vector<std::string> kStatusKeys = {
    "platform",         "label",          "state",        "installed",
    "latest",           "downloaded",     "needs_update", "file",
    "install_dir_hint", "docs_url",       "archetype",    "live",
    "since_secs",       "ingest_seen",    "test_passed",  "heartbeats",
    "last_seen",        "account_filter", "beta"};

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

velto_json::Value parsed(const std::string& text) {
  auto v = velto_json::parse_value(text);
  if (!v) throw std::runtime_error("not JSON: " + text);
  return std::move(*v);
}

struct Sidecars {
  velto_testing::TempDir dir;
  door_support::Harness h;
  std::shared_ptr<qz_core::store::Store> store;
  qz_core::api::SidecarRegistries registries;
  sidecar::HttpClient client{sidecar::HttpSettings{}};
  std::optional<sidecar::Manifest> manifest;
  std::vector<fs::path> revealed;
  fs::path profile = dir / "wine/drive_c/users/trader";
  fs::path ninja_dir = profile / "Documents/NinjaTrader 8/bin/Custom";

  explicit Sidecars(bool with_reveal = true, std::chrono::nanoseconds test_wait = 5s) {
    auto opened = qz_core::store::open(dir / "app.db");
    if (!opened) throw std::runtime_error(opened.error().chain());
    store = std::make_shared<qz_core::store::Store>(std::move(*opened));
    fs::create_directories(profile);

    SidecarContext ctx;
    ctx.env.data_dir = dir / "data";
    ctx.env.store = sidecar::store_ops(store);
    ctx.env.fetch_manifest = [this] { return manifest; };
    ctx.env.download_client = &client;
    ctx.env.liveness_snapshot = [this] { return registries.liveness_snapshot(); };
    ctx.env.install_bases = [this] { return sidecar::InstallBases{profile, {dir / "wine/drive_c"}}; };
    if (with_reveal)
      ctx.env.reveal_file = [this](const fs::path& p) -> velto_base::Status {
        revealed.push_back(p);
        return {};
      };
    ctx.registries = &registries;
    ctx.test_wait = test_wait;
    bind_sidecar_commands(*h.door, std::move(ctx));
  }

  // NinjaTrader published at 1.2.0; its package already staged with the published bytes, so no
  // request is made. A plain-http address would be refused if one were.
  fs::path publish_ninjatrader() {
    manifest.emplace();
    manifest->schema = 1;
    auto& e = manifest->platforms["ninjatrader"];
    e.label = "NinjaTrader";
    e.version = "1.2.0";
    e.file = "VeltoSidecar.cs";
    e.url = "http://127.0.0.1:9/VeltoSidecar.cs";
    e.sha256 = sidecar::sha256_hex(kPackage);
    const fs::path staged = dir / "data/sidecars/ninjatrader/1.2.0/VeltoSidecar.cs";
    write_file(staged, kPackage);
    return staged;
  }

  // The answer text, or "error: {text}".
  std::string call(const std::string& command, const std::string& args = "{}") {
    return h.answer(command, args);
  }
  std::string path_json(const fs::path& p) const { return "\"" + p.string() + "\""; }
};

}  // namespace

TEST(SidecarCommands, StatusRowsCarryWhatThePageReads) {
  Sidecars s;
  std::vector<std::string> expected_keys = kStatusKeys;
  std::ranges::sort(expected_keys);
  for (const char* command : {"sidecar_status", "sidecar_liveness"}) {
    const auto rows = parsed(s.call(command));
    ASSERT_TRUE(rows.is_array()) << command;
    std::vector<std::string> platforms;
    for (const auto& row : rows.elements()) {
      ASSERT_TRUE(row.is_object());
      std::vector<std::string> keys;
      for (const auto& m : row.members())
        keys.push_back(m.key);
      EXPECT_EQ(keys, expected_keys) << command;
      EXPECT_EQ(row.find("state")->as_string(), "offline") << command;
      platforms.push_back(row.find("platform")->as_string());
    }
    EXPECT_EQ(platforms,
              (std::vector<std::string>{"sierra", "ninjatrader", "motivewave", "quantower", "atas"}))
        << command;
  }
}

TEST(SidecarCommands, StatusFollowsTheManifestTheRegistryAndTheDownloadRecord) {
  Sidecars s;
  s.publish_ninjatrader();
  fs::create_directories(s.ninja_dir);
  s.registries.note_liveness("sierra", "2.0.1", std::nullopt, true);
  const auto row_of = [&](const std::string& command, const std::string& platform) {
    const auto rows = parsed(s.call(command));
    for (const auto& row : rows.elements())
      if (row.find("platform")->as_string() == platform) return row;
    throw std::runtime_error("no row " + platform);
  };

  const auto ninja = row_of("sidecar_status", "ninjatrader");
  EXPECT_EQ(ninja.find("state")->as_string(), "unknown");
  EXPECT_EQ(ninja.find("latest")->as_string(), "1.2.0");
  EXPECT_EQ(ninja.find("file")->as_string(), "VeltoSidecar.cs");
  EXPECT_TRUE(ninja.find("downloaded")->is_null());
  // Liveness never reads the manifest.
  EXPECT_TRUE(row_of("sidecar_liveness", "ninjatrader").find("latest")->is_null());

  EXPECT_EQ(row_of("sidecar_status", "sierra").find("state")->as_string(), "not-published");
  for (const char* command : {"sidecar_status", "sidecar_liveness"}) {
    const auto sierra = row_of(command, "sierra");
    EXPECT_TRUE(sierra.find("live")->as_bool()) << command;
    EXPECT_TRUE(sierra.find("ingest_seen")->as_bool()) << command;
    EXPECT_EQ(sierra.find("since_secs")->as_unsigned(), 0u) << command;
  }

  ASSERT_TRUE(s.call("download_sidecar", R"({"platform":"ninjatrader"})").starts_with("\""));
  EXPECT_EQ(row_of("sidecar_status", "ninjatrader").find("downloaded")->as_string(), "1.2.0");
}

TEST(SidecarCommands, SetupCandidatesAreOfferedOnce) {
  Sidecars s;
  EXPECT_EQ(s.call("detect_setup_candidates"), "[]");  // no manifest
  s.publish_ninjatrader();
  EXPECT_EQ(s.call("detect_setup_candidates"), "[]");  // not installed here
  fs::create_directories(s.ninja_dir);
  EXPECT_EQ(s.call("detect_setup_candidates"), R"([{"platform":"ninjatrader","label":"NinjaTrader"}])");
  EXPECT_EQ(s.call("mark_setup_offered", R"({"platforms":["ninjatrader","ninjatrader"]})"), "null");
  EXPECT_EQ(s.call("detect_setup_candidates"), "[]");
  EXPECT_EQ(s.call("mark_setup_offered", "{}"),
            "error: " + missing_key_text("mark_setup_offered", "platforms"));
}

TEST(SidecarCommands, InstallCopiesIntoThePlatformFolderOrSaysWhy) {
  Sidecars s;
  const std::string no_server =
      R"({"outcome":"download_failed","detail":")" + std::string(sidecar::kCannotReachServer) + R"("})";
  EXPECT_EQ(s.call("install_sidecar", R"({"platform":"ninjatrader"})"), no_server);

  const fs::path staged = s.publish_ninjatrader();
  EXPECT_EQ(s.call("install_sidecar", R"({"platform":"sierra"})"),
            R"({"outcome":"download_failed","detail":"No published sidecar for sierra."})");
  // No NinjaTrader folder yet: the staged file is shown instead.
  EXPECT_EQ(s.call("install_sidecar", R"({"platform":"ninjatrader"})"),
            R"({"outcome":"not_detected","staged_path":)" + s.path_json(staged) + "}");
  EXPECT_EQ(s.revealed, std::vector<fs::path>{staged});

  fs::create_directories(s.ninja_dir);
  const fs::path installed = s.ninja_dir / "VeltoSidecar.cs";
  EXPECT_EQ(
      s.call("install_sidecar", R"({"platform":"ninjatrader"})"),
      R"({"outcome":"installed","version":"1.2.0","paths":[)" + s.path_json(installed) + R"(],"locked":[]})");
  std::ifstream in(installed, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kPackage);
  EXPECT_EQ(s.call("install_sidecar", "{}"), "error: " + missing_key_text("install_sidecar", "platform"));
}

TEST(SidecarCommands, DownloadAnswersTheStagedPathOrFails) {
  Sidecars s;
  EXPECT_EQ(s.call("download_sidecar", R"({"platform":"ninjatrader"})"),
            "error: " + std::string(sidecar::kCannotReachServer));
  const fs::path staged = s.publish_ninjatrader();
  EXPECT_EQ(s.call("download_sidecar", R"({"platform":"atas"})"), "error: No published sidecar for atas.");
  EXPECT_EQ(s.call("download_sidecar", R"({"platform":"ninjatrader"})"), s.path_json(staged));
  EXPECT_EQ(s.revealed, std::vector<fs::path>{staged});

  // A staged file that no longer matches is fetched again; the address is refused before any
  // connection and the file is left as it was.
  write_file(staged, "tampered");
  const auto refused = s.call("download_sidecar", R"({"platform":"ninjatrader"})");
  EXPECT_TRUE(refused.starts_with("error: ")) << refused;
  EXPECT_EQ(s.revealed.size(), 1u);
  std::ifstream in(staged, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "tampered");
}

TEST(SidecarCommands, DownloadWithoutAFileManagerFailsInsteadOfCrashing) {
  Sidecars s(/*with_reveal=*/false);
  s.publish_ninjatrader();
  EXPECT_EQ(s.call("download_sidecar", R"({"platform":"ninjatrader"})"),
            "error: the file manager is not available");
}

TEST(SidecarCommands, ConnectionTestAnswersWhatTheSidecarDid) {
  {
    Sidecars s(true, 50ms);
    EXPECT_EQ(s.call("test_integration", R"({"platform":"sierra"})"), R"({"result":"no_response"})");
    EXPECT_EQ(s.call("test_integration", "{}"), "error: " + missing_key_text("test_integration", "platform"));
  }
  {
    // The sidecar polls health, gets the nonce and posts its test fill while the command waits.
    Sidecars s(true, 10s);
    std::jthread sidecar_side([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (auto nonce = s.registries.pending_test_for("sierra")) {
          s.registries.complete_test(*nonce, "SIM-1", "NQ");
          return;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    const auto answer = s.call("test_integration", R"({"platform":"sierra"})");
    EXPECT_TRUE(answer.starts_with(R"({"result":"pass","account":"SIM-1","instrument":"NQ",)")) << answer;
  }
}

TEST(SidecarCommands, TheApplicationContextReachesTheJournalAndTheProcessRegistry) {
  velto_testing::TempDir dir;
  auto opened = qz_core::store::open(dir / "app.db");
  ASSERT_TRUE(opened) << opened.error().chain();
  auto store = std::make_shared<qz_core::store::Store>(std::move(*opened));
  door_support::Harness h;
  bind_sidecar_commands(*h.door, app_sidecar_context(dir / "data", store, {}));

  qz_core::api::note_liveness("motivewave", "0.9.0", std::string("SIM-7"), false);
  const auto rows = parsed(h.call("sidecar_liveness", "{}")->resolved.value_or("null"));
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.elements().size(), 5u);
  EXPECT_EQ(rows.elements()[2].find("account_filter")->as_string(), "SIM-7");

  EXPECT_EQ(h.call("mark_setup_offered", R"({"platforms":["sierra"]})")->resolved, "null");
  auto saved = qz_core::store::load_settings(*store);
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(saved->setup_offered_platforms, std::vector<std::string>{"sierra"});
}
