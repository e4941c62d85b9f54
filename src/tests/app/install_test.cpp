// The program as a user gets it: installed by scripts/install into a home of its own, started
// from its menu entry, updated in place and removed again; and the shipping build, which must
// take none of the settings the test builds read from the environment.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "bus_support.hpp"
#include "page_script.hpp"
#include "shell/icon/png.hpp"
#include "support/intake.hpp"
#include "update_host.hpp"
#include "velto_start.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_test::logs;
using shell_test::pump_until;

// Runs a shell command to its end; its exit status, with its output in `out`.
int run_script(const std::string& command, const fs::path& out) {
  const int status = std::system((command + " >'" + out.string() + "' 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The keys of a desktop entry's main group.
std::map<std::string, std::string> entry_keys(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(velto_testing::read_file(file));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    const auto eq = line.find('=');
    if (eq != std::string::npos) keys.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return keys;
}

// An Exec value as a launcher splits it: arguments apart at blanks outside double quotes, field
// codes (%f, %U, ...) dropped.
std::vector<std::string> exec_argv(const std::string& exec) {
  std::vector<std::string> argv;
  std::string arg;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == '\\' && quoted && i + 1 < exec.size()) {
      arg += exec[++i];
    } else if (c == ' ' && !quoted) {
      if (any && !(arg.size() == 2 && arg[0] == '%')) argv.push_back(arg);
      arg.clear();
      any = false;
    } else {
      arg += c;
      any = true;
    }
  }
  if (any && !(arg.size() == 2 && arg[0] == '%')) argv.push_back(arg);
  return argv;
}

// Every file and link under `dir`, folders left out.
std::set<fs::path> files_under(const fs::path& dir) {
  std::set<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory(ec) || it->is_symlink(ec)) out.insert(it->path());
  return out;
}

// The X id of a visible window of class `wm_class`, 0 while there is none.
unsigned long window_of_class(const std::string& wm_class) {
  const auto found = shell_test::sh("xdotool search --onlyvisible --class '^" + wm_class + "$' | head -1");
  return found == "failed" || found.empty() ? 0 : std::stoul(found);
}

