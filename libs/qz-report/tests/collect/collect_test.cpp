#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "qz_report/collect/collect.hpp"
#include "qz_report/crash/crash.hpp"
#include "support/data_root.hpp"
#include "support/facts.hpp"
#include "support/zip_reader.hpp"
#include "velto_log/log.hpp"

namespace fs = std::filesystem;
using namespace qz_report::collect;
using qz_report::crash::CrashKind;
using qz_report::crash::CrashMeta;
using report_testing::DataRoot;
using report_testing::fixed_facts;
using report_testing::names_of;
using report_testing::read_zip;
using testing::ElementsAre;
using velto_testing::read_file;
using velto_testing::write_file;

namespace {

// Logs with last-write times one minute apart, the first given the newest.
void write_logs(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& newest_first) {
  auto now = fs::file_time_type::clock::now();
  for (std::size_t i = 0; i < newest_first.size(); ++i) {
    write_file(dir / newest_first[i].first, newest_first[i].second);
    fs::last_write_time(dir / newest_first[i].first, now - std::chrono::minutes(i));
  }
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  ::pclose(p);
  return out;
}

class Collect : public testing::Test {
 protected:
  BuildPlaces places() const {
    BuildPlaces p;
    p.staging_dir = data_ / "staging";
    p.logs_dir = data_ / "logs";
    p.system_facts = fixed_facts;
    p.user = qz_report::redact::UserContext{"/home/alice", "alice"};
    return p;
  }

  fs::path crash_record(const std::string& name, std::optional<CrashKind> kind,
                        const std::string& message = "m") {
    fs::path p = data_ / "crashes" / name;
    if (kind) {
      write_file(p, qz_report::crash::to_json(CrashMeta{*kind, "t", "app", "1", message, std::nullopt,
                                                        std::nullopt, std::nullopt}));
    } else {
      write_file(p, "{\"kind\":");
    }
    return p;
  }

  DataRoot data_;
};

}  // namespace

TEST_F(Collect, ManualReportHoldsSystemFactsAndTheNewestLogsRedacted) {
  write_logs(data_ / "logs", {{"velto-app.2025-03-04.log", "opened /home/alice/.local/share/Velto\n"},
                              {"crashes.log", "panic by alice\n"},
                              {"notes.txt", "not a log"},
                              {"upper.LOG", "not a log either"},
                              {"velto-app.2025-03-03.log", "older"}});
  auto staged = build_report(
      ReportRequest{ReportKind::Manual, "a note", std::nullopt, "a@b.c", std::nullopt, true}, places());
  ASSERT_TRUE(staged) << staged.error().chain();
  EXPECT_EQ(staged->zip_path, data_ / "staging" / (staged->report_id + ".zip"));
  auto entries = read_zip(staged->zip_path);
  EXPECT_THAT(names_of(entries), ElementsAre("system.json", "logs/velto-app.2025-03-04.log",
                                             "logs/crashes.log", "logs/velto-app.2025-03-03.log"));
  EXPECT_EQ(entries[0].data, qz_report::sysinfo::to_json(fixed_facts(true)));
  EXPECT_EQ(entries[1].data, "opened /home/<redacted>/.local/share/Velto\n");
  EXPECT_EQ(entries[2].data, "panic by <redacted>\n");
  for (const auto& e : entries)
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;

  const ReportMeta& m = staged->meta;
  EXPECT_EQ(m.kind, "manual");
  EXPECT_EQ(m.crash_kind, std::nullopt);
  EXPECT_FALSE(m.has_minidump);
  EXPECT_EQ(m.size_bytes, fs::file_size(staged->zip_path));
  EXPECT_EQ(to_json(m), R"({"install_id":")" + m.install_id + R"(","kind":"manual","crash_kind":null,)" +
                            R"("has_minidump":false,"app_version":")" + m.app_version +
                            R"(","tester_name":null,"tester_email":"a@b.c","note":"a note","size_bytes":)" +
                            std::to_string(m.size_bytes) +
                            R"x(,"system":{"gpu_primary":"Test GPU","os_build":"Test OS (Linux 6.1)",)x" +
                            R"("recording_active":true}})");
}

