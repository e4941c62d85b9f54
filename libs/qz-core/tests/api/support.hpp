#pragma once

// A running local API over a temporary data folder and a real journal, and a small HTTP client
// that speaks to it over a real loopback socket.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "qz_core/api/service.hpp"
#include "qz_core/store/settings.hpp"
#include "qz_core/store/store.hpp"
#include "store/db.hpp"
#include "velto_base/thread.hpp"
#include "velto_testing/temp_dir.hpp"

namespace api_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace api = qz_core::api;
namespace store = qz_core::store;
using asio::ip::tcp;

inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A listener on a port the kernel picks, so that tests running side by side never collide.
struct TakenPort {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

inline std::uint16_t free_port() {
  TakenPort t;
  return t.port();
}

struct Response {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool keep_alive = true;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One connection to the service.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  Response read_response(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    parser.skip(head);
    http::read(socket_, buffer_, parser);
    Response r;
    auto& msg = parser.get();
    r.status = msg.result_int();
    for (const auto& f : msg) {
      std::string name(f.name_string());
      for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace(name, std::string(f.value()));
    }
    r.body = msg.body();
    r.keep_alive = msg.keep_alive();
    return r;
  }

  // One request; `headers` are written as given (with Content-Length added for a body).
  Response request(std::string_view method, std::string_view target, std::vector<std::string> headers = {},
                   std::optional<std::string> body = std::nullopt) {
    send(format(method, target, headers, body));
    return read_response(method == "HEAD");
  }

