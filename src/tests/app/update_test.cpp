// The update check and install of the real program against a loopback HTTPS update host with a
// test signing key: the offers, the answers, the progress events, a refused package, and a good
// one installed over the program, which then starts again as the new version.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "app/update.hpp"
#include "bus_support.hpp"
#include "commands/update.hpp"
#include "page_script.hpp"
#include "qz_report/crash/crash.hpp"
#include "update_host.hpp"
#include "velto_json/value.hpp"
#include "velto_start.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_test::logs;
using app_test::Start;
using shell_test::pump_until;

TEST(UpdateProgress, ReportsTheShareDownloadedNeverAboveOne) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> chunks;
    std::optional<std::uint64_t> total;
    std::vector<std::optional<double>> values;
  };
  const Case cases[] = {
      {"announced total", {250, 250, 500}, 1000, {0.25, 0.5, 1.0}},
      {"more than announced", {500, 500, 200}, 1000, {0.5, 1.0, 1.0}},
      {"no total", {100, 100}, std::nullopt, {std::nullopt, std::nullopt}},
      {"a total of 0", {100}, 0, {std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::commands::UpdateProgress progress;
    std::vector<std::optional<double>> got;
    for (const auto n : c.chunks)
      got.push_back(progress.chunk(n, c.total));
    EXPECT_EQ(got, c.values);
  }
}

std::vector<double> progress_values(const app_test::BridgeClient& bridge) {
  std::vector<double> out;
  for (const auto& event : bridge.events())
    if (event.name == "update://progress") out.push_back(std::stod(event.payload));
  return out;
}

class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    SHELL_REQUIRE_SERVICES();
    desktop_ = std::make_unique<shell_test::TrayDesktop>(tmp_ / "tray-items");
    ASSERT_TRUE(desktop_->ready());
    // The update replaces the program it runs as: a copy of its own.
    fs::create_directories(tmp_ / "bin");
    fs::copy_file(VELTO_APP, program_);
  }

  velto_testing::TempDir tmp_;
  fs::path data_ = tmp_ / "Velto";
  fs::path program_ = tmp_ / "bin" / "velto";
  app_test::UpdateHost host_{tmp_.path()};
  std::unique_ptr<shell_test::TrayDesktop> desktop_;
};