// A log written before frames lost their names still holds them; the report's copy does not.
TEST_F(Collect, NamesAndAddressesInTheLogsStayOutOfTheReport) {
  const std::string frame =
      R"(a[{"i":2,"s":200,"d":{"users":[{"id":5,"name":"Jane Doe","email":"jane.doe@example.com"}],)"
      R"("accounts":[{"id":11,"name":"Jane Futures","userId":5}]}}])";
  velto_log::Event rx{velto_log::Level::Debug,           "tradovate_frames", 62, "rx", {{"frame", frame}},
                      velto_time::Instant{1773562150, 0}};
  velto_log::Event bridge{velto_log::Level::Error,
                          "app_lib",
                          183,
                          "tradovate: bridge rejected the claim",
                          {{"status", "403"}, {"body", "no link for jane.doe@example.com"}},
                          velto_time::Instant{1773562151, 0}};
  write_logs(data_ / "logs", {{"velto-app.2026-03-15.log", velto_log::format_line(rx, false, true) +
                                                               velto_log::format_line(bridge, false, true)}});
  auto staged = build_report(
      ReportRequest{ReportKind::Manual, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
      places());
  ASSERT_TRUE(staged) << staged.error().chain();
  auto entries = read_zip(staged->zip_path);
  ASSERT_THAT(names_of(entries), ElementsAre("system.json", "logs/velto-app.2026-03-15.log"));
  const std::string& log = entries[1].data;
  for (std::string_view who : {"Jane", "Futures", "jane.doe", "example.com"})
    EXPECT_EQ(log.find(who), std::string::npos) << who << " in " << log;
  EXPECT_NE(log.find(R"("users":[{"id":5,"name":"<redacted>","email":"<redacted>"}])"), std::string::npos)
      << log;
  EXPECT_NE(log.find("body=no link for <redacted>\n"), std::string::npos) << log;
}

TEST_F(Collect, EveryEntryIsDeflatedDated1980AndCarriesNoPermissions) {
  write_logs(data_ / "logs", {{"a.log", std::string(5000, 'x')}});
  auto staged = build_report(ReportRequest{}, places());
  ASSERT_TRUE(staged);
  const std::string info = run("zipinfo -v '" + staged->zip_path.string() + "'");
  ASSERT_THAT(info, testing::HasSubstr("system.json"));
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = info.find(needle); at != std::string::npos; at = info.find(needle, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("compression method:                             deflated"), 2u) << info;
  EXPECT_EQ(count("file last modified on (DOS date/time):          1980 Jan 1 00:00:00"), 2u) << info;
  EXPECT_EQ(count("file system or operating system of origin:      MS-DOS"), 2u) << info;
  EXPECT_EQ(count("Unix file attributes"), 0u) << info;
  EXPECT_EQ(count("Zip64"), 0u) << info;
  EXPECT_EQ(count("length of extra field:                          0 bytes"), 2u) << info;
  EXPECT_EQ(count("non-MSDOS external file attributes:             000000 hex"), 2u) << info;
}

TEST_F(Collect, CrashReportPutsDumpsBeforeRecordsAndNamesTheFirstReadableKind) {
  write_file(data_ / "crashes" / "a.dmp", std::string("MDMP\0\1\2users/alice", 19));
  write_file(data_ / "crashes" / "b.dmp", "MDMP2");
  fs::path broken = crash_record("crash-1.json", std::nullopt);
  fs::path webview = crash_record("crash-2.json", CrashKind::Webview, R"(at C:\Users\alice\app.js)");
  fs::path panic = crash_record("crash-3.json", CrashKind::Panic);
  write_logs(data_ / "logs", {{"x.log", "log"}});
  PreviousRun prev{
      {broken, webview, panic}, {data_ / "crashes" / "a.dmp", data_ / "crashes" / "b.dmp"}, "1", true};
  auto staged = build_report(
      ReportRequest{ReportKind::Crash, std::nullopt, std::nullopt, std::nullopt, prev, false}, places());
  ASSERT_TRUE(staged) << staged.error().chain();
  auto entries = read_zip(staged->zip_path);
  EXPECT_THAT(names_of(entries),
              ElementsAre("system.json", "crashes/a.dmp", "crashes/b.dmp", "crashes/crash-1.json",
                          "crashes/crash-2.json", "crashes/crash-3.json", "logs/x.log"));
  EXPECT_EQ(entries[1].data, std::string("MDMP\0\1\2users/alice", 19)) << "minidumps go in unchanged";
  EXPECT_EQ(entries[3].data, "{\"kind\":");
  EXPECT_THAT(entries[4].data, testing::HasSubstr(R"(at C:\\Users\\<redacted>\\app.js)"));
  EXPECT_EQ(staged->meta.kind, "crash");
  EXPECT_EQ(staged->meta.crash_kind, "webview");
  EXPECT_TRUE(staged->meta.has_minidump);
  EXPECT_TRUE(fs::exists(webview)) << "deleting the crash files is the sender's";
}

TEST_F(Collect, CrashReportWithoutAReadableRecordIsUnclean) {
  fs::path broken = crash_record("a.json", std::nullopt);
  PreviousRun unreadable{{broken, data_ / "crashes" / "gone.json"}, {}, "1", true};
  struct Case {
    const char* name;
    std::optional<PreviousRun> prev;
    std::size_t entries;
  } cases[] = {{"records unreadable", unreadable, 3}, {"no previous run", std::nullopt, 1}};
  for (const auto& c : cases) {
    auto staged = build_report(
        ReportRequest{ReportKind::Crash, std::nullopt, std::nullopt, std::nullopt, c.prev, false}, places());
    ASSERT_TRUE(staged) << c.name;
    EXPECT_EQ(staged->meta.crash_kind, "unclean") << c.name;
    EXPECT_FALSE(staged->meta.has_minidump) << c.name;
    EXPECT_EQ(read_zip(staged->zip_path).size(), c.entries) << c.name;
  }
}

TEST_F(Collect, AVanishedMinidumpFailsTheBuild) {
  PreviousRun prev{{}, {data_ / "crashes" / "gone.dmp"}, "1", true};
  auto staged = build_report(
      ReportRequest{ReportKind::Crash, std::nullopt, std::nullopt, std::nullopt, prev, false}, places());
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().chain(), "No such file or directory");
  EXPECT_EQ(std::distance(fs::directory_iterator(data_ / "staging"), fs::directory_iterator()), 1)
      << "the partial zip stays";
}

