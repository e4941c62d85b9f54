#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <regex>

#include "qz_report/crash/crash.hpp"
#include "support/data_root.hpp"
#include "velto_base/thread.hpp"
#include "velto_time/time.hpp"

namespace fs = std::filesystem;
using namespace qz_report::crash;
using report_testing::DataRoot;
using velto_testing::read_file;
using velto_testing::write_file;

namespace {

CrashMeta sample() {
  return CrashMeta{
      CrashKind::Panic, "2025-03-04T05:06:07.123+00:00", "app", "0.0.61", "boom", "main", "src\\lib.rs:42",
      "0: f\n1: g"};
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(CrashMeta, TimestampsAndFileNames) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    const char* ts;
    const char* file;
  } cases[] = {
      {1735787045, 0, "2025-01-02T03:04:05+00:00", "crash-2025-01-02T03-04-05+00-00.json"},
      {1735787045, 120'000'000, "2025-01-02T03:04:05.120+00:00", "crash-2025-01-02T03-04-05-120+00-00.json"},
      {1735787045, 123'456'000, "2025-01-02T03:04:05.123456+00:00",
       "crash-2025-01-02T03-04-05-123456+00-00.json"},
      {1735787045, 123'456'700, "2025-01-02T03:04:05.123456700+00:00",
       "crash-2025-01-02T03-04-05-123456700+00-00.json"},
  };
  for (const auto& c : cases) {
    std::string ts = velto_time::to_rfc3339({c.secs, c.nanos});
    EXPECT_EQ(ts, c.ts);
    EXPECT_EQ(file_name_for(ts), c.file);
  }
  EXPECT_THAT(now_ts(), testing::EndsWith("+00:00"));
}

TEST(CrashMeta, PrettyTextHasEveryKeyInOrderAndNoLineEnd) {
  EXPECT_EQ(to_json(sample()),
            "{\n"
            "  \"kind\": \"panic\",\n"
            "  \"ts\": \"2025-03-04T05:06:07.123+00:00\",\n"
            "  \"component\": \"app\",\n"
            "  \"version\": \"0.0.61\",\n"
            "  \"message\": \"boom\",\n"
            "  \"thread\": \"main\",\n"
            "  \"location\": \"src\\\\lib.rs:42\",\n"
            "  \"backtrace\": \"0: f\\n1: g\"\n"
            "}");
  CrashMeta webview{CrashKind::Webview, "t",          "webview",   "unknown", "",
                    std::nullopt,       std::nullopt, std::nullopt};
  EXPECT_EQ(
      to_json(webview),
      "{\n  \"kind\": \"webview\",\n  \"ts\": \"t\",\n  \"component\": \"webview\",\n  \"version\": "
      "\"unknown\",\n  \"message\": \"\",\n  \"thread\": null,\n  \"location\": null,\n  \"backtrace\": "
      "null\n}");
  auto back = crash_meta_from_json(to_json(sample()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample());
}

TEST(CrashMeta, ReadingRules) {
  const std::string base = R"("ts":"t","component":"app","version":"1","message":"m")";
  struct Case {
    std::string text;
    bool reads;
    std::string error_part;
  } cases[] = {
      {"{\"kind\":\"native\"," + base + "}", true, ""},
      {"{\"kind\":\"panic\"," + base + ",\"thread\":null,\"location\":null,\"backtrace\":null}", true, ""},
      {"{\"kind\":\"webview\"," + base + ",\"extra\":[1,{\"x\":2}]}", true, ""},
      {"{\"kind\":\"unclean\"," + base + "}  \n", true, ""},
      {R"({"kind":"panic","ts":"t","component":"app","version":"1"})", false, "missing field `message`"},
      {"{\"kind\":\"panic\"," + base + ",\"ts\":\"u\"}", false, "duplicate field `ts`"},
      {"{\"kind\":\"boom\"," + base + "}", false, "unknown variant `boom`"},
      {"{\"kind\":\"panic\"," + base + ",\"thread\":5}", false, "invalid type: integer `5`"},
      {R"(["panic","t","app","1","m"])", false, "invalid type: sequence"},
      {"{\"kind\":\"panic\"," + base + "} x", false, "trailing characters"},
      {"", false, "EOF while parsing"},
  };
  for (const auto& c : cases) {
    auto r = crash_meta_from_json(c.text);
    EXPECT_EQ(r.has_value(), c.reads) << c.text;
    if (!r && !c.reads) {
      EXPECT_THAT(r.error().message(), testing::HasSubstr(c.error_part)) << c.text;
    }
  }
  auto minimal = crash_meta_from_json("{\"kind\":\"native\"," + base + "}");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->thread, std::nullopt);
  EXPECT_EQ(minimal->location, std::nullopt);
  EXPECT_EQ(minimal->backtrace, std::nullopt);
}

