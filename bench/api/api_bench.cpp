// The local API under load on loopback: fills per second, request latency (p50/p99) and CPU time
// per request with 1, 4 and 16 keep-alive connections, for fills that only open or add (second
// argument 0) and for fills of which every second one closes a round trip (1); and health-poll
// latency while fills flow on 1, 4 and 16 connections, freely and paced. Each load runs against
// the real service (real journal, real engine, logging at info into a sink that drops the lines)
// and, beside it, against the anchor: a Beast server on the same number of worker threads that
// stores each fill with one durable SQLite autocommit insert (a prepared statement on one
// connection, the journal's default settings) and answers 202, so the ratio shows Velto's own cost
// beyond the one write it cannot avoid. A bare server that stores nothing shows the HTTP floor.
// Both guard their connections with the service's idle and per-request deadlines, kept the way the
// service keeps them.
// The journal lives in $VELTO_BENCH_DIR (default: the temporary folder); on a real disk every
// stored fill costs a sync.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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
constexpr int kFillsPerRun = 480;   // each costs a sync on a real disk
constexpr int kHealthPolls = 1000;  // the p99 then rests on ten polls, not three
// Well under what either server takes on two cores (about 5,000 a second here).
constexpr int kPacedFillsPerSecond = 2000;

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

// The anchors guard their connections as the service does, so that like is compared with like:
// the service's idle and request times, kept by one timer per connection that closes the socket
// once the deadline set last has passed (setting it is a store, not a timer operation).
class Deadline {
 public:
  explicit Deadline(tcp::socket& socket) : socket_(socket), timer_(socket.get_executor()) {}
  void set(Clock::duration d) { at_ = Clock::now() + d; }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  static asio::awaitable<void> watch(std::shared_ptr<Deadline> self, Clock::duration cap) {
    while (!self->stopped_) {
      const auto now = Clock::now();
      if (now >= self->at_) {
        boost::system::error_code ignored;
        self->socket_.close(ignored);
        co_return;
      }
      self->timer_.expires_at(std::min(self->at_, now + cap));
      co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  tcp::socket& socket_;
  asio::steady_timer timer_;
  Clock::time_point at_ = Clock::time_point::max();
  bool stopped_ = false;
};

// Parses what the buffer holds and reads only while the parser needs more, as the service does,
// so that a request that came in one piece costs the anchors one read too.
asio::awaitable<boost::system::error_code> read_request(tcp::socket& socket, beast::flat_buffer& buffer,
                                                        http::request_parser<http::string_body>& parser) {
  for (;;) {
    if (parser.is_done()) co_return boost::system::error_code{};
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

// Serves one connection's requests with `answer` under the service's default timeouts.
template <class Answer>
asio::awaitable<void> serve_guarded(tcp::socket socket, Answer answer) {
  const api::ConnectionTimeouts times;
  auto deadline = std::make_shared<Deadline>(socket);
  asio::co_spawn(socket.get_executor(), Deadline::watch(deadline, std::min(times.idle, times.request)),
                 asio::detached);
  struct StopWatch {
    Deadline& d;
    ~StopWatch() { d.stop(); }
  } stop_watch{*deadline};
  beast::flat_buffer buffer;
  for (;;) {
    if (buffer.size() == 0) {
      deadline->set(times.idle);
      auto [fec, got] =
          co_await socket.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (fec) co_return;
      buffer.commit(got);
    }
    deadline->set(times.request);
    http::request_parser<http::string_body> parser;
    if (auto ec = co_await read_request(socket, buffer, parser); ec) co_return;
    http::response<http::string_body> res = answer(parser.get());
    auto [wec, wn] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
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
    co_await serve_guarded(std::move(socket), [](const http::request<http::string_body>& req) {
      bool post = req.method() == http::verb::post;
      http::response<http::string_body> res{post ? http::status::accepted : http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = post ? R"({"status":"accepted"})" : R"({"status":"ok"})";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      return res;
    });
  }

  asio::io_context workers_{static_cast<int>(kWorkers)};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  asio::io_context accept_io_{1};
  tcp::acceptor acceptor_;
  std::thread accept_thread_;
};

// The bare server plus one durable insert per fill, as the journal would do it.
class DurableServer {
 public:
  DurableServer() {
    if (sqlite3_open_v2((dir_.path() / "anchor.db").c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK ||
        sqlite3_exec(
            db_,
            "CREATE TABLE fills (fill_id TEXT PRIMARY KEY, instrument TEXT NOT NULL, account TEXT NOT "
            "NULL, side TEXT NOT NULL, size INTEGER NOT NULL, price REAL NOT NULL, timestamp TEXT NOT "
            "NULL)",
            nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "INSERT OR IGNORE INTO fills VALUES (?1, 'NQ', 'SIM101', 'buy', 1, 21000.0, ?2)",
                           -1, &insert_, nullptr) != SQLITE_OK)
      throw std::runtime_error("anchor journal");
    work_.emplace(asio::make_work_guard(workers_));
    for (std::size_t i = 0; i < kWorkers; ++i)
      threads_.emplace_back([this] { workers_.run(); });
    asio::co_spawn(accept_io_, accept(), asio::detached);
    accept_thread_ = std::thread([this] { accept_io_.run(); });
  }
  ~DurableServer() {
    asio::post(accept_io_, [this] { acceptor_.close(); });
    accept_thread_.join();
    work_.reset();
    workers_.stop();
    for (auto& t : threads_)
      t.join();
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  bool store(const std::string& body) {
    std::lock_guard lock(mu_);
    const std::string id = std::to_string(++next_id_);
    sqlite3_bind_text(insert_, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 2, body.data(), static_cast<int>(std::min<std::size_t>(body.size(), 30)),
                      SQLITE_TRANSIENT);
    const bool ok = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    return ok;
  }
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor_.async_accept(asio::make_strand(workers_), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    co_await serve_guarded(std::move(socket), [this](const http::request<http::string_body>& req) {
      bool post = req.method() == http::verb::post;
      bool stored = !post || store(req.body());
      http::response<http::string_body> res{!stored ? http::status::internal_server_error
                                            : post  ? http::status::accepted
                                                    : http::status::ok,
                                            req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = post ? R"({"status":"accepted"})" : R"({"status":"ok"})";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      return res;
    });
  }

  velto_testing::TempDir dir_{velto_testing::bench_parent(), "velto-api-anchor"};
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::mutex mu_;
  std::uint64_t next_id_ = 0;
  asio::io_context workers_{static_cast<int>(kWorkers)};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  asio::io_context accept_io_{1};
  tcp::acceptor acceptor_{accept_io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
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

std::string fill_request(int conn, int i, bool closing = true) {
  // Each connection trades its own instrument: buying only (every fill opens or adds), or buying
  // and selling in turn (every second fill closes a round trip).
  std::string body = R"({"fill_id":"c)" + std::to_string(conn) + "-" + std::to_string(i) +
                     R"(","instrument":"NQ )" + std::to_string(conn) + R"(","account":"SIM101","side":")" +
                     (!closing || i % 2 == 0 ? "buy" : "sell") + R"(","size":1,"price":)" +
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

// CPU time of the whole process (server and clients alike; the clients' share is the same
// against either server).
double process_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct LoadResult {
  double seconds = 0;
  double cpu_us = 0;
  std::vector<double> latencies_us;
  int failures = 0;
};

// `connections` clients post `total` fills between them, each waiting for its answer.
LoadResult fill_load(std::uint16_t port, int connections, int total, bool closing) {
  int run = g_run++;
  const double cpu0 = process_cpu_us();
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
        std::string req = fill_request(conn, i, closing);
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
  r.cpu_us = process_cpu_us() - cpu0;
  for (auto& v : per)
    r.latencies_us.insert(r.latencies_us.end(), v.begin(), v.end());
  r.failures = failures;
  return r;
}

void report_fills(benchmark::State& state, LoadResult r) {
  state.counters["fills_per_s"] = static_cast<double>(r.latencies_us.size()) / r.seconds;
  state.counters["p50_us"] = percentile(r.latencies_us, 0.50);
  state.counters["p99_us"] = percentile(r.latencies_us, 0.99);
  state.counters["cpu_us_per_req"] =
      r.cpu_us / static_cast<double>(std::max<std::size_t>(1, r.latencies_us.size()));
  state.counters["failures"] = r.failures;
}

// One fill and one health poll on a connection of their own before a load is timed, so that each
// server meets the load as it would after its first fill of the day: the service records the
// sidecar in its registry and prepares its statements then (once a run, not once a fill), the
// anchor prepares at its start. Without it the first fills of all 16 connections queue behind
// those writes, and 16 of a run's 480 fills are more than its p99.
void warm_up(std::uint16_t port) {
  Client client(port);
  if (client.round_trip(fill_request(999999, 0, false)) != 202 || client.round_trip(kHealthRequest) != 200)
    throw std::runtime_error("the warm-up was refused");
}

template <class Server>
void BM_Fills(benchmark::State& state) {
  install_logging();
  Server server;
  warm_up(server.port());
  int connections = static_cast<int>(state.range(0));
  const bool closing = state.range(1) != 0;
  for (auto _ : state)
    report_fills(state, fill_load(server.port(), connections, kFillsPerRun, closing));
}

// Health polls on their own connection while fills flow on range(0) others: as fast as they are
// answered, or, with range(1), paced to that many fills a second between them. Paced below what
// either server can take, both servers do the same work, so the polls compare like with like;
// flowing freely, the faster server also keeps the shared cores busier.
template <class Server>
void BM_HealthWhileFillsFlow(benchmark::State& state) {
  install_logging();
  Server server;
  warm_up(server.port());
  const int connections = static_cast<int>(state.range(0));
  const auto pace = state.range(1) > 0
                        ? std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(connections / double(state.range(1))))
                        : Clock::duration::zero();
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<long> fills{0};
    int run = g_run++;
    std::vector<std::thread> posters;
    for (int c = 0; c < connections; ++c) {
      posters.emplace_back([&, c] {
        Client client(server.port());
        auto next = Clock::now() + pace * c / connections;
        for (int i = 0; !stop; ++i) {
          if (pace > Clock::duration::zero()) {
            std::this_thread::sleep_until(next);
            next += pace;
          }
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

// Velto and its anchor one after the other for each load, so that both meet the same machine.
void register_fills() {
  for (int closing : {0, 1}) {
    for (int connections : {1, 4, 16}) {
      benchmark::RegisterBenchmark("Fills/velto", BM_Fills<VeltoServer>)
          ->Args({connections, closing})
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("Fills/anchor_durable_insert", BM_Fills<DurableServer>)
          ->Args({connections, closing})
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (int connections : {1, 16}) {
    benchmark::RegisterBenchmark("Fills/bare_beast", BM_Fills<BareServer>)
        ->Args({connections, 1})
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

void register_health() {
  for (int paced : {0, kPacedFillsPerSecond}) {
    for (int connections : {1, 4, 16}) {
      const char* velto = paced ? "HealthWhilePacedFills/velto" : "HealthWhileFills/velto";
      const char* anchor =
          paced ? "HealthWhilePacedFills/anchor_durable_insert" : "HealthWhileFills/anchor_durable_insert";
      benchmark::RegisterBenchmark(velto, BM_HealthWhileFillsFlow<VeltoServer>)
          ->Args({connections, paced})
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(anchor, BM_HealthWhileFillsFlow<DurableServer>)
          ->Args({connections, paced})
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_fills();
  register_health();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
