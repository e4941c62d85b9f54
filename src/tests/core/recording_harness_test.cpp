// Recording driven from outside: the test-only command harness over a private X server with two
// monitors and the run's PulseAudio server.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "qz_core/footage/index.hpp"
#include "recording_harness_driver.hpp"
#include "velto_json/value.hpp"
#include "velto_json/writer.hpp"
#include "velto_testing/child_process.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/x_display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_test::answered_ids;
using app_test::Harness;
using app_test::ids;
using velto_json::Value;

bool services_promised() {
  const char* v = std::getenv("VELTO_TEST_SERVICES");
  return v && std::string(v) == "1";
}

// The sound tests of a run change the default sink only under the exclusive side of this lock; a
// desktop capture resolves the default under the shared side.
class SharedSinkLock {
 public:
  SharedSinkLock() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const fs::path dir = runtime && *runtime ? fs::path(runtime) : fs::temp_directory_path();
    fd_ = ::open((dir / "velto-test-default-sink.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
      }
    }
  }
  ~SharedSinkLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Fixture {
  velto_testing::TempDir data;
  velto_testing::PrivateXServer server{"3840x1080x24"};
  bool split = server.split_into_two_monitors("MON-A", "MON-B");
};

#define REQUIRE_SERVICES()                                                                           \
  do {                                                                                               \
    if (!services_promised()) GTEST_SKIP() << "needs scripts/with-test-services (X and PulseAudio)"; \
  } while (0)

TEST(RecordingHarness, OneStartRecordsAMonitorAndDesktopSoundIntoOneSession) {
  REQUIRE_SERVICES();
  Fixture f;
  ASSERT_TRUE(f.split);
  SharedSinkLock sink;
  Harness h(f.data.path());
  ASSERT_EQ(h.error_of(h.command("settings", Value::object({{"record_desktop_audio", true}}))), "");

  const auto started = h.command("start", ids({"monitor-1", "audio-mic"}));
  ASSERT_EQ(answered_ids(started), (std::vector<std::string>{"monitor-1", "audio-desktop"}))
      << velto_json::to_string(started);

  const auto second = h.command("start", ids({"monitor-2"}));
  EXPECT_EQ(h.error_of(second), "recording already in progress");

  const auto status = *h.command("status").find("answer");
  const fs::path session =
      fs::path(status.find("sessions_dir")->as_string()) / status.find("session_id")->as_string();
  EXPECT_EQ(fs::path(status.find("sessions_dir")->as_string()), f.data / "sessions");
  EXPECT_EQ(velto_json::to_string(*status.find("statuses")),
            R"({"audio-desktop":"Running","monitor-1":"Running"})");
  EXPECT_EQ(
      velto_json::to_string(*status.find("monitors")),
      R"([{"device_path":"randr-monitor:MON-A","index":1,"name":"Monitor 1","source_id":"monitor-1"}])");
  EXPECT_EQ(status.find("live")->elements().size(), 2u);

  EXPECT_EQ(read_text(session / "monitor-1" / "source.json"),
            R"({"source_id":"monitor-1","kind":"monitor","process_name":null,"title":null,"monitor_index":1,)"
            R"("monitor_name":"Monitor 1","monitor_path":"randr-monitor:MON-A"})");
  EXPECT_FALSE(fs::exists(session / "audio-desktop" / "source.json"));

  std::this_thread::sleep_for(5s);
  ASSERT_EQ(h.error_of(h.command("stop_all")), "");
  // Video segments are 4 s long, sound segments 10 s.
  for (const auto& [source, least] : {std::pair{"monitor-1", 2u}, std::pair{"audio-desktop", 1u}}) {
    auto segments = qz_core::footage::read_index(session / source / "index.jsonl");
    ASSERT_TRUE(segments) << source;
    EXPECT_GE(segments->size(), least) << source;
  }
  EXPECT_EQ(velto_json::to_string(*h.command("status").find("answer")->find("live")), "[]");
  h.close();
}