TEST(CrashMeta, WriterMakesTheFolderAndNeverReplacesARecord) {
  DataRoot data;
  CrashMeta m = sample();
  auto first = write_crash_meta(m);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, data / "crashes" / "crash-2025-03-04T05-06-07-123+00-00.json");
  m.message = "second";
  auto second = write_crash_meta(m);
  m.message = "third";
  auto third = write_crash_meta(m);
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->filename(), "crash-2025-03-04T05-06-07-123+00-00-1.json");
  EXPECT_EQ(third->filename(), "crash-2025-03-04T05-06-07-123+00-00-2.json");
  EXPECT_EQ(read_file(*first), to_json(sample()));
  EXPECT_EQ(crash_meta_from_json(read_file(*third))->message, "third");
}

TEST(CrashMeta, WriterFailsWithTheFileSystemText) {
  DataRoot data;
  write_file(data / "crashes", "a file where the folder belongs");
  auto r = write_crash_meta(sample());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not a directory");
}

TEST(CrashVersion, FirstValueStaysAndUnknownBefore) {
  CrashVersionCell cell;
  EXPECT_EQ(cell.get(), "unknown");
  cell.set("1.2.3");
  cell.set("9.9.9");
  EXPECT_EQ(cell.get(), "1.2.3");
}

TEST(PanicHook, OwnFailureIsDroppedAndThePreviousHookStillRuns) {
  DataRoot data;
  write_file(data / "crashes", "blocks the folder");
  std::atomic<int> previous_calls{0};
  velto_base::PanicHook before = velto_base::take_panic_hook();
  velto_base::set_panic_hook([&](const velto_base::PanicInfo&) { ++previous_calls; });
  install_panic_hook("app");
  {
    auto t = velto_base::spawn_thread({.name = "worker"}, [] { velto_base::panic("lost record"); });
    ASSERT_TRUE(t);
  }
  velto_base::set_panic_hook(std::move(before));
  EXPECT_EQ(previous_calls.load(), 1);
  EXPECT_TRUE(fs::is_regular_file(data / "crashes"));
}

TEST(PanicHook, RecordOfAPanic) {
  velto_base::PanicInfo info{std::nullopt, {"/src/x.cpp", 17, 5}, std::nullopt};
  CrashMeta m = panic_record("app", info, "bt");
  EXPECT_EQ(m.kind, CrashKind::Panic);
  EXPECT_EQ(m.message, "panic with non-string payload");
  EXPECT_EQ(m.thread, std::nullopt);
  EXPECT_EQ(m.location, "/src/x.cpp:17");
  EXPECT_EQ(m.component, "app");
  EXPECT_EQ(m.backtrace, "bt");
}

TEST(NativeRecord, WhatTheMonitorWritesBesideAMinidump) {
  CrashMeta m = native_record();
  EXPECT_EQ(m.kind, CrashKind::Native);
  EXPECT_EQ(m.component, "app");
  EXPECT_EQ(m.message, "native fault (minidump captured)");
  EXPECT_EQ(m.version, crash_version());
  EXPECT_EQ(m.thread, std::nullopt);
  EXPECT_EQ(m.location, std::nullopt);
  EXPECT_EQ(m.backtrace, std::nullopt);
  EXPECT_THAT(m.ts, testing::EndsWith("+00:00"));
  EXPECT_THAT(to_json(m), testing::HasSubstr("\"kind\": \"native\""));
}

