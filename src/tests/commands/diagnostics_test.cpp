// The diagnostics, telemetry and build commands through the door, over a temporary data folder.
#include "commands/diagnostics.hpp"
#include "commands/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/log_capture.hpp"
#include "door_support.hpp"
#include "qz_core/store/settings.hpp"
#include "qz_report/crash/crash.hpp"
#include "qz_report/run_state/run_state.hpp"
#include "qz_telemetry/spool/spool.hpp"
#include "shell/opener/opener.hpp"
#include "support/intake.hpp"
#include "support/zip_reader.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace app::commands;
namespace fs = std::filesystem;
namespace crash = qz_report::crash;
namespace prompt = qz_report::prompt;
namespace run_state = qz_report::run_state;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using velto_testing::read_file;
using velto_testing::write_file;

namespace {

constexpr std::string_view kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

crash::CrashMeta record(crash::CrashKind kind, std::string message) {
  crash::CrashMeta meta;
  meta.kind = kind;
  meta.ts = crash::now_ts();
  meta.component = "app";
  meta.version = "0.1.0";
  meta.message = std::move(message);
  return meta;
}

run_state::PreviousRun previous(std::vector<fs::path> metas, std::vector<fs::path> dumps, bool unclean) {
  run_state::PreviousRun p;
  p.crash_metas = std::move(metas);
  p.minidumps = std::move(dumps);
  p.unclean = unclean;
  return p;
}

// A data folder of its own (LOCALAPPDATA), a journal in it and the commands bound over both.
struct Diagnostics {
  velto_testing::TempDir base;
  velto_testing::ScopedEnv env{"LOCALAPPDATA", base.path().string()};
  fs::path root = base / "Velto";
  door_support::Harness h;
  std::shared_ptr<DiagnosticsContext> ctx = std::make_shared<DiagnosticsContext>();
  qz_telemetry::spool::Spool spool{[this] { return root / "telemetry" / "spool.jsonl"; }};
  qz_telemetry::Telemetry telemetry{spool};
  prompt::JsErrorBudget js_errors;
  std::vector<fs::path> revealed;
  velto_base::Status reveal_status;

  Diagnostics() {
    fs::create_directories(root);
    auto store = qz_core::store::open(root / "app.db");
    if (!store) throw std::runtime_error(store.error().chain());
    ctx->store = std::make_shared<qz_core::store::Store>(std::move(*store));
    ctx->previous_run = std::make_shared<prompt::PreviousRunSlot>();
    ctx->recording_active = [] { return false; };
    ctx->reveal = [this](const fs::path& p) {
      revealed.push_back(p);
      return reveal_status;
    };
    ctx->telemetry = &telemetry;
    ctx->js_errors = &js_errors;
    ctx->upload = std::nullopt;  // a build without a token: reports are staged, never sent
    ctx->build.system_facts = [](bool recording) {
      qz_report::sysinfo::SystemInfo info;
      info.app_version = "0.1.0";
      info.os_long = "Test Linux";
      info.recording_active = recording;
      return info;
    };
  }
  void bind() { bind_diagnostics_commands(*h.door, ctx); }

  // The answer text, or "error: {text}".
  std::string call(const std::string& command, const std::string& args = "{}") {
    return h.answer(command, args);
  }
  fs::path crashes() const { return root / "crashes"; }
  // What the next start learns from this data folder.
  run_state::PreviousRun next_start() const {
    return run_state::check_previous_run_in(root / "run-state.json", crashes());
  }
  std::vector<std::string> crash_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(crashes(), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> spool_lines() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(spool.path(), ec)) return out;
    const std::string text = read_file(spool.path());
    for (auto line : qz_telemetry::spool::split_lines(text))
      out.emplace_back(line);
    return out;
  }
};

}  // namespace

