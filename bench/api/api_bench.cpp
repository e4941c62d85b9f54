// The local API under load on loopback: fills per second and request latency (p50/p99) with 1, 4
// and 16 keep-alive connections, and health-poll latency while fills flow. Each load runs twice:
// against the real service (real journal, real engine, logging at info into a sink that drops the
// lines) and against a bare Beast server on the same number of worker threads that answers 202
// (or 200) without reading the body into anything, so the ratio shows Velto's own cost.
// The journal lives in $VELTO_BENCH_DIR (default: the temporary folder); on a real disk every
// stored fill costs a sync.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "qz_core/api/service.hpp"
#include "qz_core/store/store.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace api = qz_core::api;
namespace store = qz_core::store;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::size_t kWorkers = 4;
constexpr int kFillsPerRun = 2000;
constexpr int kHealthPolls = 300;
constexpr int kHealthLoadConnections = 4;

struct DropSink : velto_log::Sink {
  void write(const velto_log::Event&) override {}
};

struct NoJobs : api::ClipJobs {
  void spawn(qz_core::Trade) override {}
};

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The real service on its own thread, over a fresh journal.
class VeltoServer {
 public:
  VeltoServer() {
    auto opened = store::open(dir_.path() / "app.db");
    if (!opened) throw std::runtime_error(opened.error().chain());
    api::ServiceInputs in;
    in.data_dir = dir_.path() / "Velto";
    in.clips_root = dir_.path() / "clips";
    in.token = kToken;
    in.engine = std::make_shared<api::SharedEngine>();
    in.engine->engine = qz_core::roundtrip::engine_new(qz_core::roundtrip::default_roots());
    in.store = std::make_shared<store::Store>(std::move(*opened));
    in.clip_jobs = std::make_shared<NoJobs>();
    in.candidates = {free_port()};
    in.worker_threads = kWorkers;
    in.stop = stop_.get_token();
    std::promise<std::uint16_t> serving;
    auto port = serving.get_future();
    in.on_serving = [&serving](std::uint16_t p) { serving.set_value(p); };
    thread_ = std::thread([in = std::move(in)]() mutable { api::api_thread_main(std::move(in)); });
    port_ = port.get();
  }
  ~VeltoServer() {
    stop_.request_stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  velto_testing::TempDir dir_{velto_testing::bench_parent(), "velto-api-bench"};
  std::stop_source stop_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// The same HTTP work with nothing behind it: read the request whole, answer at once.
class BareServer {
 public:
  BareServer() : acceptor_(accept_io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    work_.emplace(asio::make_work_guard(workers_));
    for (std::size_t i = 0; i < kWorkers; ++i)
      threads_.emplace_back([this] { workers_.run(); });
    asio::co_spawn(accept_io_, accept(), asio::detached);
    accept_thread_ = std::thread([this] { accept_io_.run(); });
  }
  ~BareServer() {
    asio::post(accept_io_, [this] { acceptor_.close(); });
    accept_thread_.join();
    work_.reset();
    workers_.stop();
    for (auto& t : threads_)
      t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor_.async_accept(asio::make_strand(workers_), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      bool post = req.method() == http::verb::post;
      http::response<http::string_body> res{post ? http::status::accepted : http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = post ? R"({"status":"accepted"})" : R"({"status":"ok"})";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  asio::io_context workers_{static_cast<int>(kWorkers)};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  asio::io_context accept_io_{1};
  tcp::acceptor acceptor_;
  std::thread accept_thread_;
};

// A blocking keep-alive client.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket_.set_option(tcp::no_delay(true));
  }
  // Sends one request and waits for its answer; the status.
  unsigned round_trip(const std::string& request) {
    asio::write(socket_, asio::buffer(request));
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    return res.result_int();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

std::string fill_request(int conn, int i) {
  // Each connection trades its own instrument, buying and selling in turn: every second fill
  // closes a round trip.
  std::string body = R"({"fill_id":"c)" + std::to_string(conn) + "-" + std::to_string(i) +
                     R"(","instrument":"NQ )" + std::to_string(conn) + R"(","account":"SIM101","side":")" +
                     (i % 2 == 0 ? "buy" : "sell") + R"(","size":1,"price":)" +
                     std::to_string(21000 + i % 7) + R"(,"timestamp":"2025-05-01T14:03:22Z"})";
  return "POST /v1/fills HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kToken) +
         "\r\nx-velto-sidecar: bench/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kHealthRequest = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                   std::string(kToken) + "\r\nx-velto-sidecar: bench/1.0\r\n\r\n";

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

void install_logging() {
  static bool once = [] {
    velto_log::install(velto_log::Filter::parse("info,qz_core=debug"), {std::make_shared<DropSink>()});
    return true;
  }();
  (void)once;
}

std::atomic<int> g_run{0};

struct LoadResult {
  double seconds = 0;
  std::vector<double> latencies_us;
  int failures = 0;
};

// `connections` clients post `total` fills between them, each waiting for its answer.
LoadResult fill_load(std::uint16_t port, int connections, int total) {
  int run = g_run++;
  std::vector<std::vector<double>> per(static_cast<std::size_t>(connections));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      Client client(port);
      int conn = run * 1000 + c;
      auto& lat = per[static_cast<std::size_t>(c)];
      for (int i = 0; i < total / connections; ++i) {
        std::string req = fill_request(conn, i);
        auto t0 = Clock::now();
        if (client.round_trip(req) != 202) ++failures;
        lat.push_back(micros(Clock::now() - t0));
      }
    });
  }
  for (auto& t : threads)
    t.join();
  LoadResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& v : per)
    r.latencies_us.insert(r.latencies_us.end(), v.begin(), v.end());
  r.failures = failures;
  return r;
}

