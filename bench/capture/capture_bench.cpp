// Screen capture cost on a private Xvfb.
//
// BM_Grab: one MIT-SHM grab of a 1920x1080 monitor or of a 1280x720 window's Composite pixmap.
// BM_AnimatedMonitor: 5 s of a 1920x1080 monitor whose content changes 60 times a second (the test
// X client's frame counter), captured at the default 30 frames per second, without encoding.
// Counters: fps (frames delivered per second), unique_fps (frames with a counter not seen before),
// capture_cpu (CPU seconds of the capture thread per second), stop_ms (from stop() to the joined
// thread).
// BM_RecordScrollingText: 20 s of a 1920x1080 monitor of scrolling text (the test X client's scroll
// mode, 30 lines a second, with its frame counter) recorded in one run by the recorder (the test
// recorder program: capture thread, video pipeline, libx264 segments) and by ffmpeg (x11grab,
// libx264 veryfast at 8 Mbit/s), one after the other, each a process of its own on all cores
// (cores:0) or pinned to two cores of the allowed set (cores:2; both children inherit the mask, and
// x264 sizes its threads by it). Counters per recorder (velto_, ffmpeg_): cpu_per_video_s (CPU
// seconds of the process per second of video), unique_fps (decoded frames with a counter not seen
// before, per second of video), fps (decoded frames per second of video), xserver_cpu (CPU seconds
// of the X server per second of video, for the grabs); and cpu_ratio, velto's CPU over ffmpeg's.
// BM_AnimatedMonitorBesideX11: BM_AnimatedMonitor's measure through the ScreenCast portal and
// PipeWire on the private Wayland desktop (run under `scripts/with-test-services --wayland`), with the
// X11 backend on a private Xvfb as its anchor in the same run. Each backend is measured in a process
// of its own (the backend is chosen once per process from its session), over the same 5 s after its
// first frame. Counters per backend (x11_, pipewire_): fps, unique_fps, capture_cpu (the capture
// thread), process_cpu (the whole capturing process: the portal's D-Bus thread too) and server_cpu
// (Xvfb; sway, xdg-desktop-portal-wlr and pipewire together, which copy the output for the stream),
// all per second; and cpu_ratio, pipewire_process_cpu over x11_process_cpu. Where they are not alike:
// the X11 picture is velto-x-test-client's counter animation on a 1920x1080 root, the Wayland one
// velto-wayland-test-client's (a moving bar and the same counter) on a 1920x1080 headless output
// drawn by pixman; the X server grabs by MIT-SHM on request, the compositor copies each changed frame
// into the stream whether or not it is taken.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "affinity.hpp"
#include "capture_layer/capture.hpp"
#include "capture_layer/display.hpp"
#include "velto_testing/child_process.hpp"
#include "velto_testing/media_check.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/wayland_desktop.hpp"
#include "velto_testing/x_display.hpp"

using namespace capture_layer;
using namespace std::chrono_literals;

namespace {

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds (user and system) of a process still running, from /proc.
[[maybe_unused]] double process_cpu_s(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i)
    fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The client's counter: 16 squares of 16 pixels along the top edge, white for 1.
std::uint32_t counter_of(std::span<const std::uint8_t> px, std::uint32_t width) {
  std::uint32_t n = 0;
  for (std::uint32_t bit = 0; bit < 16; ++bit) {
    const std::size_t at = (std::size_t{8} * width + bit * 16 + 8) * 4;
    if (px[at] >= 128) n |= 1u << bit;
  }
  return n;
}

struct Tally {
  std::mutex mutex;
  std::size_t frames = 0;
  std::set<std::uint32_t> counters;
  double cpu_first = 0, cpu_last = 0;
  std::chrono::steady_clock::time_point first, last;
};

class CountingHandler final : public CaptureHandler {
 public:
  explicit CountingHandler(std::shared_ptr<Tally> tally) : tally_(std::move(tally)) {}
  velto_base::Status on_frame_arrived(Frame& frame, CaptureControl&) override {
    auto fb = frame.buffer();
    if (!fb) return velto_base::fail(fb.error());
    const std::uint32_t n = counter_of(fb->unpadded_bytes(), frame.width());
    std::lock_guard lock(tally_->mutex);
    const auto now = std::chrono::steady_clock::now();
    if (tally_->frames++ == 0) {
      tally_->cpu_first = thread_cpu_s();
      tally_->first = now;
    }
    tally_->cpu_last = thread_cpu_s();
    tally_->last = now;
    tally_->counters.insert(n);
    return {};
  }
  velto_base::Status on_closed() override { return {}; }