TEST(DiagnosticsCommands, PendingCrashReportNamesTheFirstListedRecordOnly) {
  Diagnostics d;
  d.bind();
  const fs::path panic = *crash::write_crash_meta_in(d.crashes(), record(crash::CrashKind::Panic, "boom"));
  const fs::path broken = d.crashes() / "crash-broken.json";
  write_file(broken, "{\"kind\":");
  const fs::path dump = d.crashes() / "a.dmp";
  write_file(dump, "MDMP");

  struct Case {
    const char* name;
    std::optional<run_state::PreviousRun> previous;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"nothing held", std::nullopt, "null"},
      {"a clean run", previous({}, {}, false), "null"},
      {"killed from outside", previous({}, {}, true), R"({"crash_kind":null,"has_minidump":false})"},
      {"a minidump without its record", previous({}, {dump}, true),
       R"({"crash_kind":null,"has_minidump":true})"},
      {"a readable first record", previous({panic, broken}, {}, true),
       R"({"crash_kind":"panic","has_minidump":false})"},
      {"an unreadable first record", previous({broken, panic}, {}, true),
       R"({"crash_kind":null,"has_minidump":false})"},
      {"a missing first record", previous({d.crashes() / "gone.json", panic}, {dump}, true),
       R"({"crash_kind":null,"has_minidump":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d.ctx->previous_run->take();
    if (c.previous) d.ctx->previous_run->fill(*c.previous);
    EXPECT_EQ(d.call("pending_crash_report"), c.answer);
    // Asking changes nothing.
    EXPECT_EQ(d.call("pending_crash_report"), c.answer);
  }
  EXPECT_EQ(d.crash_files().size(), 3u);
}

TEST(DiagnosticsCommands, DismissDeletesTheListedFilesAndKeepsTheRest) {
  Diagnostics d;
  d.bind();
  run_state::write_run_state_at(d.root / "run-state.json", "0.1.0");
  ASSERT_TRUE(crash::write_crash_meta_in(d.crashes(), record(crash::CrashKind::Native, "native fault")));
  write_file(d.crashes() / "fault.dmp", "MDMP");
  d.ctx->previous_run->fill(d.next_start());
  const std::string run_state_after_start = read_file(d.root / "run-state.json");
  EXPECT_EQ(d.call("pending_crash_report"), R"({"crash_kind":"native","has_minidump":true})");

  // Written in this run: not part of what is pending, and kept.
  ASSERT_EQ(d.call("report_js_error", R"({"message":"late"})"), "null");
  EXPECT_EQ(d.call("pending_crash_report"), R"({"crash_kind":"native","has_minidump":true})");

  EXPECT_EQ(d.call("dismiss_crash_report"), "null");
  EXPECT_EQ(d.call("pending_crash_report"), "null");
  EXPECT_EQ(d.call("dismiss_crash_report"), "null");
  EXPECT_EQ(d.call("pending_crash_report"), "null");
  const auto left = d.crash_files();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(read_file(d.crashes() / left[0]), HasSubstr(R"("message": "late")"));
  EXPECT_EQ(read_file(d.root / "run-state.json"), run_state_after_start);
}

TEST(DiagnosticsCommands, PromptCommandsNeedTheApplicationState) {
  Diagnostics d;
  d.bind();
  d.h.state_managed = false;
  for (const char* command : {"pending_crash_report", "dismiss_crash_report"})
    EXPECT_EQ(d.call(command), "error: " + state_not_managed_text(command));
}

TEST(DiagnosticsCommands, ScriptErrorsBecomeWebviewRecordsOfTheNextStart) {
  Diagnostics d;
  d.bind();
  EXPECT_EQ(d.call("report_js_error", R"({"message":"TypeError: x is undefined"})"), "null");
  EXPECT_EQ(d.call("report_js_error", R"({"message":"","stack":"at f (app.js:1:2)\nat g","extra":1})"),
            "null");
  EXPECT_EQ(d.call("report_js_error", R"({"stack":"s"})"),
            "error: " + missing_key_text("report_js_error", "message"));

  std::vector<crash::CrashMeta> metas;
  for (const auto& name : d.crash_files())
    metas.push_back(*crash::read_crash_meta(d.crashes() / name));
  ASSERT_EQ(metas.size(), 2u);
  std::sort(metas.begin(), metas.end(), [](const auto& a, const auto& b) { return a.message > b.message; });
  EXPECT_EQ(metas[0].kind, crash::CrashKind::Webview);
  EXPECT_EQ(metas[0].component, "webview");
  EXPECT_EQ(metas[0].message, "TypeError: x is undefined");
  EXPECT_EQ(metas[0].backtrace, std::nullopt);
  EXPECT_EQ(metas[0].thread, std::nullopt);
  EXPECT_EQ(metas[0].location, std::nullopt);
  EXPECT_EQ(metas[1].message, "");
  EXPECT_EQ(metas[1].backtrace, "at f (app.js:1:2)\nat g");
  for (const auto& name : d.crash_files()) {
    const std::string text = read_file(d.crashes() / name);
    if (text.find("TypeError") != std::string::npos) {
      EXPECT_THAT(text, HasSubstr(R"("backtrace": null)"));
    }
  }

  // Not pending in the run that wrote them; the next start offers them.
  EXPECT_EQ(d.call("pending_crash_report"), "null");
  d.ctx->previous_run->fill(d.next_start());
  EXPECT_EQ(d.call("pending_crash_report"), R"({"crash_kind":"webview","has_minidump":false})");
}