TEST(RecordingHarness, AnUnknownMonitorStopsWhatStartedAndWarns) {
  REQUIRE_SERVICES();
  Fixture f;
  ASSERT_TRUE(f.split);
  velto_testing::XTestClient client{VELTO_X_TEST_CLIENT};
  const auto xid = client.open("w 320x240+100+100 color=336699 title=Orders");
  Harness h(f.data.path());

  const auto failed = h.command("start", ids({"monitor-1", "monitor-9", "window:" + std::to_string(xid)}));
  EXPECT_EQ(h.error_of(failed), "Failed to find the specified monitor.");
  const auto warnings = h.events("recording://warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], R"({"kind":"source-lost","detail":"Failed to find the specified monitor."})");

  const auto status = *h.command("status").find("answer");
  EXPECT_EQ(velto_json::to_string(*status.find("statuses")), "{}");
  // monitor-1 was started and stopped again; the window was never tried.
  const fs::path session =
      fs::path(status.find("sessions_dir")->as_string()) / status.find("session_id")->as_string();
  EXPECT_TRUE(fs::exists(session / "monitor-1" / "index.jsonl"));
  EXPECT_FALSE(fs::exists(session / ("window-" + std::to_string(xid))));

  const auto next = h.command("start", ids({"window:" + std::to_string(xid)}));
  EXPECT_EQ(answered_ids(next), (std::vector<std::string>{"window:" + std::to_string(xid)}))
      << velto_json::to_string(next);
  const auto again = *h.command("status").find("answer");
  EXPECT_EQ(velto_json::to_string(*again.find("windows")), R"([{"hwnd":)" + std::to_string(xid) +
                                                               R"(,"label":"Orders","source_id":"window:)" +
                                                               std::to_string(xid) + R"("}])");
  const fs::path window_dir = fs::path(again.find("sessions_dir")->as_string()) /
                              again.find("session_id")->as_string() / ("window-" + std::to_string(xid));
  const auto meta = read_text(window_dir / "source.json");
  EXPECT_NE(
      meta.find(
          R"("kind":"window","process_name":"velto-x-test-client","title":"Orders","monitor_index":null)"),
      std::string::npos)
      << meta;
  h.close();
}

// Every segment file of each source is indexed, and the index's last segment ends close to the stop.
void expect_all_indexed(const fs::path& session, const std::string& folder, const std::string& extension,
                        velto_time::Instant stop_requested) {
  auto segments = qz_core::footage::read_index(session / folder / "index.jsonl");
  ASSERT_TRUE(segments) << folder;
  ASSERT_FALSE(segments->empty()) << folder;
  std::set<fs::path> indexed;
  velto_time::Instant last = segments->front().end_ts;
  for (const auto& s : *segments) {
    indexed.insert(s.path);
    if (s.end_ts > last) last = s.end_ts;
  }
  for (const auto& entry : fs::directory_iterator(session / folder)) {
    if (entry.path().extension() == extension) {
      EXPECT_TRUE(indexed.contains(entry.path())) << entry.path();
    }
  }
  const auto gap = velto_time::difference(last, stop_requested);
  EXPECT_LT(gap, 2s) << folder << ": the last indexed segment ends well before the stop";
}

TEST(RecordingHarness, StopAllEndsFiveSourcesWithinFiveSecondsAllIndexed) {
  REQUIRE_SERVICES();
  Fixture f;
  ASSERT_TRUE(f.split);
  velto_testing::XTestClient client{VELTO_X_TEST_CLIENT};
  const auto xid = client.open("w 640x480+200+200 color=993366 title=Chart");
  ASSERT_EQ(client.command("animate w 60"), "ok");
  SharedSinkLock sink;
  Harness h(f.data.path());
  ASSERT_EQ(h.error_of(h.command(
                "settings", Value::object({{"record_desktop_audio", true}, {"record_microphone", true}}))),
            "");
  const std::string window = "window:" + std::to_string(xid);
  const auto started = h.command("start", ids({"monitor-1", "monitor-2", window}));
  ASSERT_EQ(answered_ids(started),
            (std::vector<std::string>{"monitor-1", "monitor-2", window, "audio-desktop", "audio-mic"}))
      << velto_json::to_string(started);
  const auto status = *h.command("status").find("answer");
  const fs::path session =
      fs::path(status.find("sessions_dir")->as_string()) / status.find("session_id")->as_string();

  std::this_thread::sleep_for(6s);
  const auto stop_requested = velto_time::Instant::now();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(h.error_of(h.command("stop_all")), "");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  expect_all_indexed(session, "monitor-1", ".mp4", stop_requested);
  expect_all_indexed(session, "monitor-2", ".mp4", stop_requested);
  expect_all_indexed(session, "window-" + std::to_string(xid), ".mp4", stop_requested);
  expect_all_indexed(session, "audio-desktop", ".m4a", stop_requested);
  expect_all_indexed(session, "audio-mic", ".m4a", stop_requested);
  h.close();
}

TEST(RecordingHarness, AWakeRelaunchContinuesTheNumberingInTheSameFolder) {
  REQUIRE_SERVICES();
  Fixture f;
  ASSERT_TRUE(f.split);
  Harness h(f.data.path());
  ASSERT_EQ(answered_ids(h.command("start", ids({"monitor-2"}))), (std::vector<std::string>{"monitor-2"}));
  const auto status = *h.command("status").find("answer");
  const fs::path index = fs::path(status.find("sessions_dir")->as_string()) /
                         status.find("session_id")->as_string() / "monitor-2" / "index.jsonl";
  std::this_thread::sleep_for(5s);
  ASSERT_EQ(h.error_of(h.command("suspend")), "");
  auto before = qz_core::footage::read_index(index);
  ASSERT_TRUE(before);
  ASSERT_GE(before->size(), 2u);
  EXPECT_EQ(velto_json::to_string(*h.command("status").find("answer")->find("statuses")),
            R"({"monitor-2":"Suspended"})");

  EXPECT_EQ(velto_json::to_string(*h.command("relaunch").find("answer")), "[]");
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(h.error_of(h.command("stop_all")), "");
  auto after = qz_core::footage::read_index(index);
  ASSERT_TRUE(after);
  ASSERT_GT(after->size(), before->size());
  EXPECT_EQ((*after)[before->size()].seq, before->back().seq + 1);
  h.close();
}

}  // namespace