 private:
  std::shared_ptr<Tally> tally_;
};

std::optional<CaptureItem> first_monitor(benchmark::State& state) {
  auto displays = open_displays();
  if (!displays) {
    state.SkipWithError(displays.error().chain().c_str());
    return std::nullopt;
  }
  auto target = (*displays)->monitor_target(1);
  if (!target) {
    state.SkipWithError(target.error().chain().c_str());
    return std::nullopt;
  }
  return CaptureItem{CaptureItem::Kind::Monitor, target->handle};
}

void BM_Grab(benchmark::State& state) {
  const bool window = state.range(0) == 1;
  velto_testing::PrivateXServer server;
  velto_testing::XTestClient client(VELTO_X_TEST_CLIENT);
  const auto xid = client.open("w 1280x720+100+100 color=336699 title=Grabbed");
  std::optional<CaptureItem> item =
      window ? CaptureItem{CaptureItem::Kind::Window, xid} : first_monitor(state);
  if (!item) return;
  auto session = open_capture_session(*item, CaptureOptions{});
  if (!session) {
    state.SkipWithError(session.error().chain().c_str());
    return;
  }
  for (auto _ : state) {
    auto image = (*session)->try_get_next_frame();
    if (!image) {
      state.SkipWithError(image.error().chain().c_str());
      return;
    }
    benchmark::DoNotOptimize(image->surface.bytes.data());
  }
  state.SetLabel(window ? "window 1280x720 (Composite pixmap)" : "monitor 1920x1080 (root)");
}
BENCHMARK(BM_Grab)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_AnimatedMonitor(benchmark::State& state) {
  velto_testing::PrivateXServer server;
  velto_testing::XTestClient client(VELTO_X_TEST_CLIENT);
  client.open("screen 1920x1080+0+0 color=202020 title=Animated");
  client.command("animate screen 60");
  auto item = first_monitor(state);
  if (!item) return;
  for (auto _ : state) {
    auto tally = std::make_shared<Tally>();
    auto running = start_capture_thread(
        [tally]() -> velto_base::Result<std::unique_ptr<CaptureHandler>> {
          return std::make_unique<CountingHandler>(tally);
        },
        *item, CaptureOptions{});
    if (!running) {
      state.SkipWithError(running.error().chain().c_str());
      return;
    }
    std::this_thread::sleep_for(5s);
    const auto t0 = std::chrono::steady_clock::now();
    (void)running->stop();
    const double stop_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::lock_guard lock(tally->mutex);
    const double span = std::chrono::duration<double>(tally->last - tally->first).count();
    state.counters["fps"] = static_cast<double>(tally->frames - 1) / span;
    state.counters["unique_fps"] = static_cast<double>(tally->counters.size() - 1) / span;
    state.counters["capture_cpu"] = (tally->cpu_last - tally->cpu_first) / span;
    state.counters["stop_ms"] = stop_ms;
  }
}
BENCHMARK(BM_AnimatedMonitor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

#if defined(VELTO_WAYLAND_TEST_CLIENT)

constexpr std::string_view kMeasureFlag = "--measure-first-monitor";

double process_cpu_now_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The measuring process: 5 s of the first monitor after its first frame; the CPU of the given
// server processes over the same span. Prints "fps unique_fps capture_cpu process_cpu server_cpu".
int measure_first_monitor(int argc, char** argv) {
  std::vector<pid_t> servers;
  for (int i = 2; i < argc; ++i)
    servers.push_back(static_cast<pid_t>(std::atoi(argv[i])));
  auto servers_cpu = [&] {
    double s = 0;
    for (pid_t p : servers)
      s += process_cpu_s(p);
    return s;
  };
  auto displays = open_displays();
  if (!displays) return 2;
  auto target = (*displays)->monitor_target(1);
  if (!target) return 2;
  auto tally = std::make_shared<Tally>();
  auto running = start_capture_thread(
      [tally]() -> velto_base::Result<std::unique_ptr<CaptureHandler>> {
        return std::make_unique<CountingHandler>(tally);
      },
      CaptureItem{CaptureItem::Kind::Monitor, target->handle}, CaptureOptions{});
  if (!running) return 3;
  // The span starts at the first frame: the portal's conversation is not part of it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(tally->mutex);
      if (tally->frames > 0) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const double process0 = process_cpu_now_s(), server0 = servers_cpu();
  std::size_t counters0 = 0;
  double thread0 = 0;
  std::size_t frames0 = 0;
  {
    std::lock_guard lock(tally->mutex);
    if (tally->frames == 0) return 4;
    counters0 = tally->counters.size();
    thread0 = tally->cpu_last;
    frames0 = tally->frames;
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(5s);
  const double process1 = process_cpu_now_s(), server1 = servers_cpu();
  const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::size_t frames = 0, unique = 0;
  double thread1 = 0;
  {
    std::lock_guard lock(tally->mutex);
    frames = tally->frames - frames0;
    unique = tally->counters.size() - counters0;
    thread1 = tally->cpu_last;
  }
  (void)running->stop();
  std::printf("%f %f %f %f %f\n", static_cast<double>(frames) / span, static_cast<double>(unique) / span,
              (thread1 - thread0) / span, (process1 - process0) / span, (server1 - server0) / span);
  return 0;
}

struct Measure {
  double fps = 0, unique_fps = 0, capture_cpu = 0, process_cpu = 0, server_cpu = 0;
};

std::optional<Measure> measure_in_child(const std::vector<std::string>& argv) {
  velto_testing::ChildProcess child(argv);
  auto line = child.read_line(90s);
  child.wait();
  if (!line) return std::nullopt;
  Measure m;
  std::istringstream in(*line);
  in >> m.fps >> m.unique_fps >> m.capture_cpu >> m.process_cpu >> m.server_cpu;
  if (!in) return std::nullopt;
  return m;
}

void report_measure(benchmark::State& state, const std::string& who, const Measure& m) {
  state.counters[who + "_fps"] = m.fps;
  state.counters[who + "_unique_fps"] = m.unique_fps;
  state.counters[who + "_capture_cpu"] = m.capture_cpu;
  state.counters[who + "_process_cpu"] = m.process_cpu;
  state.counters[who + "_server_cpu"] = m.server_cpu;
}

void BM_AnimatedMonitorBesideX11(benchmark::State& state) {
  if (!velto_testing::have_wayland_desktop()) {
    state.SkipWithError("needs scripts/with-test-services --wayland (a private Wayland desktop)");
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> wayland_servers;
  {
    std::istringstream pids(std::getenv("VELTO_WL_SERVER_PIDS") ? std::getenv("VELTO_WL_SERVER_PIDS") : "");
    for (std::string entry; pids >> entry;)
      wayland_servers.push_back(entry.substr(entry.rfind(':') + 1));
  }
  for (auto _ : state) {
    std::optional<Measure> x11, pipewire;
    {
      velto_testing::PrivateXServer server;
      velto_testing::XTestClient client(VELTO_X_TEST_CLIENT);
      client.open("screen 1920x1080+0+0 color=202020 title=Animated");
      client.command("animate screen 60");
      x11 = measure_in_child({"env", "-u", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE=x11", self,
                              std::string(kMeasureFlag), std::to_string(server.pid())});
    }
    {
      const auto& output = velto_testing::kWaylandOutputs[0];
      velto_testing::WaylandTestClient client(VELTO_WAYLAND_TEST_CLIENT, output.name, 0x202020);
      velto_testing::set_chooser_answers({output.name});
      std::vector<std::string> argv = {self, std::string(kMeasureFlag)};
      argv.insert(argv.end(), wayland_servers.begin(), wayland_servers.end());
      pipewire = measure_in_child(argv);
    }
    if (!x11 || !pipewire) {
      state.SkipWithError(!x11 ? "the X11 measure failed" : "the PipeWire measure failed");
      return;
    }
    report_measure(state, "x11", *x11);
    report_measure(state, "pipewire", *pipewire);
    state.counters["cpu_ratio"] = pipewire->process_cpu / x11->process_cpu;
  }
  state.SetLabel("1920x1080, 60 changes a second, 30 fps");
}
BENCHMARK(BM_AnimatedMonitorBesideX11)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

#endif

#if defined(VELTO_TEST_RECORDER)

namespace media_check = velto_testing::media_check;
constexpr int kRecordSeconds = 20;

double rusage_cpu_s(const rusage& ru) {
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Waits for a child and gives its CPU seconds; negative when it did not end well.
double wait_cpu_s(velto_testing::ChildProcess& child) {
  rusage ru{};
  const int status = child.wait(&ru);
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return rusage_cpu_s(ru);
}

// The counters of decoded frames, read from the top-left squares of each (the files in order).
std::vector<std::uint32_t> decoded_counters(const std::vector<std::filesystem::path>& files,
                                            const std::filesystem::path& scratch) {
  const auto list = scratch / "files.txt";
  {
    std::ofstream out(list);
    for (const auto& f : files)
      out << "file " << media_check::quoted(f) << "\n";
  }
  const auto r =
      media_check::run("ffmpeg -nostdin -v error -f concat -safe 0 -i " + media_check::quoted(list) +
                       " -fps_mode passthrough -vf crop=256:16:0:0 -f rawvideo -pix_fmt gray -");
  std::vector<std::uint32_t> counters;
  constexpr std::size_t kFrame = 256 * 16;
  for (std::size_t at = 0; at + kFrame <= r.output.size(); at += kFrame) {
    std::uint32_t n = 0;
    for (std::uint32_t bit = 0; bit < 16; ++bit) {
      if (static_cast<std::uint8_t>(r.output[at + 8 * 256 + bit * 16 + 8]) >= 128) n |= 1u << bit;
    }
    counters.push_back(n);
  }
  return counters;
}

struct RecordFigures {
  double cpu_s = -1;
  double video_s = 0;
  double xserver_s = 0;
  std::vector<std::uint32_t> counters;
};

void report(benchmark::State& state, const std::string& who, const RecordFigures& f) {
  if (f.video_s <= 0 || f.cpu_s < 0) return;
  std::set<std::uint32_t> unique(f.counters.begin(), f.counters.end());
  state.counters[who + "_cpu_per_video_s"] = f.cpu_s / f.video_s;
  state.counters[who + "_unique_fps"] = static_cast<double>(unique.size()) / f.video_s;
  state.counters[who + "_fps"] = static_cast<double>(f.counters.size()) / f.video_s;
  state.counters[who + "_xserver_cpu"] = f.xserver_s / f.video_s;
}

// The recorder: the test recorder program on monitor 1 for the given time, stopped through its
// input, so its last segment is finished and indexed before its CPU time is read.
RecordFigures record_with_velto(const velto_testing::PrivateXServer& server,
                                const std::filesystem::path& root) {
  RecordFigures f;
  const std::string session = "3c9b2e71-5d4f-4a86-9e10-7b2f4c6d8a53";
  velto_testing::ChildProcess recorder({VELTO_TEST_RECORDER, root.string(), session, "--monitor", "1"});
  if (recorder.read_line(std::chrono::seconds(30)) != "recording") return f;
  const double x0 = process_cpu_s(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(kRecordSeconds));
  recorder.close_input();
  const bool stopped = recorder.read_line(std::chrono::seconds(30)) == "stopped";
  f.xserver_s = process_cpu_s(server.pid()) - x0;
  f.cpu_s = wait_cpu_s(recorder);
  if (!stopped) f.cpu_s = -1;

  const auto dir = root / "sessions" / session / "monitor-1";
  std::vector<std::filesystem::path> files;
  std::ifstream index(dir / "index.jsonl");
  for (std::string line; std::getline(index, line);) {
    // {"seq":N,"path":"...","start_ts":"...","end_ts":"..."}: the spans sum to the video's length.
    const auto path_at = line.find("\"path\":\"") + 8;
    files.emplace_back(line.substr(path_at, line.find('"', path_at) - path_at));
  }
  for (const auto& file : files) {
    const auto d = media_check::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                    media_check::quoted(file));
    f.video_s += std::atof(d.output.c_str());
  }
  f.counters = decoded_counters(files, root);
  return f;
}

RecordFigures record_with_ffmpeg(const velto_testing::PrivateXServer& server,
                                 const std::filesystem::path& root) {
  RecordFigures f;
  const auto out = root / "ffmpeg.mp4";
  const double x0 = process_cpu_s(server.pid());
  velto_testing::ChildProcess ffmpeg({"ffmpeg",
                                      "-nostdin",
                                      "-v",
                                      "error",
                                      "-y",
                                      "-f",
                                      "x11grab",
                                      "-draw_mouse",
                                      "0",
                                      "-framerate",
                                      "30",
                                      "-video_size",
                                      "1920x1080",
                                      "-i",
                                      server.display() + ".0+0,0",
                                      "-t",
                                      std::to_string(kRecordSeconds),
                                      "-c:v",
                                      "libx264",
                                      "-preset",
                                      "veryfast",
                                      "-b:v",
                                      "8M",
                                      "-pix_fmt",
                                      "yuv420p",
                                      out.string()});
  f.cpu_s = wait_cpu_s(ffmpeg);
  f.xserver_s = process_cpu_s(server.pid()) - x0;
  const auto d = media_check::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                  media_check::quoted(out));
  f.video_s = std::atof(d.output.c_str());
  f.counters = decoded_counters({out}, root);
  return f;
}

void BM_RecordScrollingText(benchmark::State& state) {
  if (!media_check::have_tool("ffmpeg") || !media_check::have_tool("ffprobe")) {
    state.SkipWithError("ffmpeg and ffprobe are needed");
    return;
  }
  CpuPin pin(static_cast<int>(state.range(0)));
  velto_testing::PrivateXServer server;
  velto_testing::XTestClient client(VELTO_X_TEST_CLIENT);
  client.open("page 1920x1080+0+0 title=Scrolling");
  client.command("scroll page 30");
  for (auto _ : state) {
    velto_testing::TempDir velto_dir{velto_testing::bench_parent(), "velto-capture-bench"};
    velto_testing::TempDir ffmpeg_dir{velto_testing::bench_parent(), "velto-capture-bench"};
    const auto velto = record_with_velto(server, velto_dir.path());
    const auto ffmpeg = record_with_ffmpeg(server, ffmpeg_dir.path());
    if (velto.cpu_s < 0 || ffmpeg.cpu_s < 0 || velto.video_s <= 0 || ffmpeg.video_s <= 0) {
      state.SkipWithError("a recording failed");
      return;
    }
    report(state, "velto", velto);
    report(state, "ffmpeg", ffmpeg);
    state.counters["cpu_ratio"] = (velto.cpu_s / velto.video_s) / (ffmpeg.cpu_s / ffmpeg.video_s);
  }
  state.SetLabel(pin.pinned() > 0 ? std::to_string(pin.pinned()) + " cores" : "all cores");
}
BENCHMARK(BM_RecordScrollingText)
    ->ArgName("cores")
    ->Arg(0)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(VELTO_WAYLAND_TEST_CLIENT)
  if (argc >= 2 && argv[1] == kMeasureFlag) return measure_first_monitor(argc, argv);
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