TEST(DiagnosticsCommands, ScriptErrorsStopAtTwentyARun) {
  Diagnostics d;
  d.bind();
  for (int i = 0; i < 25; ++i)
    ASSERT_EQ(d.call("report_js_error", R"({"message":"again"})"), "null") << i;
  EXPECT_EQ(d.crash_files().size(), prompt::kMaxJsErrorRecords);
}

TEST(DiagnosticsCommands, ScriptErrorFailsWithTheFileSystemText) {
  Diagnostics d;
  d.bind();
  write_file(d.crashes(), "not a folder");
  const std::string answer = d.call("report_js_error", R"({"message":"m"})");
  EXPECT_THAT(answer, MatchesRegex("error: .*(exists|directory).*")) << answer;
  // A failed write is given back to the run's count.
  fs::remove(d.crashes());
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(d.call("report_js_error", R"({"message":"m"})"), "null");
  EXPECT_EQ(d.crash_files().size(), 20u);
}

TEST(DiagnosticsCommands, RevealLogsFolderHandsTheFolderToTheOpener) {
  Diagnostics d;
  d.bind();
  EXPECT_EQ(d.call("reveal_logs_folder"), "null");
  d.reveal_status = velto_base::fail("cannot reveal it: it does not exist");
  EXPECT_EQ(d.call("reveal_logs_folder"), "error: cannot reveal it: it does not exist");
  EXPECT_EQ(d.revealed, (std::vector<fs::path>{d.root / "logs", d.root / "logs"}));
  // Revealing never makes the folder.
  EXPECT_FALSE(fs::exists(d.root / "logs"));

  Diagnostics without;
  without.ctx->reveal = nullptr;
  without.bind();
  EXPECT_EQ(without.call("reveal_logs_folder"), "error: revealing files is not available");
}

TEST(DiagnosticsCommands, RevealLogsFolderGivesBackTheOpenersError) {
  Diagnostics d;
  auto opener = shell::opener::open_opener();
  ASSERT_TRUE(opener) << opener.error().chain();
  d.ctx->reveal = [&opener](const fs::path& p) { return (*opener)->reveal(p); };
  d.bind();
  EXPECT_EQ(d.call("reveal_logs_folder"),
            "error: cannot reveal " + (d.root / "logs").string() + ": it does not exist");
}

TEST(DiagnosticsCommands, SendLogsStagesAReportInTheOutbox) {
  Diagnostics d;
  d.bind();
  write_file(d.root / "logs" / "app.log", "opened /home/alice/x\n");
  const std::string answer = d.call("send_logs", R"({"note":" as is ","email":"  t@example.com "})");
  ASSERT_THAT(answer, MatchesRegex(R"(\{"reference":"[0-9a-f]{8}","install_id":")" + std::string(kUuid) +
                                   R"(","uploaded":false\})"))
      << answer;
  EXPECT_EQ(answer.substr(answer.find("install_id") + 13, 36), d.call("install_id").substr(1, 36));

  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(d.root / "outbox"))
    entries.push_back(e.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].filename().string().substr(0, 8), answer.substr(14, 8));
  EXPECT_GT(fs::file_size(entries[0] / "report.zip"), 0u);
  const std::string meta = read_file(entries[0] / "meta.json");
  EXPECT_THAT(meta, HasSubstr(R"("kind":"manual","crash_kind":null)"));
  EXPECT_THAT(meta, HasSubstr(R"("tester_email":"t@example.com","note":" as is ")"));
}