TEST(RecordingHarness, AMissingMicrophoneOnlyWarns) {
  REQUIRE_SERVICES();
  Fixture f;
  ASSERT_TRUE(f.split);
  SharedSinkLock sink;
  Harness h(f.data.path());
  ASSERT_EQ(
      h.error_of(h.command("settings", Value::object({{"record_desktop_audio", true},
                                                      {"record_microphone", true},
                                                      {"microphone_device_id", "no-such-microphone"}}))),
      "");
  const auto started = h.command("start", ids({"monitor-2"}));
  EXPECT_EQ(answered_ids(started), (std::vector<std::string>{"monitor-2", "audio-desktop"}))
      << velto_json::to_string(started);
  const auto warnings = h.events("recording://warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            R"({"kind":"audio-unavailable","detail":"Microphone unavailable — recording continues )"
            R"x(without it. (selected microphone is not available)"})x");
  EXPECT_EQ(velto_json::to_string(*h.command("status").find("answer")->find("statuses")),
            R"({"audio-desktop":"Running","monitor-2":"Running"})");
  h.close();
}

TEST(RecordingHarness, RecordingThroughTheCommandDoor) {
  REQUIRE_SERVICES();
  Fixture f;
  ASSERT_TRUE(f.split);
  SharedSinkLock sink;
  Harness h(f.data.path());
  const auto source_ids = [](std::initializer_list<std::string> list) {
    Value::Array a;
    for (const auto& s : list)
      a.emplace_back(s);
    return Value::object({{"sourceIds", Value::array(std::move(a))}});
  };
  const auto resume_sources = [&] {
    auto db = velto_testing::ChildProcess(
        {"sqlite3", (f.data / "app.db").string(),
         "select json_extract(value, '$.resume_sources') from settings where key = 'app'"});
    auto line = db.read_line(10s);
    db.wait();
    return line.value_or("");
  };
  ASSERT_EQ(h.error_of(h.command("settings", Value::object({{"record_desktop_audio", true}}))), "");
  const std::string before = resume_sources();

  EXPECT_EQ(h.error_of(h.invoke("start_recording", source_ids({}))), "no sources selected");
  EXPECT_EQ(resume_sources(), before);
  EXPECT_EQ(h.error_of(h.invoke("drop_marker")), "not recording");
  EXPECT_EQ(
      h.events("recording://warning"),
      std::vector<std::string>{R"({"kind":"source-lost","detail":"Not recording — nothing to mark."})"});

  const auto started = h.invoke("start_recording", source_ids({"monitor-1"}));
  ASSERT_EQ(answered_ids(started), (std::vector<std::string>{"monitor-1", "audio-desktop"}))
      << velto_json::to_string(started);
  EXPECT_EQ(
      resume_sources(),
      R"([{"kind":"monitor","label":"Monitor 1","monitor_index":1,"monitor_path":"randr-monitor:MON-A",)"
      R"("process_name":null,"title":null}])");
  EXPECT_EQ(h.error_of(h.invoke("start_recording", source_ids({"monitor-1"}))),
            "recording already in progress");
  EXPECT_EQ(velto_json::to_string(*h.invoke("recording_active").find("answer")), "true");

  const auto marker = h.invoke("drop_marker");
  ASSERT_EQ(h.error_of(marker), "");
  EXPECT_EQ(marker.find("answer")->find("note")->kind(), Value::Kind::Null);
  ASSERT_EQ(h.events("marker-added").size(), 1u);
  EXPECT_TRUE(h.events("marker-added")[0].starts_with(R"({"id":")")) << h.events("marker-added")[0];

  EXPECT_EQ(velto_json::to_string(*h.invoke("stop_recording").find("answer")), "null");
  EXPECT_EQ(h.events("recording://stopped"), std::vector<std::string>{"null"});
  EXPECT_EQ(velto_json::to_string(*h.invoke("recording_active").find("answer")), "false");
  EXPECT_EQ(resume_sources(), "[]");

  EXPECT_EQ(h.error_of(h.invoke("start_recording", source_ids({"monitor-1", "monitor-9", "window:1"}))),
            "Failed to find the specified monitor.");
  EXPECT_EQ(h.events("recording://warning").back(),
            R"({"kind":"source-lost","detail":"Failed to find the specified monitor."})");
  EXPECT_EQ(velto_json::to_string(*h.invoke("recording_active").find("answer")), "false");
  EXPECT_EQ(answered_ids(h.invoke("start_recording", source_ids({"monitor-2"}))),
            (std::vector<std::string>{"monitor-2", "audio-desktop"}));
  EXPECT_EQ(h.error_of(h.invoke("stop_recording")), "");
  h.close();
}