TEST_F(Collect, TheCapStopsTheLogsAtTheFirstThatDoesNotFit) {
  const std::uint64_t system_json = qz_report::sysinfo::to_json(fixed_facts(false)).size();
  struct Case {
    const char* name;
    std::uint64_t dump_size;
    std::vector<std::pair<std::string, std::string>> logs;
    std::vector<std::string> expected;
    std::string dropped;
  } cases[] = {
      {"crash files over the cap",
       kReportSizeCap + 1024,
       {{"empty.log", ""}, {"one.log", "1"}, {"older-empty.log", ""}},
       {"system.json", "crashes/big.dmp", "logs/empty.log"},
       "one.log"},
      {"a log of exactly the budget",
       kReportSizeCap - system_json - 100,
       {{"exact.log", std::string(100, 'x')}, {"next.log", "1"}},
       {"system.json", "crashes/big.dmp", "logs/exact.log"},
       "next.log"},
  };
  for (const auto& c : cases) {
    DataRoot data;
    fs::create_directories(data / "crashes");
    { std::ofstream(data / "crashes" / "big.dmp"); }
    fs::resize_file(data / "crashes" / "big.dmp", c.dump_size);
    write_logs(data / "logs", c.logs);
    BuildPlaces p = places();
    p.staging_dir = data / "staging";
    p.logs_dir = data / "logs";
    velto_log::testing::Capture logs;
    PreviousRun prev{{}, {data / "crashes" / "big.dmp"}, "1", true};
    auto staged = build_report(
        ReportRequest{ReportKind::Crash, std::nullopt, std::nullopt, std::nullopt, prev, false}, p);
    ASSERT_TRUE(staged) << c.name;
    EXPECT_THAT(names_of(read_zip(staged->zip_path)), testing::ElementsAreArray(c.expected)) << c.name;
    EXPECT_THAT(logs.messages(velto_log::Level::Warn, "qz_report::collect"),
                ElementsAre("report size cap reached: dropping " + (data / "logs" / c.dropped).string() +
                            " and all older logs"))
        << c.name;
  }
}

TEST_F(Collect, AnUnreadableLogBecomesAnEmptyEntry) {
  write_logs(data_ / "logs", {{"bad.log", "\xFF\xFE not text"}, {"good.log", "ok"}});
  velto_log::testing::Capture logs;
  auto staged = build_report(ReportRequest{}, places());
  ASSERT_TRUE(staged);
  auto entries = read_zip(staged->zip_path);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].name, "logs/bad.log");
  EXPECT_EQ(entries[1].data, "");
  EXPECT_EQ(entries[2].data, "ok");
  EXPECT_THAT(logs.messages(velto_log::Level::Warn, "qz_report::collect"),
              ElementsAre("report: could not read log " + (data_ / "logs" / "bad.log").string() +
                          " (stream did not contain valid UTF-8); adding empty entry"));
}

TEST_F(Collect, ListingKeepsTheFolderOrderForEqualTimes) {
  auto t = fs::file_time_type::clock::now();
  for (const char* name : {"c.log", "a.log", "b.log", "d.log"}) {
    write_file(data_ / "logs" / name, "x");
    fs::last_write_time(data_ / "logs" / name, t);
  }
  fs::last_write_time(data_ / "logs" / "d.log", t + std::chrono::seconds(1));
  std::vector<fs::path> listing;
  for (const auto& e : fs::directory_iterator(data_ / "logs"))
    if (e.path().filename() != "d.log") listing.push_back(e.path());
  std::vector<fs::path> expected{data_ / "logs" / "d.log"};
  expected.insert(expected.end(), listing.begin(), listing.end());
  EXPECT_EQ(list_logs_in(data_ / "logs"), expected);
  EXPECT_TRUE(list_logs_in(data_ / "missing").empty());
}

TEST_F(Collect, StagingFolderThatCannotBeMade) {
  write_file(data_ / "staging", "a file");
  auto staged = build_report(ReportRequest{}, places());
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "create staging dir");
}