TEST(DiagnosticsCommands, SendCrashReportTakesThePreviousRunOnce) {
  Diagnostics d;
  d.bind();
  ASSERT_TRUE(crash::write_crash_meta_in(d.crashes(), record(crash::CrashKind::Panic, "boom")));
  write_file(d.crashes() / "fault.dmp", "MDMP");
  d.ctx->previous_run->fill(d.next_start());

  const std::string first = d.call("send_crash_report", R"({"remember":true})");
  ASSERT_THAT(first, HasSubstr(R"("uploaded":false})")) << first;
  EXPECT_EQ(d.call("pending_crash_report"), "null");
  // Deleted once the report was staged.
  EXPECT_TRUE(d.crash_files().empty());
  auto stored = qz_core::store::load_settings(*d.ctx->store);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->auto_send_crash_reports);

  // A second report carries no previous run; remember false never clears the flag.
  const std::string second = d.call("send_crash_report", R"({"note":"again","remember":false})");
  ASSERT_THAT(second, HasSubstr(R"("uploaded":false})")) << second;
  std::string with_record, without_record;
  for (const auto& e : fs::directory_iterator(d.root / "outbox")) {
    const std::string meta = read_file(e.path() / "meta.json");
    (meta.find(R"("note":"again")") == std::string::npos ? with_record : without_record) = meta;
  }
  EXPECT_THAT(with_record, HasSubstr(R"("kind":"crash","crash_kind":"panic","has_minidump":true)"));
  EXPECT_THAT(without_record, HasSubstr(R"("kind":"crash","crash_kind":"unclean","has_minidump":false)"));
  EXPECT_TRUE(qz_core::store::load_settings(*d.ctx->store)->auto_send_crash_reports);

  EXPECT_EQ(d.call("send_crash_report", "{}"), "error: " + missing_key_text("send_crash_report", "remember"));
}

TEST(DiagnosticsCommands, FailedSendsKeepTheCrashFilesAndNameTheStep) {
  Diagnostics d;
  d.bind();
  ASSERT_TRUE(crash::write_crash_meta_in(d.crashes(), record(crash::CrashKind::Panic, "boom")));
  d.ctx->previous_run->fill(d.next_start());
  write_file(d.root / "staging", "not a folder");

  EXPECT_THAT(d.call("send_logs"), MatchesRegex("error: create staging dir"));
  EXPECT_THAT(d.call("send_crash_report", R"({"remember":false})"),
              MatchesRegex("error: create staging dir"));
  // The record left the state all the same; its files stay on disk.
  EXPECT_EQ(d.call("pending_crash_report"), "null");
  EXPECT_EQ(d.crash_files().size(), 1u);
  EXPECT_FALSE(fs::exists(d.root / "outbox"));
}

TEST(DiagnosticsCommands, InstallIdIsKeptInTheDataFolder) {
  Diagnostics d;
  d.bind();
  const std::string id = d.call("install_id");
  ASSERT_THAT(id, MatchesRegex("\"" + std::string(kUuid) + "\""));
  EXPECT_EQ(d.call("install_id"), id);
  EXPECT_EQ(read_file(d.root / "install-id"), id.substr(1, 36));

  write_file(d.root / "install-id", "{0F8FAD5B-D9CB-469F-A165-70867728950E}\n");
  EXPECT_EQ(d.call("install_id"), "\"0f8fad5b-d9cb-469f-a165-70867728950e\"");
  write_file(d.root / "install-id", "garbage");
  const std::string replaced = d.call("install_id");
  EXPECT_THAT(replaced, MatchesRegex("\"" + std::string(kUuid) + "\""));
  EXPECT_EQ(read_file(d.root / "install-id"), replaced.substr(1, 36));

  // A data folder whose path runs through a regular file: a new id every call, never an error.
  velto_testing::TempDir other;
  write_file(other / "file", "x");
  velto_testing::ScopedEnv through_file("LOCALAPPDATA", (other / "file").string());
  const std::string a = d.call("install_id");
  const std::string b = d.call("install_id");
  EXPECT_THAT(a, MatchesRegex("\"" + std::string(kUuid) + "\""));
  EXPECT_THAT(b, MatchesRegex("\"" + std::string(kUuid) + "\""));
  EXPECT_NE(a, b);
}

