#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "qz_report/outbox/outbox.hpp"
#include "support/data_root.hpp"
#include "support/intake.hpp"
#include "support/zip_reader.hpp"
#include "velto_json/value.hpp"
#include "velto_log/log.hpp"

namespace fs = std::filesystem;
using namespace qz_report::outbox;
using qz_report::collect::ReportMeta;
using qz_report::collect::StagedReport;
using report_testing::DataRoot;
using report_testing::FakeIntake;
using testing::HasSubstr;
using testing::StartsWith;
using velto_testing::read_file;
using velto_testing::write_file;

namespace {

ReportMeta sample_meta() {
  ReportMeta m;
  m.install_id = "8f14e45f-ceea-467f-a0e6-1c1e1f0c2b7e";
  m.kind = "crash";
  m.crash_kind = "panic";
  m.app_version = "0.0.61";
  m.tester_email = "a@b.c";
  m.note = "";
  m.size_bytes = 12;
  m.system = {std::nullopt, "Debian, Linux 6.1", false};
  return m;
}

StagedReport staged_in(const fs::path& staging, const std::string& id,
                       const std::string& zip_bytes = "PK zip bytes") {
  write_file(staging / (id + ".zip"), zip_bytes);
  return StagedReport{staging / (id + ".zip"), sample_meta(), id};
}

std::vector<std::string> warnings(const velto_log::testing::Capture& logs) {
  return logs.messages(velto_log::Level::Warn, "qz_report::outbox");
}

class Outbox : public testing::Test {
 protected:
  fs::path outbox() const { return data_ / "outbox"; }
  // An entry staged the ordinary way.
  std::string entry(const std::string& id, const std::string& zip_bytes = "PK zip bytes") {
    auto staged = stage(staged_in(data_ / "staging", id, zip_bytes), StageOptions{outbox(), {}});
    EXPECT_TRUE(staged);
    return id;
  }
  DataRoot data_;
  FakeIntake intake_;
};

}  // namespace

TEST_F(Outbox, StagingMovesTheZipAndWritesTheMetadata) {
  const std::string id = "0b2f5e7c-6a9d-4c1e-9f3a-2d8b7c6e5f40";
  StagedReport report = staged_in(data_ / "staging", id);
  auto staged = stage(report);
  ASSERT_TRUE(staged) << staged.error().chain();
  EXPECT_EQ(*staged, id);
  EXPECT_EQ(read_file(data_ / "outbox" / id / "report.zip"), "PK zip bytes");
  EXPECT_FALSE(fs::exists(report.zip_path));
  EXPECT_EQ(
      read_file(data_ / "outbox" / id / "meta.json"),
      R"({"install_id":"8f14e45f-ceea-467f-a0e6-1c1e1f0c2b7e","kind":"crash","crash_kind":"panic",)"
      R"("has_minidump":false,"app_version":"0.0.61","tester_name":null,"tester_email":"a@b.c","note":"",)"
      R"("size_bytes":12,"system":{"gpu_primary":null,"os_build":"Debian, Linux 6.1","recording_active":false}})");
  EXPECT_TRUE(entry_exists(id));
  EXPECT_FALSE(entry_exists("other"));
}

TEST_F(Outbox, StagingCopiesWhenTheRenameIsRefused) {
  StagedReport report = staged_in(data_ / "staging", "a");
  StageOptions refuse{outbox(), [](const fs::path&, const fs::path&, std::error_code& ec) {
                        ec = std::make_error_code(std::errc::cross_device_link);
                      }};
  ASSERT_TRUE(stage(report, refuse));
  EXPECT_EQ(read_file(outbox() / "a" / "report.zip"), "PK zip bytes");
  EXPECT_TRUE(fs::exists(outbox() / "a" / "meta.json"));
  EXPECT_FALSE(fs::exists(report.zip_path));
}

