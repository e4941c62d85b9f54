#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qz_report/crash/crash.hpp"
#include "qz_report/diagnostics/diagnostics.hpp"
#include "support/data_root.hpp"
#include "support/facts.hpp"
#include "support/intake.hpp"
#include "support/zip_reader.hpp"
#include "velto_base/uuid.hpp"
#include "velto_json/value.hpp"
#include "velto_log/log.hpp"

namespace fs = std::filesystem;
using namespace qz_report::diagnostics;
using qz_report::crash::CrashKind;
using qz_report::intake::upload_config_from;
using qz_report::prompt::PreviousRunSlot;
using qz_report::run_state::PreviousRun;
using report_testing::DataRoot;
using report_testing::FakeIntake;
using report_testing::names_of;
using report_testing::read_zip;
using testing::ElementsAre;
using velto_testing::read_file;
using velto_testing::write_file;

namespace {

class Send : public testing::Test {
 protected:
  SendContext context(std::optional<UploadConfig> upload) {
    SendContext c;
    c.recording_active = [this] { return recording_; };
    c.previous_run = &slot_;
    c.remember_auto_send = [this] { ++remembered_; };
    c.upload = std::move(upload);
    c.build.system_facts = report_testing::fixed_facts;
    c.drain = intake_.drain_options(data_ / "outbox");
    return c;
  }

  fs::path record(const std::string& name, CrashKind kind) {
    fs::path p = data_ / "crashes" / name;
    write_file(
        p, qz_report::crash::to_json({kind, "t", "app", "1", "m", std::nullopt, std::nullopt, std::nullopt}));
    return p;
  }

  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_ / "outbox", ec))
      out.push_back(e.path());
    return out;
  }

  DataRoot data_;
  FakeIntake intake_;
  PreviousRunSlot slot_;
  bool recording_ = false;
  int remembered_ = 0;
};

}  // namespace

TEST(UploadConfig, TheBuildTokenDecides) {
  EXPECT_EQ(upload_config_from("https://intake.example", ""), std::nullopt);
  EXPECT_EQ(upload_config_from("https://intake.example", " \t\n\xE2\x80\x83"), std::nullopt);
  EXPECT_EQ(upload_config_from("", "tok"), (UploadConfig{"", "tok"}));
  EXPECT_EQ(upload_config_from(" https://intake.example/base \n", " tok "),
            (UploadConfig{"https://intake.example/base", "tok"}));
  // The default build carries no token: nothing is ever sent.
  EXPECT_EQ(upload_config(), std::nullopt);
}

TEST(SendResult, TrimmedTextsAndTheAnswer) {
  EXPECT_EQ(non_empty_trimmed(std::nullopt), std::nullopt);
  EXPECT_EQ(non_empty_trimmed("   "), std::nullopt);
  EXPECT_EQ(non_empty_trimmed(" a@b.c "), "a@b.c");
  EXPECT_EQ(
      to_json(SendReportResult{"0b2f5e7c", "8f14e45f-ceea-467f-a0e6-1c1e1f0c2b7e", true}),
      R"({"reference":"0b2f5e7c","install_id":"8f14e45f-ceea-467f-a0e6-1c1e1f0c2b7e","uploaded":true})");
}

TEST_F(Send, LogsAreUploadedWithTheToken) {
  write_file(data_ / "logs" / "velto-app.log", "a line\n");
  recording_ = true;
  velto_log::testing::Capture logs;
  auto result = send_logs(context(intake_.config()), std::string("  my note "), std::string("  me@x.y "));
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(result->reference.size(), 8u);
  EXPECT_TRUE(velto_base::is_uuid_v4(result->install_id));
  EXPECT_EQ(result->install_id, read_file(data_ / "install-id"));
  EXPECT_TRUE(result->uploaded);
  EXPECT_TRUE(entries().empty());
  auto submits = intake_.requests("POST");
  ASSERT_EQ(submits.size(), 1u);
  auto meta = velto_json::parse_value(submits[0].body);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->find("kind")->as_string(), "manual");
  EXPECT_TRUE(meta->find("crash_kind")->is_null());
  EXPECT_EQ(meta->find("note")->as_string(), "  my note ");
  EXPECT_EQ(meta->find("tester_email")->as_string(), "me@x.y");
  EXPECT_TRUE(meta->find("tester_name")->is_null());
  EXPECT_TRUE(meta->find("system")->find("recording_active")->as_bool());
  // The PUT carries the staged zip.
  auto puts = intake_.requests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_THAT(puts[0].body, testing::StartsWith("PK"));
  EXPECT_EQ(meta->find("size_bytes")->as_unsigned(), puts[0].body.size());
}

TEST_F(Send, WithoutATokenTheReportStaysStaged) {
  velto_log::testing::Capture logs;
  auto result = send_logs(context(std::nullopt), std::nullopt, std::nullopt);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->uploaded);
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].filename().string().substr(0, 8), result->reference);
  EXPECT_TRUE(intake_.requests().empty());
  bool logged = false;
  for (const auto& e : logs.events())
    if (e.message == "diagnostics: no build token; report staged but not sent (dev build)") {
      logged = e.level == velto_log::Level::Info && e.fields.size() == 1 && e.fields[0].name == "report" &&
               e.fields[0].value == entries()[0].filename().string();
    }
  EXPECT_TRUE(logged);
  for (const auto& e : logs.events())
    EXPECT_EQ(e.message.find(FakeIntake::token()), std::string::npos);
}