TEST(DiagnosticsCommands, BuildInfoAndThePermissionGateAnswerConstants) {
  Diagnostics d;
  d.bind();
  const std::string info = d.call("get_build_info");
  EXPECT_THAT(info,
              MatchesRegex(R"re(\{"version":"[0-9]+\.[0-9]+\.[0-9]+","commit":"([0-9a-f]{12}|unknown)",)re"
                           R"re("dirty":(true|false)\})re"))
      << info;
  EXPECT_EQ(d.call("get_build_info"), info);
  EXPECT_EQ(d.call("screen_permission_status"), "true");
  EXPECT_EQ(d.call("request_screen_permission"), "true");
  EXPECT_EQ(d.call("open_screen_recording_settings"), "false");
}

TEST(DiagnosticsCommands, EventsAndTheUserGoToTheTelemetry) {
  Diagnostics d;
  d.bind();
  // Before start-up's init nothing is recorded or kept.
  EXPECT_EQ(d.call("track_event", R"({"event":"early"})"), "null");
  EXPECT_EQ(d.call("telemetry_set_user", R"({"userId":"early-user"})"), "null");
  EXPECT_TRUE(d.spool_lines().empty());

  d.telemetry.init("0.1.0", "abc", true);
  d.spool.clear();
  struct Step {
    std::string command;
    std::string args;
  };
  const std::vector<Step> steps = {
      {"track_event", R"({"event":"no_props"})"},
      {"track_event", R"({"event":"list_props","props":[1,2]})"},
      {"telemetry_set_user", R"({"userId":"u-1"})"},
      {"track_event", R"({"event":"sorted","props":{"b":1,"a":{"d":2,"c":3}}})"},
      {"telemetry_set_user", R"({})"},
      {"track_event", R"({"event":"cleared","props":null})"},
  };
  for (const Step& s : steps)
    ASSERT_EQ(d.call(s.command, s.args), "null") << s.command << " " << s.args;
  const auto lines = d.spool_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr(R"("event":"no_props","props":{},)"));
  EXPECT_THAT(lines[0], HasSubstr(R"("user_id":null)"));
  EXPECT_THAT(lines[1], HasSubstr(R"("event":"list_props","props":{},)"));
  EXPECT_THAT(lines[2], HasSubstr(R"("props":{"a":{"c":3,"d":2},"b":1},)"));
  EXPECT_THAT(lines[2], HasSubstr(R"("user_id":"u-1")"));
  EXPECT_THAT(lines[3], HasSubstr(R"("user_id":null)"));

  EXPECT_EQ(d.call("track_event", R"({"props":{}})"), "error: " + missing_key_text("track_event", "event"));

  // Consent off: only the opt-out line stays and later events record nothing.
  d.telemetry.set_consent(false);
  EXPECT_EQ(d.call("track_event", R"({"event":"after_off"})"), "null");
  const auto off = d.spool_lines();
  ASSERT_EQ(off.size(), 1u);
  EXPECT_THAT(off[0], HasSubstr(R"("event":"telemetry_consent_changed","props":{"enabled":false})"));
}

namespace {

// The commands over a data folder of their own, sending to a fake intake over HTTPS.
struct DiagnosticsWithIntake : Diagnostics {
  report_testing::FakeIntake intake;

  DiagnosticsWithIntake() {
    ctx->upload = intake.config();
    ctx->drain = intake.drain_options(root / "outbox");
    bind();
  }
  std::vector<fs::path> outbox_entries() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / "outbox", ec))
      out.push_back(e.path());
    return out;
  }
};

// A port nothing listens on: one a server just gave back.
std::string closed_base_url() {
  velto_testing::HttpServer server;
  return "https://127.0.0.1:" + std::to_string(server.port());
}

