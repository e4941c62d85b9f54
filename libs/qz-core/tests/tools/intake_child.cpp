// The core's fill intake as one process, for the tests that kill it at random moments: opens the
// journal in DATA_DIR as start-up does (recovery, replay, the sweep of pending clips), then serves
// the local API on PORT with the real clip jobs over the given sources, and writes "ready" to
// fd 3 once it accepts connections. It runs until it is killed.
//
//   qz-core-intake-child DATA_DIR PORT [--die-before-ready] SOURCE_ID=INDEX_PATH...
//
// With --die-before-ready each clip job cuts its clips and then kills the process before their
// rows and the final status are written.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qz_core/api/service.hpp"
#include "qz_core/label.hpp"
#include "qz_core/orchestrator/orchestrator.hpp"
#include "qz_core/recovery/recovery.hpp"
#include "qz_core/roundtrip/engine.hpp"
#include "qz_core/store/store.hpp"

namespace {

namespace api = qz_core::api;
namespace orchestrator = qz_core::orchestrator;
namespace fs = std::filesystem;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "intake child: %s\n", why.c_str());
  std::_Exit(2);
}

// A clip job that stops the process between its cuts and its journal write.
class DyingJobs final : public api::ClipJobs {
 public:
  DyingJobs(std::shared_ptr<const orchestrator::FootageView> view, fs::path clips_root,
            std::shared_ptr<qz_core::store::Store> store)
      : view_(std::move(view)), clips_root_(std::move(clips_root)), store_(std::move(store)) {}

  void spawn(qz_core::Trade trade) override {
    std::thread([this, trade = std::move(trade)] {
      orchestrator::ClipTiming timing;
      auto window = orchestrator::trade_window(trade, timing);
      if (!window) die(window.error().chain());
      std::vector<orchestrator::WaitedSource> waited;
      for (const auto& [source_id, segments] : view_->segments())
        waited.push_back(orchestrator::WaitedSource{source_id, segments, false});
      const std::string label = qz_core::label::trade_label(trade);
      auto rows = orchestrator::run_clip_job(
          {.trade = trade, .label = label, .tagged = false, .clips_root = clips_root_, .store = *store_},
          *window, waited, orchestrator::resolve_sources(view_->sources(), *store_));
      if (!rows || rows->empty()) die("the clip job cut nothing");
      ::kill(::getpid(), SIGKILL);
    }).detach();
  }

 private:
  std::shared_ptr<const orchestrator::FootageView> view_;
  fs::path clips_root_;
  std::shared_ptr<qz_core::store::Store> store_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: qz-core-intake-child DATA_DIR PORT [--die-before-ready] SOURCE_ID=INDEX_PATH...");
  const fs::path data_dir = argv[1];
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[2]));
  bool die_before_ready = false;
  std::vector<qz_core::footage::SessionSource> sources;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--die-before-ready") {
      die_before_ready = true;
      continue;
    }
    auto eq = arg.find('=');
    if (eq == std::string::npos) die("not SOURCE_ID=INDEX_PATH: " + arg);
    sources.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
  }

  auto opened = qz_core::store::open_with_recovery(data_dir / "app.db");
  if (!opened) die(opened.error().chain());
  auto store = std::make_shared<qz_core::store::Store>(std::move(*opened));
  auto engine = std::make_shared<api::SharedEngine>();
  engine->engine = qz_core::roundtrip::rehydrated_engine(*store);

  auto timing = std::make_shared<qz_core::clip::SharedClipTiming>();
  auto swept = qz_core::recovery::sweep_pending(*store, data_dir / "sessions", data_dir / "clips", {});
  if (!swept) die(swept.error().chain());

  api::ServiceInputs in;
  in.data_dir = data_dir;
  in.clips_root = data_dir / "clips";
  in.token = kToken;
  in.engine = engine;
  in.store = store;
  in.footage = std::make_shared<orchestrator::SnapshotView>(sources);
  in.clip_timing = timing;
  in.inflight = qz_core::recovery::make_inflight_counter();
  if (die_before_ready) in.clip_jobs = std::make_shared<DyingJobs>(in.footage, in.clips_root, store);
  in.candidates = {port};
  in.worker_threads = 2;
  in.on_serving = [](std::uint16_t) {
    static constexpr char kReady[] = "ready\n";
    if (::write(3, kReady, sizeof kReady - 1) < 0) die("cannot write to fd 3");
  };
  api::api_thread_main(std::move(in));
  die("the API ended");
}