TEST(PerUserInstall, StartsFromItsMenuEntryUpdatesInPlaceAndUninstallsWithoutATrace) {
  SHELL_REQUIRE_SERVICES();
  velto_testing::TempDir tmp;
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  const std::string as_user = "HOME='" + home.string() + "' XDG_DATA_HOME= ";
  const std::string script = std::string("bash '") + VELTO_SOURCE_DIR + "/scripts/install'";

  // This build's program, laid out by the same install rules the shipping build uses.
  ASSERT_EQ(run_script(as_user + script + " --build '" + VELTO_BUILD_DIR + "'", tmp / "install.log"), 0)
      << velto_testing::read_file(tmp / "install.log");
  const fs::path launcher = home / ".local/bin/velto";
  const fs::path program = home / ".local/lib/velto/velto";
  const fs::path entry = home / ".local/share/applications/velto.desktop";
  ASSERT_TRUE(fs::is_symlink(launcher));
  EXPECT_EQ(fs::canonical(launcher), fs::canonical(program));
  EXPECT_TRUE((fs::status(program).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_TRUE((fs::status(program.parent_path()).permissions() & fs::perms::owner_write) != fs::perms::none)
      << "its user may replace it";

  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(run_script("desktop-file-validate '" + entry.string() + "'", tmp / "validate.log"), 0)
      << velto_testing::read_file(tmp / "validate.log");
  const auto keys = entry_keys(entry);
  EXPECT_EQ(keys.at("Type"), "Application");
  EXPECT_EQ(keys.at("Name"), "Velto");
  EXPECT_FALSE(keys.at("Comment").empty());
  EXPECT_FALSE(keys.at("Categories").empty());
  EXPECT_EQ(keys.at("Icon"), "velto");
  EXPECT_EQ(keys.at("X-GNOME-SingleWindow"), "true");
  const std::vector<std::string> argv = exec_argv(keys.at("Exec"));
  ASSERT_EQ(argv, std::vector<std::string>{launcher.string()}) << keys.at("Exec");

  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    SCOPED_TRACE(size);
    const std::string side = std::to_string(size);
    const auto icon = shell::icon::read_png(home / ".local/share/icons/hicolor" / (side + "x" + side) /
                                            "apps" / "velto.png");
    ASSERT_TRUE(icon) << icon.error().chain();
    EXPECT_EQ(std::pair(icon->width, icon->height), std::pair(unsigned(size), unsigned(size)));
  }
  const auto manifest = velto_testing::read_file(program.parent_path() / "install-manifest.txt");
  std::set<fs::path> installed;
  std::istringstream lines(manifest);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) installed.insert(line);
  EXPECT_EQ(installed, files_under(home)) << "the list beside the program names every file installed";

  // Started as the menu starts it: its window carries the class the entry names.
  app_test::UpdateHost host(tmp.path());
  auto env = host.env();
  env.emplace_back("HOME", home.string());
  const fs::path marker = tmp / "new-version-ran";
  {
    app_test::Start run(home / ".local/share", env, argv[0]);
    ASSERT_TRUE(run.page_up()) << logs(run.data / "logs");
    EXPECT_TRUE(pump_until([&] { return window_of_class(keys.at("StartupWMClass")) != 0; }, 60s))
        << "no window of class " << keys.at("StartupWMClass");
    const std::string pid = run.app.pid();
    const std::size_t loads = app_test::page_loads(run.data);

    // The new version notes how it was started, then runs this build's program again.
    const std::string package =
        "#!/bin/sh\necho \"$$ $0\" > '" + marker.string() + "'\nexec '" + VELTO_APP + "' \"$@\"\n";
    host.offer("99.0.0", package, host.sign(package, "99.0.0"));
    EXPECT_EQ(run.bridge->call("install_update", "{}", 30s), "no answer");
    ASSERT_TRUE(pump_until([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 60s))
        << logs(run.data / "logs");
    EXPECT_EQ(velto_testing::read_file(marker), pid + " " + program.string() + "\n")
        << "the installed program was replaced where it lies, not the launcher, and started in place";
    EXPECT_EQ(velto_testing::read_file(program), package);
    EXPECT_TRUE(fs::is_symlink(launcher));
    EXPECT_TRUE(pump_until([&] { return app_test::page_loads(run.data) > loads; }, 90s))
        << "the new version's window: " << logs(run.data / "logs");
    EXPECT_TRUE(pump_until([&] { return window_of_class(keys.at("StartupWMClass")) != 0; }, 60s));
    run.app.send_signal(SIGINT);
    EXPECT_EQ(run.app.wait_exit(), 0);
  }

  ASSERT_EQ(run_script(as_user + script + " --uninstall", tmp / "uninstall.log"), 0)
      << velto_testing::read_file(tmp / "uninstall.log");
  for (const auto& f : files_under(home))
    EXPECT_EQ(installed.count(f), 0u) << f << " is left";
  EXPECT_FALSE(fs::exists(program.parent_path()));
  EXPECT_TRUE(fs::exists(home / ".local/share/Velto/app.db")) << "the data folder stays";
}

#ifdef VELTO_DIST_APP
// The settings a test build takes from the environment, and the hooks it answers to.
constexpr const char* kTestSettings[] = {
    "VELTO_TRADOVATE_ENDPOINTS",   "VELTO_TRADOVATE_CA_FILE",   "VELTO_UPDATE_ENDPOINT",
    "VELTO_UPDATE_PUBKEY",         "VELTO_UPDATE_CA_FILE",      "VELTO_INTAKE_URL",
    "VELTO_BUILD_TOKEN",           "VELTO_INTAKE_CA_FILE",      "VELTO_TEST_BRIDGE",
    "VELTO_TEST_OPENED_URLS",      "VELTO_TEST_DIALOG_ANSWERS", "VELTO_TEST_PAGE_SCRIPTS",
    "VELTO_TEST_PAGE_INIT_SCRIPT", "VELTO_TEST_LOOP_PROBE",     "VELTO_TEST_TELEMETRY_SPEEDUP",
};

// The key id the built-in key's file names in its comment line ("minisign public key <id>").
std::string built_in_key_id() {
  const std::string setting = VELTO_BUILT_UPDATE_PUBKEY;
  std::string file(setting.size(), '\0');
  std::size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), setting.data(),
                        setting.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return "unreadable";
  file.resize(n);
  const auto line_end = file.find('\n');
  const auto space = file.rfind(' ', line_end);
  return file.substr(space + 1, line_end - space - 1);
}
#endif

