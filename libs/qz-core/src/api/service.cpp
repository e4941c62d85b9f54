#include "qz_core/api/service.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "api/server.hpp"
#include "sidecar/bind.hpp"
#include "velto_base/thread.hpp"
#include "velto_log/log.hpp"

namespace qz_core::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCoreTarget = "app_lib::core";

void emit_warning(const ServiceInputs& in, std::string_view detail) {
  if (!in.events) return;
  auto ignored =
      in.events(kWarningEvent, velto_json::Value::object({{"kind", velto_json::Value(kTradeCaptureDown)},
                                                          {"detail", velto_json::Value(detail)}}));
  (void)ignored;
}

std::string port_list(const std::vector<std::uint16_t>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ports[i]);
  }
  return out + "]";
}

// Binds, publishes the endpoint file and serves on the calling thread's own
// context, handing every connection to `workers`.
void run_local_api(ServiceInputs& in, asio::any_io_executor workers, detail::IntakeTurns& intake_turns) {
  asio::io_context io(1);
  auto bound = sidecar::bind_first_free(io, "127.0.0.1", in.candidates);
  if (!bound) {
    VLOG_ERROR(kCoreTarget,
               "qz-core API: could not bind 127.0.0.1 on any of {} ({}); trade "
               "capture unavailable this session",
               port_list(in.candidates), bound.error().chain());
    std::error_code ignored;
    std::filesystem::remove(sidecar::sidecar_json_path(in.data_dir), ignored);
    emit_warning(in, kPortsBusyDetail);
    return;
  }
  std::uint16_t port = bound->port;

  if (auto written = sidecar::write_endpoint(in.data_dir, port, in.token); !written)
    VLOG_WARN(kCoreTarget,
              "qz-core API: bound 127.0.0.1:{} but could not write sidecar "
              "discovery file ({}); sidecars must be "
              "given the endpoint manually",
              port, written.error().chain());
  if (port == sidecar::kDefaultPort)
    VLOG_INFO(kCoreTarget, "qz-core API listening on 127.0.0.1:{}", port);
  else
    VLOG_WARN(kCoreTarget,
              "qz-core API bound fallback port {} (default {} was busy); "
              "sidecar.json advertises the real port",
              port, sidecar::kDefaultPort);

  auto state = std::make_shared<ApiState>();
  state->clips_root = in.clips_root;
  state->token = in.token;
  state->engine = in.engine;
  state->store = in.store;
  state->clip_jobs = in.clip_jobs;
  if (!state->clip_jobs)
    state->clip_jobs =
        std::make_shared<ProcessTradeJobs>(in.footage, in.clip_timing, in.clips_root, in.store, in.inflight);
  state->now = in.now;
  state->identity_log = in.identity_log;
  state->registries = in.registries;
  state->timeouts = in.timeouts;

  asio::ip::tcp::acceptor& acceptor = bound->acceptor;
  asio::co_spawn(io, detail::accept_loop(acceptor, workers, std::move(state), intake_turns), asio::detached);
  std::stop_callback stop(in.stop, [&] {
    asio::post(io, [&] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    });
  });
  if (in.on_serving) in.on_serving(port);
  io.run();
}

}  // namespace

void api_thread_main(ServiceInputs inputs) {
  std::size_t n = inputs.worker_threads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());

  asio::io_context workers(static_cast<int>(n));
  auto work = asio::make_work_guard(workers);
  // Outlives the worker threads and goes before the runtime (see IntakeTurns).
  detail::IntakeTurns intake_turns;
  std::vector<velto_base::Thread> threads;
  threads.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto t = velto_base::spawn_thread({.name = "velto-api"}, [&workers] { workers.run(); });
    if (!t) {
      VLOG_ERROR(kCoreTarget, "API thread failed to create its async runtime: {}", t.error().chain());
      emit_warning(inputs, kRuntimeFailedDetail);
      work.reset();
      workers.stop();
      return;  // the threads already started are joined on the way out
    }
    threads.push_back(std::move(*t));
  }

  run_local_api(inputs, workers.get_executor(), intake_turns);

  work.reset();
  workers.stop();
  for (auto& t : threads)
    t.join();
}

void recovery_sweep_task(RecoveryInputs in) {
  auto guard = recovery::inflight_enter(in.inflight);
  const clip::ClipTiming timing = in.clip_timing ? in.clip_timing->get() : clip::ClipTiming{};
  auto swept = recovery::sweep_pending(*in.store, in.sessions_root, in.clips_root, timing);
  if (!swept)
    VLOG_WARN(kCoreTarget, "recovery: pending-clip sweep failed: {}", swept.error().chain());
  else if (*swept > 0)
    VLOG_INFO(kCoreTarget, "recovery: re-processed {} trade(s) stuck in 'pending'", *swept);
  guard.release();
}

}  // namespace qz_core::api