TEST_F(Outbox, StagingFailures) {
  {
    StagedReport gone{data_ / "staging" / "gone.zip", sample_meta(), "gone"};
    auto r = stage(gone, StageOptions{outbox(), {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "move zip into outbox");
  }
  {
    fs::create_directories(outbox() / "b" / "meta.json");  // meta.json cannot be written
    auto r = stage(staged_in(data_ / "staging", "b"), StageOptions{outbox(), {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "Is a directory");
    EXPECT_TRUE(fs::exists(outbox() / "b" / "report.zip"));
  }
  {
    write_file(data_ / "blocked", "a file");
    auto r = stage(staged_in(data_ / "staging", "c"), StageOptions{data_ / "blocked", {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "create outbox entry");
  }
}

TEST_F(Outbox, DrainSubmitsSortedMetadataThenPutsTheZipBytes) {
  std::string zip(300'000, '\0');
  for (std::size_t i = 0; i < zip.size(); ++i)
    zip[i] = static_cast<char>(i * 31 % 251);
  entry("e1", zip);
  velto_log::testing::Capture logs;
  EXPECT_EQ(drain(intake_.config(), intake_.drain_options(outbox())), 1u);
  auto submits = intake_.requests("POST");
  auto puts = intake_.requests("PUT");
  ASSERT_EQ(submits.size(), 1u);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(submits[0].header("x-build-token"), FakeIntake::token());
  EXPECT_THAT(*submits[0].header("content-type"), StartsWith("application/json"));
  EXPECT_EQ(submits[0].body,
            R"({"app_version":"0.0.61","crash_kind":"panic","has_minidump":false,)"
            R"("install_id":"8f14e45f-ceea-467f-a0e6-1c1e1f0c2b7e","kind":"crash","note":"","size_bytes":12,)"
            R"("system":{"gpu_primary":null,"os_build":"Debian, Linux 6.1","recording_active":false},)"
            R"("tester_email":"a@b.c","tester_name":null})");
  EXPECT_EQ(puts[0].target, "/upload/intake-1");
  EXPECT_EQ(puts[0].header("content-type"), "application/zip");
  EXPECT_EQ(puts[0].header("x-build-token"), std::nullopt);
  EXPECT_EQ(puts[0].body, zip);
  EXPECT_FALSE(fs::exists(outbox() / "e1"));
  bool logged = false;
  for (const auto& e : logs.events())
    if (e.message == "diagnostics report uploaded") {
      logged = true;
      ASSERT_EQ(e.fields.size(), 1u);
      EXPECT_EQ(e.fields[0].name, "report_id");
      EXPECT_EQ(e.fields[0].value, "intake-1");
    }
  EXPECT_TRUE(logged);
}

TEST_F(Outbox, RefusedEntriesStayAndAreOfferedAgain) {
  struct Case {
    const char* name;
    std::function<velto_testing::Reply(const velto_testing::Request&, const std::string&)> submit;
    std::function<velto_testing::Reply(const velto_testing::Request&)> upload;
    std::size_t puts;
    std::string reason;
  } cases[] = {
      {"submit refused", [](auto&, auto&) { return velto_testing::Reply::text(401, "no"); }, nullptr, 0,
       "submit report: HTTP status client error (401 Unauthorized) for url ({base}/submit-report)"},
      {"answer without upload_url",
       [](auto&, auto&) { return velto_testing::Reply::json(200, R"({"report_id":"x"})"); }, nullptr, 0,
       "submit report: error decoding response body: missing field `upload_url`"},
      {"answer not JSON", [](auto&, auto&) { return velto_testing::Reply::text(200, "<html>"); }, nullptr, 0,
       "submit report: error decoding response body: expected value"},
      {"repeated member",
       [](auto&, auto&) {
         return velto_testing::Reply::json(200,
                                           R"({"report_id":"x","report_id":"y","upload_url":"https://a"})");
       },
       nullptr, 0, "submit report: error decoding response body: duplicate field `report_id`"},
      {"plain http upload address",
       [](auto&, auto&) {
         return velto_testing::Reply::json(200, R"({"report_id":"x","upload_url":"http://127.0.0.1:9/u"})");
       },
       nullptr, 0, "upload_url must use https"},
      {"upload refused", nullptr, [](auto&) { return velto_testing::Reply::text(403, "no"); }, 1,
       "upload report: HTTP status client error (403 Forbidden) for url ({base}/upload/intake-1)"},
      {"redirect not followed",
       [this](auto&, auto&) {
         return velto_testing::Reply{302, {{"Location", intake_.base_url() + "/submit-report"}}, ""};
       },
       nullptr, 0, "submit report: error decoding response body: EOF while parsing a value"},
      {"signed upload address kept out of the log",
       [](const velto_testing::Request& r, auto&) {
         return velto_testing::Reply::json(200, R"({"report_id":"x","upload_url":"https://)" +
                                                    *r.header("host") +
                                                    R"(/upload/x?X-Signature=s3cr3t&exp=1"})");
       },
       [](auto&) { return velto_testing::Reply::text(403, "no"); }, 1,
       "upload report: HTTP status client error (403 Forbidden) for url ({base}/upload/x?…)"},
      {"signed address of a storage that cannot be reached",
       [](auto&, auto&) {
         return velto_testing::Reply::json(
             200, R"({"report_id":"x","upload_url":"https://127.0.0.1:9/u?X-Signature=s3cr3t"})");
       },
       nullptr, 0, "upload report: error sending request for url (https://127.0.0.1:9/u?…): "},
      {"server error", [](auto&, auto&) { return velto_testing::Reply::text(503, ""); }, nullptr, 0,
       "submit report: HTTP status server error (503 Service Unavailable)"},
  };
  for (const auto& c : cases) {
    DataRoot data;
    FakeIntake intake;
    intake.on_submit(c.submit);
    intake.on_upload(c.upload);
    auto staged = stage(staged_in(data / "staging", "e"), StageOptions{data / "outbox", {}});
    ASSERT_TRUE(staged);
    std::string reason = c.reason;
    if (auto at = reason.find("{base}"); at != std::string::npos) reason.replace(at, 6, intake.base_url());
    velto_log::testing::Capture logs;
    EXPECT_EQ(drain(intake.config(), intake.drain_options(data / "outbox")), 0u) << c.name;
    EXPECT_EQ(intake.requests("PUT").size(), c.puts) << c.name;
    ASSERT_EQ(warnings(logs).size(), 1u) << c.name;
    EXPECT_THAT(warnings(logs)[0],
                StartsWith("outbox: entry " + (data / "outbox" / "e").string() + " deferred: " + reason))
        << c.name;
    EXPECT_TRUE(fs::exists(data / "outbox" / "e" / "report.zip")) << c.name;
    // The next drain starts again with the submit.
    intake.on_submit(nullptr);
    intake.on_upload(nullptr);
    EXPECT_EQ(drain(intake.config(), intake.drain_options(data / "outbox")), 1u) << c.name;
    EXPECT_EQ(intake.requests("POST").size(), 2u) << c.name;
    EXPECT_FALSE(fs::exists(data / "outbox" / "e")) << c.name;
  }
}

TEST_F(Outbox, IncompleteEntriesAndPlainFiles) {
  fs::create_directories(outbox() / "no-meta");
  write_file(outbox() / "no-meta" / "report.zip", "PK");
  fs::create_directories(outbox() / "bad-meta");
  write_file(outbox() / "bad-meta" / "meta.json", "{not json");
  write_file(outbox() / "bad-meta" / "report.zip", "PK");
  fs::create_directories(outbox() / "no-zip");
  write_file(outbox() / "no-zip" / "meta.json", "{}");
  write_file(outbox() / "stray.txt", "a plain file");
  entry("good");
  velto_log::testing::Capture logs;
  EXPECT_EQ(drain(intake_.config(), intake_.drain_options(outbox())), 1u);
  EXPECT_EQ(intake_.requests("POST").size(), 1u);
  auto w = warnings(logs);
  ASSERT_EQ(w.size(), 3u);
  std::sort(w.begin(), w.end());
  EXPECT_THAT(w[0], HasSubstr("bad-meta deferred: key must be a string at line 1 column 2"));
  EXPECT_THAT(w[1], HasSubstr("no-meta deferred: read meta.json: No such file or directory"));
  EXPECT_THAT(w[2], HasSubstr("no-zip deferred: read report.zip: No such file or directory"));
  EXPECT_TRUE(fs::exists(outbox() / "stray.txt"));
  EXPECT_FALSE(fs::exists(outbox() / "good"));
}

// The build token never travels in the clear: a base that is not https sends nothing at all.
TEST_F(Outbox, ABaseThatIsNotHttpsIsRefusedAndTheEntriesStay) {
  entry("kept");
  velto_testing::HttpServer plain;
  plain.answer_all(velto_testing::Reply::json(200, R"({"report_id":"x","upload_url":"https://a"})"));
  for (std::string base :
       {plain.base_url(), std::string(""), "ftp://127.0.0.1:" + std::to_string(plain.port())}) {
    SCOPED_TRACE(base);
    velto_log::testing::Capture logs;
    EXPECT_EQ(drain({base, FakeIntake::token()}, intake_.drain_options(outbox())), 0u);
    EXPECT_EQ(warnings(logs),
              std::vector<std::string>{"outbox: intake base URL must use https; drain deferred"});
  }
  EXPECT_EQ(plain.count(), 0u);
  EXPECT_TRUE(entry_exists_in(outbox(), "kept"));
}

TEST_F(Outbox, NoOutboxFolderMeansNothingToDo) {
  velto_log::testing::Capture logs;
  EXPECT_EQ(drain(intake_.config(), intake_.drain_options(outbox())), 0u);
  EXPECT_TRUE(intake_.requests().empty());
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(Outbox, DrainsAtOnceSubmitEachEntryOnce) {
  for (int i = 0; i < 4; ++i)
    entry("e" + std::to_string(i));
  std::atomic<std::uint64_t> uploaded{0};
  {
    std::vector<std::jthread> drains;
    for (int i = 0; i < 3; ++i)
      drains.emplace_back([&] { uploaded += drain(intake_.config(), intake_.drain_options(outbox())); });
  }
  EXPECT_EQ(uploaded.load(), 4u);
  EXPECT_EQ(intake_.requests("POST").size(), 4u);
  EXPECT_EQ(intake_.requests("PUT").size(), 4u);
}
