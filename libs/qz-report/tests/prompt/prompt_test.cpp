#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qz_report/crash/crash.hpp"
#include "qz_report/prompt/prompt.hpp"
#include "support/data_root.hpp"
#include "velto_log/log.hpp"

namespace fs = std::filesystem;
using namespace qz_report::prompt;
using qz_report::crash::CrashKind;
using qz_report::crash::CrashMeta;
using report_testing::DataRoot;
using velto_testing::read_file;
using velto_testing::write_file;

namespace {

fs::path record(const DataRoot& data, const std::string& name, CrashKind kind) {
  fs::path p = data / "crashes" / name;
  CrashMeta m{kind, "t", "app", "1", "m", std::nullopt, std::nullopt, std::nullopt};
  write_file(p, qz_report::crash::to_json(m));
  return p;
}

}  // namespace

TEST(PendingCrash, Table) {
  DataRoot data;
  fs::path panic = record(data, "a.json", CrashKind::Panic);
  fs::path webview = record(data, "b.json", CrashKind::Webview);
  fs::path broken = data / "crashes" / "c.json";
  write_file(broken, "{\"kind\":");
  fs::path dump = data / "crashes" / "d.dmp";
  write_file(dump, "MDMP");

  struct Case {
    const char* name;
    std::optional<PreviousRun> held;
    std::optional<std::string> answer;
  } cases[] = {
      {"nothing held", std::nullopt, std::nullopt},
      {"clean run", PreviousRun{{}, {}, "1", false}, std::nullopt},
      {"killed run", PreviousRun{{}, {}, "1", true}, R"({"crash_kind":null,"has_minidump":false})"},
      {"native without record", PreviousRun{{}, {dump}, "1", true},
       R"({"crash_kind":null,"has_minidump":true})"},
      {"first record decides", PreviousRun{{webview, panic}, {}, "1", true},
       R"({"crash_kind":"webview","has_minidump":false})"},
      {"unreadable first record", PreviousRun{{broken, panic}, {dump}, "1", true},
       R"({"crash_kind":null,"has_minidump":true})"},
      {"vanished first record", PreviousRun{{data / "crashes" / "gone.json", panic}, {}, "1", true},
       R"({"crash_kind":null,"has_minidump":false})"},
  };
  for (const auto& c : cases) {
    PreviousRunSlot slot;
    if (c.held) slot.fill(*c.held);
    auto first = pending_crash_report(slot);
    auto again = pending_crash_report(slot);
    EXPECT_EQ(first.has_value(), c.answer.has_value()) << c.name;
    if (first) {
      EXPECT_EQ(to_json(*first), *c.answer) << c.name;
    }
    EXPECT_EQ(first, again) << c.name;
  }
}

TEST(PendingCrash, DismissDeletesTheListedFilesOnly) {
  DataRoot data;
  write_file(data / "run-state.json", R"({"clean":true,"pid":1,"started_at":"t","version":"1"})");
  fs::path a = record(data, "a.json", CrashKind::Panic);
  fs::path dump = data / "crashes" / "d.dmp";
  write_file(dump, "MDMP");
  PreviousRunSlot slot;
  slot.fill(PreviousRun{{a}, {dump}, "1", true});
  fs::path later = record(data, "later.json", CrashKind::Webview);  // written during this run

  dismiss_crash_report(slot);
  EXPECT_EQ(pending_crash_report(slot), std::nullopt);
  dismiss_crash_report(slot);  // a second dismissal does nothing
  EXPECT_EQ(pending_crash_report(slot), std::nullopt);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(dump));
  EXPECT_TRUE(fs::exists(later));
  EXPECT_EQ(read_file(data / "run-state.json"), R"({"clean":true,"pid":1,"started_at":"t","version":"1"})");
}