TEST_F(UpdateInstall, RefusesWhatItMustNotRunAndInstallsASignedPackage) {
  const auto original_size = fs::file_size(program_);
  const fs::path marker = tmp_ / "new-version-ran";
  const std::string package = "#!/bin/sh\necho \"$$ $LOCALAPPDATA\" > '" + marker.string() + "'\n" +
                              std::string(300 * 1024, '#') + "\n";
  Start run(tmp_.path(), host_.env(), program_.string());
  ASSERT_TRUE(run.page_up()) << logs(data_ / "logs");
  const std::string pid = run.app.pid();

  // The page's check asks the same host: nothing older or equal, the newer one described.
  struct CheckCase {
    const char* version;
    std::string answer;
  };
  const CheckCase checks[] = {
      {"0.0.1", "null"},
      {"0.0.61", "null"},
      {"0.0.62",
       R"({"version":"0.0.62","currentVersion":"0.0.61","date":"2026-01-01T00:00:00Z","body":"Fixes."})"},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.version);
    host_.offer(c.version, package, host_.sign(package, c.version));
    EXPECT_EQ(run.bridge->call("plugin:updater|check"), c.answer);
  }

  // Nothing newer: an older version on offer.
  host_.offer("0.0.1", package, host_.sign(package, "0.0.1"));
  EXPECT_EQ(run.bridge->call("install_update"), "error: no update available");
  EXPECT_EQ(run.bridge->call("pending_crash_report"), "null") << "events sent before it have arrived";
  EXPECT_EQ(progress_values(*run.bridge), std::vector<double>{});

  // The package is missing: no final 1.
  host_.offer("99.0.0", std::nullopt, host_.sign(package, "99.0.0"));
  EXPECT_EQ(run.bridge->call("install_update"),
            "error: HTTP status 404 for url (" + host_.base_url() + "/velto)");
  EXPECT_EQ(progress_values(*run.bridge), std::vector<double>{});

  // Signed over other bytes: downloaded in full, then refused; the program is untouched.
  run.bridge->clear_events();
  host_.offer("99.0.0", package, host_.sign(package + "x", "99.0.0"));
  EXPECT_EQ(run.bridge->call("install_update"), "error: the update's signature does not match");
  EXPECT_EQ(run.bridge->call("pending_crash_report"), "null") << "still running";
  const auto values = progress_values(*run.bridge);
  ASSERT_GE(values.size(), 2u);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_LE(values.back(), 1.0);
  EXPECT_EQ(values.back(), 1.0);
  EXPECT_EQ(fs::file_size(program_), original_size);
  run.bridge->clear_events();

  // Signed with the key, but as the running version: the unsigned manifest cannot make it new.
  host_.offer("99.0.0", package, host_.sign(package, "0.0.61"));
  EXPECT_EQ(run.bridge->call("install_update"),
            "error: the update's signature is for version 0.0.61, not the offered 99.0.0");
  EXPECT_EQ(run.bridge->call("pending_crash_report"), "null") << "still running";
  EXPECT_EQ(fs::file_size(program_), original_size);
  run.bridge->clear_events();

  // Signed with the key as the offered version: installed over the program, the run marked
  // clean, and the new version started in its place.
  host_.offer("99.0.0", package, host_.sign(package, "99.0.0"));
  const std::string answer = run.bridge->call("install_update", "{}", 30s);
  EXPECT_EQ(answer, "no answer") << "no answer: the program starts again; got " << answer;
  ASSERT_TRUE(pump_until([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 60s))
      << logs(data_ / "logs");
  EXPECT_EQ(velto_testing::read_file(marker), pid + " " + tmp_.path().string() + "\n")
      << "the same process, now the new program";
  EXPECT_EQ(run.app.wait_exit(), 0);
  EXPECT_EQ(velto_testing::read_file(program_), package);
  EXPECT_TRUE(fs::status(program_).permissions() ==
              (fs::status(program_).permissions() | fs::perms::owner_exec));
  EXPECT_EQ(progress_values(*run.bridge).back(), 1.0);
  EXPECT_NE(velto_testing::read_file(data_ / "run-state.json").find(R"({"clean":true,)"), std::string::npos);
  EXPECT_TRUE(fs::exists(data_ / ".window-state.json")) << "the geometry was saved";
}

// The program's own view asks the same host: the navigation bar offers the newer version.
TEST_F(UpdateInstall, TheProgramsOwnViewOffersTheNewerVersion) {
  app_test::PageScripts scripts(tmp_ / "page-scripts");
  host_.offer("0.0.62", "#!/bin/sh\n", host_.sign("#!/bin/sh\n", "0.0.62"));
  auto with_scripts = host_.env();
  with_scripts.push_back(scripts.env());
  Start run(tmp_.path(), with_scripts, program_.string());
  ASSERT_TRUE(run.page_up()) << logs(data_ / "logs");
  const std::string pill =
      "(() => { const b = document.querySelector('nav.nav button.update-pill'); return b ? [b.title === "
      "'Update available \\u2014 v0.0.62 \\u00b7 Install & restart', b.textContent, b.title] : null })()";
  EXPECT_TRUE(pump_until([&] { return scripts.run(pill).starts_with(R"(ok [true,"Update",)"); }, 60s))
      << scripts.run(pill) << logs(data_ / "logs");
  EXPECT_EQ(run.quit(), 0);
}

// The installed version that cannot start leaves no program running: the next start finds a
// crash record that says why.
TEST(UpdateRestart, AFailedStartOfTheNewVersionIsRecordedForTheNextStart) {
  velto_testing::TempDir dir;
  const app::RunFiles files{dir / "Velto"};
  app::write_run_state(files, "0.0.61");
  app::mark_clean_exit(files);
  app::update::record_failed_restart(files, velto_base::Error("start the program again: Permission denied"));

  const auto previous = app::check_previous_run(files);
  EXPECT_TRUE(previous.unclean);
  ASSERT_EQ(previous.crash_metas.size(), 1u);
  const auto meta = qz_report::crash::read_crash_meta(previous.crash_metas[0]);
  ASSERT_TRUE(meta.has_value()) << meta.error().chain();
  EXPECT_EQ(meta->component, "app");
  EXPECT_EQ(meta->message,
            "the update was installed, but the program could not start again: start the program again: "
            "Permission denied");
}

}  // namespace
