// The crash prompt of the real program, asked through the test bridge as the page would ask it:
// what a start offers after a clean, a killed, a faulted and a script-error run, and what
// dismissing removes; and the crash monitor that writes up a fault.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "bus_support.hpp"
#include "minidump_reader.hpp"
#include "support/intake.hpp"
#include "support/zip_reader.hpp"
#include "velto_json/value.hpp"
#include "velto_process.hpp"
#include "velto_start.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_test::logs;
using app_test::Start;
using app_test::VeltoProcess;
using shell_test::pump_until;

std::vector<fs::path> crash_files(const fs::path& data) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "crashes", ec))
    out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The command line of a process, its arguments split at the NULs; empty when it is gone.
std::vector<std::string> command_line(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  for (std::string arg; std::getline(in, arg, '\0');)
    out.push_back(arg);
  return out;
}

// Whether a process still runs (a zombie does not).
bool running(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The crash monitor child of the process `parent`, or empty.
std::string monitor_of(const std::string& parent) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    const auto args = command_line(pid);
    if (ppid == parent && args.size() >= 2 && args[1] == "--crash-monitor" && running(pid)) return pid;
  }
  return "";
}

std::string extension_of(const fs::path& p) {
  return p.extension().string();
}

constexpr const char* kNoCrash = "null";
constexpr const char* kKilled = R"({"crash_kind":null,"has_minidump":false})";
constexpr const char* kScriptError = R"({"crash_kind":"webview","has_minidump":false})";
constexpr const char* kNative = R"({"crash_kind":"native","has_minidump":true})";

class CrashPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    SHELL_REQUIRE_SERVICES();
    desktop_ = std::make_unique<shell_test::TrayDesktop>(tmp_ / "tray-items");
    ASSERT_TRUE(desktop_->ready());
  }

  velto_testing::TempDir tmp_;
  fs::path data_ = tmp_ / "Velto";
  std::unique_ptr<shell_test::TrayDesktop> desktop_;
};

// First start, script error, then: offered and dismissed, killed, clean.
TEST_F(CrashPrompt, FollowsCleanKilledAndScriptErrorRuns) {
  {
    Start first(tmp_.path());
    EXPECT_EQ(first.bridge->call("pending_crash_report"), kNoCrash);
    EXPECT_EQ(first.bridge->call("report_js_error", R"({"message":"TypeError: x is undefined"})"), "null");
    const auto written = crash_files(data_);
    ASSERT_EQ(written.size(), 1u);
    const std::string record = velto_testing::read_file(data_ / "crashes" / written[0]);
    EXPECT_NE(record.find(R"("kind": "webview")"), std::string::npos) << record;
    EXPECT_NE(record.find(R"("message": "TypeError: x is undefined")"), std::string::npos) << record;
    EXPECT_NE(record.find(R"("backtrace": null)"), std::string::npos) << record;
    // Written in this run, so it is the next start's to offer.
    EXPECT_EQ(first.bridge->call("pending_crash_report"), kNoCrash);
    EXPECT_EQ(first.quit(), 0);
  }
  {
    Start second(tmp_.path());
    EXPECT_EQ(second.bridge->call("pending_crash_report"), kScriptError);
    EXPECT_EQ(second.bridge->call("dismiss_crash_report"), "null");
    EXPECT_EQ(crash_files(data_), std::vector<fs::path>{});
    EXPECT_EQ(second.bridge->call("pending_crash_report"), kNoCrash);
    EXPECT_EQ(second.bridge->call("dismiss_crash_report"), "null");
    EXPECT_EQ(second.kill(), -1);
  }
  {
    Start third(tmp_.path());
    EXPECT_EQ(third.bridge->call("pending_crash_report"), kKilled);
    EXPECT_EQ(third.bridge->call("pending_crash_report"), kKilled) << "asking does not dismiss";
    EXPECT_EQ(third.quit(), 0);
  }
  Start fourth(tmp_.path());
  EXPECT_EQ(fourth.bridge->call("pending_crash_report"), kNoCrash);
  EXPECT_EQ(fourth.quit(), 0);
}