// The probe panics with the application's hooks installed; each run leaves exactly one record.
class PanicProbe : public testing::Test {
 protected:
  struct Outcome {
    int exit_code = -1;
    int line = 0;  // where the probe says it panicked
    std::string record;
    CrashMeta meta;
    std::string crashes_log;
  };

  Outcome run(const std::string& mode) {
    Outcome out;
    std::string command = std::string("LOCALAPPDATA='") + data_.base().string() + "' " +
                          QZ_REPORT_PANIC_PROBE + " " + mode + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char line[64] = {};
    if (std::fgets(line, sizeof line, pipe) != nullptr) out.line = std::atoi(line);
    int status = ::pclose(pipe);
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto records = files_in(data_ / "crashes");
    EXPECT_EQ(records.size(), 1u) << mode;
    if (records.size() != 1) return out;
    out.record = read_file(records.front());
    auto meta = crash_meta_from_json(out.record);
    EXPECT_TRUE(meta) << out.record;
    if (meta) out.meta = *meta;
    std::error_code ec;
    if (fs::exists(data_ / "logs" / "crashes.log", ec))
      out.crashes_log = read_file(data_ / "logs" / "crashes.log");
    return out;
  }

  DataRoot data_;
};

TEST_F(PanicProbe, FormattedMessageOnANamedThread) {
  Outcome o = run("worker");
  EXPECT_EQ(o.exit_code, 0);
  const std::string location = "panic_probe.cpp:" + std::to_string(o.line);
  EXPECT_THAT(o.record, testing::MatchesRegex("\\{\n  \"kind\": \"panic\",\n  \"ts\": \"[^\"]+\\+00:00\",\n"
                                              "  \"component\": \"app\",\n  \"version\": \"1\\.2\\.3\",\n"
                                              "  \"message\": \"bad value 7 in probe\",\n"
                                              "  \"thread\": \"worker\",\n  \"location\": \"[^\"]*" +
                                              location + "\",\n  \"backtrace\": \"[^\"]+\"\n\\}"));
  EXPECT_THAT(*o.meta.backtrace, testing::HasSubstr("raise_formatted_panic"));
  EXPECT_THAT(o.crashes_log, testing::HasSubstr("bad value 7 in probe"));
}

TEST_F(PanicProbe, NonTextPayloadOnAnUnnamedThread) {
  Outcome o = run("non-string");
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.meta.message, "panic with non-string payload");
  EXPECT_EQ(o.meta.thread, std::nullopt);
  EXPECT_THAT(o.record, testing::HasSubstr("  \"thread\": null,\n"));
  EXPECT_THAT(*o.meta.location, testing::EndsWith("panic_probe.cpp:" + std::to_string(o.line)));
  EXPECT_THAT(*o.meta.backtrace, testing::HasSubstr("raise_non_string_panic"));
  EXPECT_THAT(o.crashes_log, testing::HasSubstr("<non-string panic payload>"));
}

TEST_F(PanicProbe, PanicInAnAsyncTask) {
  Outcome o = run("task");
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.meta.message, "bad value 8 in probe");
  EXPECT_EQ(o.meta.thread, "async-worker");
  EXPECT_THAT(*o.meta.backtrace, testing::HasSubstr("raise_formatted_panic"));
  EXPECT_THAT(o.crashes_log, testing::HasSubstr("bad value 8 in probe"));
}

TEST_F(PanicProbe, MainThreadExitsWith101) {
  Outcome o = run("main");
  EXPECT_EQ(o.exit_code, 101);
  EXPECT_EQ(o.meta.thread, "main");
  EXPECT_EQ(o.meta.message, "bad value 9 in probe");
}

TEST_F(PanicProbe, BeforeTheVersionIsSetRecordsSayUnknown) {
  Outcome o = run("unversioned");
  EXPECT_EQ(o.exit_code, 101);
  EXPECT_EQ(o.meta.version, "unknown");
}