TEST(ShippedProgram, ReadsNoTestSettingAndStartsWithItsBuiltInOnes) {
#ifndef VELTO_DIST_APP
  GTEST_SKIP() << "this build has no shipping program beside it (VELTO_DIST_CHECK)";
#else
  SHELL_REQUIRE_SERVICES();
  // A program cannot read a variable whose name it does not hold; the test build holds each.
  const std::string test_program = velto_testing::read_file(VELTO_APP);
  const std::string shipped = velto_testing::read_file(VELTO_DIST_APP);
  for (const char* name : kTestSettings) {
    EXPECT_NE(test_program.find(name), std::string::npos) << name << ": the test build no longer reads it";
    EXPECT_EQ(shipped.find(name), std::string::npos) << name << " is in the shipping program";
  }

  // Started with every one of them pointing at something of the test's own.
  velto_testing::TempDir tmp;
  fs::create_directories(tmp / "updates");
  app_test::UpdateHost updates(tmp / "updates");
  updates.offer("0.0.62", "#!/bin/sh\n", updates.sign("#!/bin/sh\n", "0.0.62"));
  report_testing::FakeIntake intake;
  // The connector starts only with a stored account, so its two are shown by the names above.
  const std::string row =
      R"({"rest":"https://127.0.0.1:1","ws":"wss://127.0.0.1:1","md":"wss://127.0.0.1:1"})";
  velto_testing::write_file(tmp / "endpoints.json", R"({"demo":)" + row + R"(,"live":)" + row + "}");
  app_test::PageScripts scripts(tmp / "page-scripts");
  velto_testing::write_file(tmp / "init.js", "window.__velto_init_ran = true;");
  auto env = updates.env();
  for (auto& e : intake.program_env())
    env.push_back(e);
  env.insert(env.end(), {{"VELTO_TRADOVATE_ENDPOINTS", (tmp / "endpoints.json").string()},
                         {"VELTO_TRADOVATE_CA_FILE", (tmp / "updates" / "ca.pem").string()},
                         {"VELTO_TEST_BRIDGE", "1"},
                         {"VELTO_TEST_OPENED_URLS", (tmp / "opened.txt").string()},
                         {"VELTO_TEST_DIALOG_ANSWERS", (tmp / "answers.txt").string()},
                         {"VELTO_TEST_PAGE_INIT_SCRIPT", (tmp / "init.js").string()},
                         {"VELTO_TEST_LOOP_PROBE", (tmp / "loop-probe.txt").string()},
                         {"VELTO_TEST_TELEMETRY_SPEEDUP", "1000"},
                         scripts.env()});
  const fs::path data = tmp / "Velto";
  app_test::VeltoProcess app(tmp.path(), env, VELTO_DIST_APP);
  ASSERT_TRUE(pump_until([&] { return app_test::page_loads(data) > 0; }, 90s)) << logs(data / "logs");
  EXPECT_TRUE(pump_until([&] { return window_of_class("Velto") != 0; }, 60s));

  const std::string log = logs(data / "logs");
  EXPECT_NE(log.find(std::string("updates: ") + VELTO_BUILT_UPDATE_ENDPOINT + " signed by key " +
                     built_in_key_id()),
            std::string::npos)
      << log;
  // A test build answers a page script within its 50 ms poll, and has written its bridge's file
  // and its loop probe's first lines before the page loads.
  EXPECT_EQ(scripts.run("1 + 1", 10s), "no answer");
  EXPECT_FALSE(fs::exists(data / "test-bridge.json"));
  EXPECT_FALSE(fs::exists(tmp / "loop-probe.txt"));
  // The page has checked for updates by now, at the built-in host.
  EXPECT_EQ(updates.requests(), 0u) << "the test's update host was asked";
  EXPECT_EQ(intake.requests().size(), 0u);
  app.send_signal(SIGINT);
  EXPECT_EQ(app.wait_exit(), 0);
#endif
}

}  // namespace