// Records left before the start: the first listed one does not read, a later one does. Dismissing
// deletes the listed records and minidumps, nothing the start did not list, and not the run-state.
TEST_F(CrashPrompt, AnUnreadableFirstRecordGivesNoKindAndDismissingDeletesTheListedFiles) {
  const fs::path crashes = data_ / "crashes";
  velto_testing::write_file(crashes / "crash-a.json", "");
  velto_testing::write_file(crashes / "crash-b.json", "");
  std::vector<fs::path> listed;
  for (const auto& e : fs::directory_iterator(crashes))
    listed.push_back(e.path());
  ASSERT_EQ(listed.size(), 2u);
  // The program lists the same folder in the same order: the first one it sees is the broken one.
  velto_testing::write_file(listed[0], R"({"kind":"panic","ts":"2025-01-02T03:04:05)");
  velto_testing::write_file(listed[1], R"({"kind":"panic","ts":"2025-01-02T03:04:05+00:00",)"
                                       R"("component":"app","version":"0.0.61","message":"boom"})");
  velto_testing::write_file(crashes / "crash-c.dmp", "MDMP");
  velto_testing::write_file(crashes / "crash-d.dmp.gz", "kept");
  velto_testing::write_file(crashes / "crash-e.JSON", "kept");

  Start run(tmp_.path());
  EXPECT_EQ(run.bridge->call("pending_crash_report"), R"({"crash_kind":null,"has_minidump":true})");
  // Written after the start's listing: the next start's to offer, not this dismissal's to delete.
  EXPECT_EQ(run.bridge->call("report_js_error", R"({"message":"late","stack":"at f app.js:1:2"
})"),
            "null");
  const auto before = crash_files(data_);
  ASSERT_EQ(before.size(), 6u);
  const std::string run_state = velto_testing::read_file(data_ / "run-state.json");
  ASSERT_NE(run_state.find(R"({"clean":false,)"), std::string::npos) << run_state;

  EXPECT_EQ(run.bridge->call("dismiss_crash_report"), "null");
  std::vector<fs::path> expected;
  for (const auto& name : before) {
    const bool listed_by_start = name == "crash-a.json" || name == "crash-b.json" || name == "crash-c.dmp";
    if (!listed_by_start) expected.push_back(name);
  }
  EXPECT_EQ(crash_files(data_), expected);
  EXPECT_EQ(velto_testing::read_file(data_ / "run-state.json"), run_state);
  EXPECT_EQ(run.bridge->call("pending_crash_report"), kNoCrash);
  EXPECT_EQ(run.bridge->call("dismiss_crash_report"), "null");
  EXPECT_EQ(crash_files(data_), expected);
  EXPECT_EQ(run.quit(), 0);
}