TEST(JsError, WritesAWebviewRecord) {
  DataRoot data;
  ASSERT_TRUE(report_js_error("TypeError: x is undefined", std::nullopt));
  ASSERT_TRUE(report_js_error("", std::string_view("at f (app.js:1:2)")));
  std::vector<CrashMeta> records;
  for (const auto& e : fs::directory_iterator(data / "crashes"))
    records.push_back(*qz_report::crash::read_crash_meta(e.path()));
  ASSERT_EQ(records.size(), 2u);
  std::sort(records.begin(), records.end(), [](auto& a, auto& b) { return a.message < b.message; });
  EXPECT_EQ(records[0].message, "");
  EXPECT_EQ(records[0].backtrace, "at f (app.js:1:2)");
  EXPECT_EQ(records[1].kind, CrashKind::Webview);
  EXPECT_EQ(records[1].component, "webview");
  EXPECT_EQ(records[1].thread, std::nullopt);
  EXPECT_EQ(records[1].location, std::nullopt);
  EXPECT_EQ(records[1].backtrace, std::nullopt);
  EXPECT_EQ(records[1].version, qz_report::crash::crash_version());
}

TEST(JsError, TextsAreCutAndRecordsCountedPerRun) {
  DataRoot data;
  JsErrorBudget budget;
  velto_log::testing::Capture logs;
  // 65,535 ASCII bytes and a 3-byte character that does not fit whole.
  std::string message(kMaxJsErrorTextBytes - 1, 'm');
  message += "\xE2\x82\xAC tail";
  ASSERT_TRUE(
      report_js_error(message, std::string(kMaxJsErrorTextBytes + 10, 's'), budget, data / "crashes"));
  for (std::size_t i = 1; i < kMaxJsErrorRecords; ++i)
    ASSERT_TRUE(report_js_error("e", std::nullopt, budget, data / "crashes"));
  EXPECT_TRUE(report_js_error("21st", std::nullopt, budget, data / "crashes"));
  EXPECT_TRUE(report_js_error("22nd", std::nullopt, budget, data / "crashes"));

  std::size_t count = 0;
  bool saw_long = false;
  for (const auto& e : fs::directory_iterator(data / "crashes")) {
    ++count;
    auto m = qz_report::crash::read_crash_meta(e.path());
    ASSERT_TRUE(m);
    EXPECT_NE(m->message, "21st");
    if (m->message.size() > 1) {
      saw_long = true;
      EXPECT_EQ(m->message, std::string(kMaxJsErrorTextBytes - 1, 'm'));
      EXPECT_EQ(m->backtrace->size(), kMaxJsErrorTextBytes);
    }
  }
  EXPECT_EQ(count, kMaxJsErrorRecords);
  EXPECT_TRUE(saw_long);
  EXPECT_EQ(logs.messages(velto_log::Level::Warn, "qz_report::prompt").size(), 1u);
}

TEST(JsError, FailsWithTheFileSystemTextAndKeepsItsPlace) {
  DataRoot data;
  JsErrorBudget budget;
  write_file(data / "crashes", "not a folder");
  auto r = report_js_error("x", std::nullopt, budget, data / "crashes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not a directory");
  fs::remove(data / "crashes");
  for (std::size_t i = 0; i < kMaxJsErrorRecords; ++i)
    ASSERT_TRUE(report_js_error("e", std::nullopt, budget, data / "crashes"));
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "crashes"), fs::directory_iterator()),
            static_cast<long>(kMaxJsErrorRecords));
}

TEST(RevealLogsFolder, HandsTheLogsFolderToTheOpenerAndReturnsItsError) {
  DataRoot data;
  std::vector<fs::path> asked;
  auto ok = reveal_logs_folder([&](const fs::path& p) -> velto_base::Status {
    asked.push_back(p);
    return {};
  });
  EXPECT_TRUE(ok);
  auto refused = reveal_logs_folder([&](const fs::path& p) -> velto_base::Status {
    asked.push_back(p);
    return velto_base::fail("The folder does not exist");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The folder does not exist");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], data / "logs");
  EXPECT_FALSE(fs::exists(data / "logs")) << "the folder is not created";
}