TEST_F(Send, CrashReportTakesThePreviousRunAndDeletesItsFilesOnceStaged) {
  write_file(data_ / "crashes" / "a.dmp", "MDMP");
  fs::path first = record("crash-1.json", CrashKind::Panic);
  fs::path later = record("crash-9.json", CrashKind::Webview);  // written during this run
  slot_.fill(PreviousRun{{first}, {data_ / "crashes" / "a.dmp"}, "0.9", true});

  auto result = send_crash_report(context(intake_.config()), std::nullopt, true, std::nullopt);
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_TRUE(result->uploaded);
  EXPECT_EQ(remembered_, 1);
  EXPECT_FALSE(slot_.take().has_value());
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(data_ / "crashes" / "a.dmp"));
  EXPECT_TRUE(fs::exists(later));
  auto meta = velto_json::parse_value(intake_.requests("POST").at(0).body);
  EXPECT_EQ(meta->find("kind")->as_string(), "crash");
  EXPECT_EQ(meta->find("crash_kind")->as_string(), "panic");
  EXPECT_TRUE(meta->find("has_minidump")->as_bool());
  auto zip = intake_.requests("PUT").at(0).body;
  write_file(data_ / "got.zip", zip);
  EXPECT_THAT(names_of(read_zip(data_ / "got.zip")),
              ElementsAre("system.json", "crashes/a.dmp", "crashes/crash-1.json"));

  // A second report carries no previous run and deletes nothing.
  auto second = send_crash_report(context(intake_.config()), std::nullopt, false, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(remembered_, 1) << "remember false writes nothing";
  auto meta2 = velto_json::parse_value(intake_.requests("POST").at(1).body);
  EXPECT_EQ(meta2->find("crash_kind")->as_string(), "unclean");
  EXPECT_FALSE(meta2->find("has_minidump")->as_bool());
  EXPECT_TRUE(fs::exists(later));
}

TEST_F(Send, AFailedCrashReportStillEmptiesTheSlotAndKeepsTheFiles) {
  fs::path first = record("crash-1.json", CrashKind::Panic);
  slot_.fill(PreviousRun{{first}, {data_ / "crashes" / "vanished.dmp"}, "0.9", true});
  auto result = send_crash_report(context(intake_.config()), std::nullopt, false, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "No such file or directory");
  EXPECT_FALSE(slot_.take().has_value());
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(intake_.requests().empty());

  // A staging failure is the command's failure too, with the step outermost.
  write_file(data_ / "outbox", "a file");
  auto staged = send_logs(context(intake_.config()), std::nullopt, std::nullopt);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "create outbox entry");
}

TEST_F(Send, ASendUploadsOlderQueuedReportsToo) {
  auto queued = send_logs(context(std::nullopt), std::nullopt, std::nullopt);
  ASSERT_TRUE(queued);
  intake_.on_upload([](const velto_testing::Request&) { return velto_testing::Reply::text(500, ""); });
  auto refused = send_logs(context(intake_.config()), std::nullopt, std::nullopt);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->uploaded);
  intake_.on_upload(nullptr);
  auto sent = send_logs(context(intake_.config()), std::nullopt, std::nullopt);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->uploaded);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(intake_.requests("PUT").size(), 2u + 3u);
}

TEST_F(Send, StartUpDrain) {
  velto_log::testing::Capture logs;
  std::vector<std::function<void()>> spawned;
  auto spawn = [&](std::function<void()> task) { spawned.push_back(std::move(task)); };
  start_outbox_drain(std::nullopt, spawn);
  EXPECT_TRUE(spawned.empty());
  EXPECT_TRUE(
      logs.contains(velto_log::Level::Info,
                    "diagnostics: uploads disabled (no build token compiled in); outbox drain skipped, "
                    "staged reports left in place"));

  ASSERT_TRUE(send_logs(context(std::nullopt), std::nullopt, std::nullopt));
  ASSERT_TRUE(send_logs(context(std::nullopt), std::nullopt, std::nullopt));
  intake_.on_submit([&, n = 0](const velto_testing::Request&, const std::string& id) mutable {
    return ++n == 1 ? velto_testing::Reply::text(401, "") : intake_.accepted(id);
  });
  drain_outbox_at_startup(intake_.config(), intake_.drain_options(data_ / "outbox"));
  EXPECT_TRUE(logs.contains(velto_log::Level::Info, "diagnostics: uploaded 1 queued report(s) at startup"));
  EXPECT_EQ(entries().size(), 1u);
  logs.clear();
  intake_.on_submit([](const velto_testing::Request&, const std::string&) { return velto_testing::Reply::text(401, ""); });
  drain_outbox_at_startup(intake_.config(), intake_.drain_options(data_ / "outbox"));
  EXPECT_TRUE(logs.messages(velto_log::Level::Info, "qz_report::diagnostics").empty());
}