void report_fills(benchmark::State& state, LoadResult r) {
  state.counters["fills_per_s"] = static_cast<double>(r.latencies_us.size()) / r.seconds;
  state.counters["p50_us"] = percentile(r.latencies_us, 0.50);
  state.counters["p99_us"] = percentile(r.latencies_us, 0.99);
  state.counters["failures"] = r.failures;
}

template <class Server>
void BM_Fills(benchmark::State& state) {
  install_logging();
  Server server;
  int connections = static_cast<int>(state.range(0));
  for (auto _ : state)
    report_fills(state, fill_load(server.port(), connections, kFillsPerRun));
}

// Health polls on their own connection while fills flow on others.
template <class Server>
void BM_HealthWhileFillsFlow(benchmark::State& state) {
  install_logging();
  Server server;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<long> fills{0};
    int run = g_run++;
    std::vector<std::thread> posters;
    for (int c = 0; c < kHealthLoadConnections; ++c) {
      posters.emplace_back([&, c] {
        Client client(server.port());
        for (int i = 0; !stop; ++i) {
          client.round_trip(fill_request(run * 1000 + c, i));
          ++fills;
        }
      });
    }
    Client health(server.port());
    std::vector<double> lat;
    auto start = Clock::now();
    for (int i = 0; i < kHealthPolls; ++i) {
      auto t0 = Clock::now();
      health.round_trip(kHealthRequest);
      lat.push_back(micros(Clock::now() - t0));
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& t : posters)
      t.join();
    state.counters["health_p50_us"] = percentile(lat, 0.50);
    state.counters["health_p99_us"] = percentile(lat, 0.99);
    state.counters["fills_per_s"] = static_cast<double>(fills.load()) / seconds;
  }
}

}  // namespace

BENCHMARK(BM_Fills<VeltoServer>)
    ->Name("Fills/velto")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fills<BareServer>)
    ->Name("Fills/bare_beast")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HealthWhileFillsFlow<VeltoServer>)
    ->Name("HealthWhileFills/velto")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HealthWhileFillsFlow<BareServer>)
    ->Name("HealthWhileFills/bare_beast")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