// A fault: the monitor writes one minidump and one native record and ends; the next start
// offers them and sends them in a crash report.
TEST_F(CrashPrompt, ANativeFaultLeavesAMinidumpAndANativeRecord) {
  std::string version;
  {
    Start run(tmp_.path());
    ASSERT_TRUE(run.page_up()) << logs(data_ / "logs");
    const std::string velto = run.app.pid();
    const std::string monitor = monitor_of(velto);
    ASSERT_FALSE(monitor.empty()) << "no crash monitor child";
    const auto args = command_line(monitor);
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], fs::read_symlink("/proc/" + velto + "/exe").string());
    EXPECT_TRUE(args[2].starts_with("velto-crash-") && args[2].size() == 48) << args[2];
    version = args[3];
    EXPECT_NE(velto_testing::read_file(data_ / "run-state.json").find(R"("version":")" + version + R"(")"),
              std::string::npos);
    run.bridge.reset();
    run.app.send_signal(SIGSEGV);
    EXPECT_EQ(run.app.wait_exit(), -1) << "ends by the signal, not by an exit code";
    EXPECT_TRUE(pump_until([&] { return !running(monitor); }, 10s)) << "the monitor ends after its dump";
  }
  const auto files = crash_files(data_);
  ASSERT_EQ(files.size(), 2u);
  const auto dmp =
      std::find_if(files.begin(), files.end(), [](const fs::path& p) { return extension_of(p) == ".dmp"; });
  const auto json =
      std::find_if(files.begin(), files.end(), [](const fs::path& p) { return extension_of(p) == ".json"; });
  ASSERT_NE(dmp, files.end());
  ASSERT_NE(json, files.end());
  EXPECT_TRUE(dmp->string().starts_with("crash-") && dmp->string().ends_with("+00-00.dmp")) << *dmp;
  const std::string record = velto_testing::read_file(data_ / "crashes" / *json);
  EXPECT_NE(record.find(R"("kind": "native")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("component": "app")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("version": ")" + version + R"(")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"x("message": "native fault (minidump captured)")x"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("backtrace": null)"), std::string::npos) << record;

  const auto dump = app_test::read_minidump(velto_testing::read_file(data_ / "crashes" / *dmp));
  for (const std::uint32_t stream : {3u, 4u, 5u, 6u, 7u, 15u})
    EXPECT_TRUE(dump.streams.contains(stream)) << "stream " << stream;
  EXPECT_EQ(dump.architecture, 9) << "AMD64";
  EXPECT_EQ(dump.platform, 0x8201u) << "Linux";
  EXPECT_EQ(dump.exception_code, static_cast<std::uint32_t>(SIGSEGV));
  EXPECT_GT(dump.threads.size(), 3u) << "every thread of the program, not only the faulting one";
  EXPECT_EQ(dump.memory_ranges, dump.threads.size());
  const auto faulting =
      std::find_if(dump.threads.begin(), dump.threads.end(),
                   [&](const app_test::MdThread& t) { return t.tid == dump.exception_tid; });
  ASSERT_NE(faulting, dump.threads.end()) << "the faulting thread is in the thread list";
  EXPECT_EQ(faulting->rip, dump.exception_rip) << "its context is the one at the fault";
  EXPECT_NE(dump.exception_rip, 0u);
  EXPECT_FALSE(faulting->stack.empty());
  EXPECT_LE(faulting->stack_start, faulting->rsp);
  EXPECT_GT(faulting->stack_start + faulting->stack.size(), faulting->rsp)
      << "its stack holds its stack pointer";
  const auto velto_module =
      std::find_if(dump.modules.begin(), dump.modules.end(),
                   [](const app_test::MdModule& m) { return fs::path(m.name) == fs::path(VELTO_APP); });
  ASSERT_NE(velto_module, dump.modules.end()) << "the program is among the modules";
  EXPECT_EQ(velto_module->cv_signature, "LEpB") << "with its build id";
  const bool rip_in_a_module =
      std::any_of(dump.modules.begin(), dump.modules.end(), [&](const app_test::MdModule& m) {
        return dump.exception_rip >= m.base && dump.exception_rip < m.base + m.size;
      });
  EXPECT_TRUE(rip_in_a_module) << std::hex << dump.exception_rip;

  // The next start offers them, and a crash report carries them to the intake: the minidump
  // unchanged before the record, then the logs.
  const std::string dump_bytes = velto_testing::read_file(data_ / "crashes" / *dmp);
  report_testing::FakeIntake intake;
  Start next(tmp_.path(), intake.program_env());
  EXPECT_EQ(next.bridge->call("pending_crash_report"), kNative);
  const std::string sent =
      next.bridge->call("send_crash_report", R"({"remember":true,"note":"after a fault"})");
  EXPECT_TRUE(
      std::regex_match(sent, std::regex(R"re(\{"reference":"[0-9a-f]{8}","install_id":"[-0-9a-f]{36}",)re"
                                        R"re("uploaded":true\})re")))
      << sent;
  ASSERT_EQ(intake.requests("PUT").size(), 1u) << logs(data_ / "logs");
  const fs::path zip = tmp_ / "sent.zip";
  velto_testing::write_file(zip, intake.requests("PUT")[0].body);
  const auto entries = report_testing::read_zip(zip);
  ASSERT_GE(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "system.json");
  // The machine's facts as gathered under the test display, members in their order.
  const std::string& facts = entries[0].data;
  std::vector<std::string> members;
  const std::regex member("\n  \"([a-z_]+)\": ");
  for (auto it = std::sregex_iterator(facts.begin(), facts.end(), member); it != std::sregex_iterator(); ++it)
    members.push_back((*it)[1]);
  EXPECT_EQ(members,
            (std::vector<std::string>{"app_version", "os_long", "arch", "cpu_model", "cpu_logical_cores",
                                      "ram_total_mb", "ram_available_mb", "gpus", "monitor_count",
                                      "primary_resolution", "recording_active", "errors"}))
      << facts;
  EXPECT_NE(facts.find(R"("app_version": ")" + version + R"(")"), std::string::npos) << facts;
  EXPECT_NE(facts.find(R"("arch": "x86_64")"), std::string::npos);
  EXPECT_TRUE(std::regex_search(facts, std::regex(R"("cpu_logical_cores": [1-9])")));
  EXPECT_TRUE(std::regex_search(facts, std::regex(R"("ram_total_mb": [1-9][0-9]*)")));
  EXPECT_TRUE(std::regex_search(facts, std::regex(R"("monitor_count": [1-9])")));
  EXPECT_TRUE(std::regex_search(facts, std::regex(R"("primary_resolution": "[1-9][0-9]*x[1-9][0-9]*")")));
  EXPECT_NE(facts.find(R"("recording_active": false)"), std::string::npos);
  EXPECT_EQ(entries[1].name, "crashes/" + dmp->string());
  EXPECT_EQ(entries[1].data, dump_bytes);
  EXPECT_EQ(entries[2].name, "crashes/" + json->string());
  EXPECT_EQ(entries[2].data, record);
  for (std::size_t i = 3; i < entries.size(); ++i)
    EXPECT_TRUE(entries[i].name.starts_with("logs/velto-")) << entries[i].name;
  const auto submits = intake.requests("POST", "/submit-report");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_NE(submits[0].body.find(R"("crash_kind":"native","has_minidump":true,)"), std::string::npos)
      << submits[0].body;
  EXPECT_NE(submits[0].body.find(R"("kind":"crash","note":"after a fault",)"), std::string::npos);
  // Sent: the files are gone, nothing is pending, and the choice to send on their own is kept.
  EXPECT_EQ(crash_files(data_), std::vector<fs::path>{});
  EXPECT_EQ(next.bridge->call("pending_crash_report"), kNoCrash);
  EXPECT_NE(next.bridge->call("get_settings").find(R"("auto_send_crash_reports":true)"), std::string::npos);
  // A second report of the run carries no previous run.
  EXPECT_NE(next.bridge->call("send_crash_report", R"({"remember":false})").find(R"("uploaded":true})"),
            std::string::npos);
  ASSERT_EQ(intake.requests("POST", "/submit-report").size(), 2u);
  EXPECT_NE(intake.requests("POST", "/submit-report")[1].body.find(
                R"("crash_kind":"unclean","has_minidump":false,)"),
            std::string::npos)
      << intake.requests("POST", "/submit-report")[1].body;
  EXPECT_EQ(next.quit(), 0);
}