  static std::string format(std::string_view method, std::string_view target,
                            const std::vector<std::string>& headers, const std::optional<std::string>& body) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers)
      out += h + "\r\n";
    if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    out += "\r\n";
    if (body) out += *body;
    return out;
  }

  // True when the server has closed the connection (after any bytes already buffered).
  bool closed_by_server() {
    if (buffer_.size() > 0) return false;
    char c;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

inline std::string bearer(std::string_view token = kToken) {
  return "Authorization: Bearer " + std::string(token);
}
inline const std::string kJson = "Content-Type: application/json";

// A clip-job sink that only remembers the trades handed to it.
struct RecordingJobs : api::ClipJobs {
  std::mutex mu;
  std::vector<qz_core::Trade> trades;
  void spawn(qz_core::Trade trade) override {
    std::lock_guard lock(mu);
    trades.push_back(std::move(trade));
  }
  std::vector<qz_core::Trade> taken() {
    std::lock_guard lock(mu);
    return trades;
  }
};

// The service on a real socket, with a real journal in a temporary data folder.
class Harness {
 public:
  struct Options {
    std::optional<std::vector<std::uint16_t>> candidates;  // default: one free port
    std::chrono::milliseconds busy_timeout{200};
    std::size_t worker_threads = 2;
    std::function<velto_time::Instant()> now;
    bool data_dir_is_file = false;
    // The real clip jobs over an empty live view, instead of `jobs`.
    bool real_clip_jobs = false;
    api::ConnectionTimeouts timeouts;
  };

  Harness() : Harness(Options{}) {}
  explicit Harness(Options options) : options_(std::move(options)) {
    data_dir_ = tmp_ / "Velto";
    store::OpenOptions so;
    so.busy_timeout = options_.busy_timeout;
    auto opened = store::open(tmp_ / "app.db", so);
    if (!opened) throw std::runtime_error(opened.error().chain());
    store_ = std::make_shared<store::Store>(std::move(*opened));
    engine_ = std::make_shared<api::SharedEngine>();
    engine_->engine = qz_core::roundtrip::engine_new(qz_core::roundtrip::default_roots());
    if (options_.data_dir_is_file) velto_testing::write_file(data_dir_, "not a folder");
  }

  ~Harness() { stop(); }

  // Starts the API thread; answers the bound port, or nullopt when the thread ended without
  // serving.
  std::optional<std::uint16_t> start() {
    api::ServiceInputs in;
    in.events = [this](std::string_view name, const velto_json::Value& payload) -> velto_base::Status {
      std::lock_guard lock(mu_);
      events_.push_back(std::string(name) + " " + velto_json::to_string(payload));
      return {};
    };
    in.data_dir = data_dir_;
    in.clips_root = tmp_ / "clips";
    in.token = kToken;
    in.engine = engine_;
    in.store = store_;
    if (options_.real_clip_jobs) {
      in.footage = std::make_shared<qz_core::orchestrator::SnapshotView>(
          std::vector<qz_core::footage::SessionSource>{});
      in.clip_timing = clip_timing;
      in.inflight = inflight;
    } else {
      in.clip_jobs = jobs;
    }
    in.candidates = options_.candidates ? *options_.candidates : std::vector<std::uint16_t>{free_port()};
    in.worker_threads = options_.worker_threads;
    in.stop = stop_.get_token();
    in.now = options_.now;
    in.identity_log = &identity_log;
    in.registries = &registries;
    in.timeouts = options_.timeouts;

    auto serving = std::make_shared<std::promise<std::optional<std::uint16_t>>>();
    auto answered = std::make_shared<std::once_flag>();
    in.on_serving = [serving, answered](std::uint16_t p) {
      std::call_once(*answered, [&] { serving->set_value(p); });
    };
    auto result = serving->get_future();
    auto thread =
        velto_base::spawn_thread({.name = "test-api"}, [in = std::move(in), serving, answered]() mutable {
          api::api_thread_main(std::move(in));
          std::call_once(*answered, [&] { serving->set_value(std::nullopt); });
        });
    if (!thread) throw std::runtime_error(thread.error().chain());
    thread_ = std::move(*thread);
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      throw std::runtime_error("the API did not start");
    port_ = result.get();
    return port_;
  }

  void stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the API thread to end by itself.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return *port_; }
  Client client() const { return Client(*port_); }
  api::SharedEngine& engine() const { return *engine_; }

  template <class T>
  T query_one(const std::string& sql, T (*read)(const store::Statement&)) {
    auto r = store_->with_lock([&](store::Connection& conn) {
      return store::query_optional(
          conn, sql, {}, [&](const store::Statement& row) -> velto_base::Result<T> { return read(row); });
    });
    if (!r || !*r) throw std::runtime_error("query failed: " + sql);
    return **r;
  }
  std::int64_t count(const std::string& table) {
    return query_one<std::int64_t>("SELECT COUNT(*) FROM " + table,
                                   [](const store::Statement& r) { return r.integer(0).value(); });
  }

  // The journal's sidecars_seen entries as "platform version" (with " heartbeats" when set).
  std::vector<std::string> sidecars_seen() {
    auto seen = store::load_sidecars_seen(*store_);
    if (!seen) throw std::runtime_error(seen.error().chain());
    std::vector<std::string> out;
    for (const auto& e : *seen)
      out.push_back(e.platform + " " + e.version + (e.heartbeats ? " heartbeats" : ""));
    return out;
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::optional<qz_core::roundtrip::PositionState> open_position(const std::string& instrument,
                                                                 const std::string& account) {
    std::lock_guard lock(engine_->mutex);
    auto it = engine_->engine.positions.find({instrument, account});
    if (it == engine_->engine.positions.end()) return std::nullopt;
    return it->second;
  }

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& root() const { return tmp_.path(); }
  store::Store& journal() { return *store_; }
  std::shared_ptr<store::Store> shared_journal() { return store_; }

  std::shared_ptr<RecordingJobs> jobs = std::make_shared<RecordingJobs>();
  std::shared_ptr<qz_core::clip::SharedClipTiming> clip_timing =
      std::make_shared<qz_core::clip::SharedClipTiming>();
  qz_core::recovery::InflightHandle inflight = qz_core::recovery::make_inflight_counter();
  api::IdentityLog identity_log;
  api::SidecarRegistries registries;

 private:
  Options options_;
  velto_testing::TempDir tmp_;
  std::filesystem::path data_dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<api::SharedEngine> engine_;
  std::stop_source stop_;
  velto_base::Thread thread_;
  std::optional<std::uint16_t> port_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

inline std::string fill_json(const std::string& id, const std::string& side, unsigned size, double price,
                             const std::string& ts = "2025-05-01T14:03:22Z",
                             const std::string& instrument = "NQ 03-25",
                             const std::string& account = "SIM101") {
  return R"({"fill_id":")" + id + R"(","instrument":")" + instrument + R"(","account":")" + account +
         R"(","side":")" + side + R"(","size":)" + std::to_string(size) + R"(,"price":)" +
         std::to_string(price) + R"(,"timestamp":")" + ts + R"("})";
}

}  // namespace api_test