std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr)
    out += buf;
  ::pclose(pipe);
  return out;
}

const std::regex kUploaded(
    R"re(\{"reference":"([0-9a-f]{8})","install_id":"[-0-9a-f]{36}","uploaded":true\})re");

}  // namespace

TEST(DiagnosticsCommands, SendLogsUploadsTheReportToTheIntake) {
  auto& logs = app_test::LogCapture::instance();
  logs.clear();
  DiagnosticsWithIntake d;
  write_file(d.root / "logs" / "velto-app.2026-12-15.log", "opened /home/alice/x\n");
  const std::string answer = d.call("send_logs", R"({"note":"it froze","email":" t@example.com "})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(answer, m, kUploaded)) << answer;
  EXPECT_TRUE(d.outbox_entries().empty());

  const auto submits = d.intake.requests("POST");
  const auto puts = d.intake.requests("PUT");
  ASSERT_EQ(submits.size(), 1u);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(submits[0].header("x-build-token"), report_testing::FakeIntake::token());
  EXPECT_EQ(submits[0].header("content-type"), "application/json");
  // The metadata with its keys sorted, as staged.
  const std::string& meta = submits[0].body;
  EXPECT_THAT(meta, MatchesRegex(R"(\{"app_version":"[^"]+","crash_kind":null,"has_minidump":false,)"
                                 R"("install_id":"[-0-9a-f]{36}","kind":"manual","note":"it froze",)"
                                 R"("size_bytes":[0-9]+,"system":\{.*\},"tester_email":"t@example.com",)"
                                 R"("tester_name":null\})"))
      << meta;
  EXPECT_THAT(meta, HasSubstr(R"("size_bytes":)" + std::to_string(puts[0].body.size()) + ","));
  EXPECT_EQ(puts[0].header("x-build-token"), std::nullopt);
  EXPECT_EQ(puts[0].header("content-type"), "application/zip");

  // The zip as sent: entries in order, deflated, dated 1980-01-01 00:00, without permissions.
  const fs::path zip = d.base / "sent.zip";
  write_file(zip, puts[0].body);
  const auto entries = report_testing::read_zip(zip);
  EXPECT_EQ(report_testing::names_of(entries),
            (std::vector<std::string>{"system.json", "logs/velto-app.2026-12-15.log"}));
  EXPECT_EQ(entries[1].data, "opened /home/<redacted>/x\n");
  const std::string listing = run_command("zipinfo -l " + zip.string());
  EXPECT_TRUE(std::regex_search(
      listing, std::regex(R"( fat .* defN 80-Jan-01 00:00 system\.json\n)"
                          R"(.* fat .* defN 80-Jan-01 00:00 logs/velto-app\.2026-12-15\.log\n)")))
      << listing;
  // Made on no Unix host: no permission bits travel.
  EXPECT_THAT(listing, Not(HasSubstr(" unx "))) << listing;

  EXPECT_EQ(logs.field("diagnostics report uploaded", "report_id"), "intake-1");
  for (const auto& message : logs.messages())
    EXPECT_THAT(message, Not(HasSubstr(report_testing::FakeIntake::token())));
}

// An intake that refuses or cannot be reached keeps the report queued; the next send takes it
// along, and its own answer speaks of its own report only.
TEST(DiagnosticsCommands, AReportTheIntakeDidNotTakeGoesWithTheNextSend) {
  struct Case {
    const char* name;
    bool reachable;
    std::string reason;  // how the deferral warning ends
  };
  const std::vector<Case> cases = {
      {"submit answers 503", true, "submit report: HTTP status server error (503 Service Unavailable)"},
      {"nothing listens", false, "submit report: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& logs = app_test::LogCapture::instance();
    logs.clear();
    DiagnosticsWithIntake d;
    d.intake.on_submit([](const velto_testing::Request&, const std::string&) {
      return velto_testing::Reply::text(503, "busy");
    });
    if (!c.reachable) {
      // Connecting is refused at once.
      d.ctx->upload->base_url = closed_base_url();
    }
    const std::string first = d.call("send_logs");
    ASSERT_THAT(first, HasSubstr(R"("uploaded":false})")) << first;
    ASSERT_EQ(d.outbox_entries().size(), 1u);
    const fs::path queued = d.outbox_entries()[0];
    EXPECT_EQ(queued.filename().string().substr(0, 8), first.substr(14, 8));
    bool warned = false;
    for (const auto& message : logs.messages())
      warned = warned || (message.starts_with("outbox: entry " + queued.string() + " deferred: ") &&
                          message.find(c.reason) != std::string::npos);
    EXPECT_TRUE(warned) << testing::PrintToString(logs.messages());
    EXPECT_EQ(d.intake.requests("PUT").size(), 0u);

    d.intake.on_submit(nullptr);
    d.ctx->upload = d.intake.config();
    const std::string second = d.call("send_logs");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(second, m, kUploaded)) << second;
    EXPECT_NE(m[1].str(), first.substr(14, 8));
    EXPECT_TRUE(d.outbox_entries().empty());
    EXPECT_EQ(d.intake.requests("PUT").size(), 2u);
  }
}

// The settings save switches the real telemetry: off over a full spool leaves the opt-out line
// alone, on records only its own line, an unchanged save records nothing.
TEST(DiagnosticsCommands, ConsentSwitchedThroughTheSettingsSave) {
  Diagnostics d;
  d.bind();
  auto settings_ctx = std::make_shared<SettingsContext>();
  settings_ctx->store = d.ctx->store;
  settings_ctx->clip_timing = std::make_shared<qz_core::clip::SharedClipTiming>();
  settings_ctx->set_consent = [&d](bool on) { d.telemetry.set_consent(on); };
  bind_settings_commands(*d.h.door, settings_ctx);
  const auto save_with_telemetry = [&](bool on) {
    std::string s = d.call("get_settings");
    for (const char* from : {R"("telemetry_enabled":true)", R"("telemetry_enabled":false)"}) {
      if (const auto at = s.find(from); at != std::string::npos)
        s.replace(at, std::string_view(from).size(),
                  on ? R"("telemetry_enabled":true)" : R"("telemetry_enabled":false)");
    }
    return d.call("set_settings", R"({"settings":)" + s + "}");
  };

  d.telemetry.init("0.1.0", "abc", true);
  for (int i = 0; i < 1000; ++i)
    d.telemetry.track("filler", velto_json::Value());
  ASSERT_GE(d.spool_lines().size(), 1000u);

  ASSERT_EQ(save_with_telemetry(false), "null");
  const std::string off = R"("event":"telemetry_consent_changed","props":{"enabled":false})";
  auto lines = d.spool_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(off));
  EXPECT_EQ(d.call("track_event", R"({"event":"while_off"})"), "null");
  ASSERT_EQ(save_with_telemetry(false), "null");
  EXPECT_EQ(d.spool_lines().size(), 1u);

  ASSERT_EQ(save_with_telemetry(true), "null");
  lines = d.spool_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr(R"("event":"telemetry_consent_changed","props":{"enabled":true})"));
  ASSERT_EQ(save_with_telemetry(true), "null");
  EXPECT_EQ(d.spool_lines().size(), 2u);
}

// A minidump gone between the start and the send fails the report with the file's own error; the
// record stays on disk and nothing is queued.
TEST(DiagnosticsCommands, AVanishedMinidumpFailsTheCrashReport) {
  Diagnostics d;
  d.bind();
  const fs::path meta = *crash::write_crash_meta_in(d.crashes(), record(crash::CrashKind::Native, "fault"));
  const fs::path dump = d.crashes() / "fault.dmp";
  d.ctx->previous_run->fill(previous({meta}, {dump}, true));
  const std::string answer = d.call("send_crash_report", R"({"remember":false})");
  // The reading error is the answer as it stands, without a step named around it.
  EXPECT_EQ(answer, "error: No such file or directory");
  EXPECT_EQ(d.call("pending_crash_report"), "null");
  EXPECT_EQ(d.crash_files(), std::vector<std::string>{meta.filename().string()});
  EXPECT_FALSE(fs::exists(d.root / "outbox"));
}