// The monitor goes with the program: at an orderly quit and after a kill, with nothing written.
TEST_F(CrashPrompt, TheMonitorEndsWithTheProgramAndWritesNothingWithoutAFault) {
  struct Case {
    const char* name;
    bool orderly;
  };
  for (const Case c : {Case{"quit", true}, Case{"kill -9", false}}) {
    SCOPED_TRACE(c.name);
    Start run(tmp_.path());
    ASSERT_TRUE(run.page_up());
    const std::string monitor = monitor_of(run.app.pid());
    ASSERT_FALSE(monitor.empty());
    if (c.orderly) {
      EXPECT_EQ(run.quit(), 0);
      EXPECT_FALSE(running(monitor)) << "ended before the program exits";
    } else {
      EXPECT_EQ(run.kill(), -1);
      EXPECT_TRUE(pump_until([&] { return !running(monitor); }, 7s));
    }
    EXPECT_EQ(crash_files(data_), std::vector<fs::path>{});
  }
}

// By hand: with no name the monitor serves under the empty name, and with no client it ends after
// the stale-client time; a name already held ends it with the failure text. Both exit 0.
TEST(CrashMonitorMode, EndsOnItsOwnAndReportsAFailedStart) {
  velto_testing::TempDir tmp;
  const auto run = [&](const std::string& name) {
    const std::string out = (tmp / "stderr.txt").string();
    const std::string cmd = "LOCALAPPDATA=" + tmp.path().string() + " timeout 20 " + VELTO_APP +
                            " --crash-monitor " + name + " 2>" + out;
    const int status = std::system(cmd.c_str());
    return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, velto_testing::read_file(out)};
  };
  const auto started = std::chrono::steady_clock::now();
  const auto [code, err] = run("");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err, "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);

  const std::string held = "velto-crash-test-" + std::to_string(::getpid());
  const std::string cmd =
      "LOCALAPPDATA=" + tmp.path().string() + " " + VELTO_APP + " --crash-monitor " + held + " &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Held once the first monitor listens.
  ASSERT_TRUE(pump_until(
      [&] { return velto_testing::read_file("/proc/net/unix").find("@" + held) != std::string::npos; }, 10s));
  const auto [code2, err2] = run(held);
  EXPECT_EQ(code2, 0);
  EXPECT_TRUE(err2.starts_with("crash monitor failed: listen as \"" + held + "\": ")) << err2;
  EXPECT_TRUE(err2.ends_with("\n"));
  EXPECT_FALSE(fs::exists(tmp / "Velto" / "crashes"));
}

}  // namespace
