#pragma once

// Velto's own local ingest API (qz-core) on a port of its own, over a fresh journal in a
// temporary data root: what the connector's integration tests deliver to.

#include <boost/asio/ip/tcp.hpp>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qz_core/api/jobs.hpp"
#include "qz_core/api/service.hpp"
#include "qz_core/roundtrip/engine.hpp"
#include "qz_core/store/store.hpp"
#include "velto_base/thread.hpp"
#include "velto_json/value.hpp"
#include "velto_testing/temp_dir.hpp"

namespace integration {

using namespace std::chrono_literals;

inline constexpr const char* kToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

struct Jobs : qz_core::api::ClipJobs {
  std::mutex mu;
  std::vector<qz_core::Trade> trades;
  void spawn(qz_core::Trade trade) override {
    std::lock_guard lock(mu);
    trades.push_back(std::move(trade));
  }
};

// A port the kernel picked a moment ago (the API writes the port it was given into sidecar.json).
inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The local API on a port of its own over a fresh journal.
class LocalApi {
 public:
  LocalApi() {
    auto opened = qz_core::store::open(tmp_ / "app.db");
    if (!opened) throw std::runtime_error(opened.error().chain());
    store_ = std::make_shared<qz_core::store::Store>(std::move(*opened));
    engine_ = std::make_shared<qz_core::api::SharedEngine>();
    engine_->engine = qz_core::roundtrip::engine_new(qz_core::roundtrip::default_roots());

    qz_core::api::ServiceInputs in;
    in.events = [](std::string_view, const velto_json::Value&) -> velto_base::Status { return {}; };
    in.data_dir = data_dir();
    in.clips_root = tmp_ / "clips";
    in.token = kToken;
    in.engine = engine_;
    in.store = store_;
    in.clip_jobs = jobs_;
    in.candidates = {free_port()};
    in.worker_threads = 2;
    in.stop = stop_.get_token();
    auto serving = std::make_shared<std::promise<std::uint16_t>>();
    auto answered = std::make_shared<std::once_flag>();
    in.on_serving = [serving, answered](std::uint16_t p) {
      std::call_once(*answered, [&] { serving->set_value(p); });
    };
    auto port = serving->get_future();
    auto thread = velto_base::spawn_thread({.name = "test-api"}, [in = std::move(in)]() mutable {
      qz_core::api::api_thread_main(std::move(in));
    });
    if (!thread) throw std::runtime_error(thread.error().chain());
    thread_ = std::move(*thread);
    if (port.wait_for(30s) != std::future_status::ready)
      throw std::runtime_error("the local API did not start");
  }
  ~LocalApi() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  std::filesystem::path data_dir() const { return tmp_ / "Velto"; }
  qz_core::store::Store& store() { return *store_; }
  std::size_t trades() {
    std::lock_guard lock(jobs_->mu);
    return jobs_->trades.size();
  }
  // The round trips closed so far, in the order they closed.
  std::vector<qz_core::Trade> closed_trades() {
    std::lock_guard lock(jobs_->mu);
    return jobs_->trades;
  }

 private:
  velto_testing::TempDir tmp_;
  std::shared_ptr<qz_core::store::Store> store_;
  std::shared_ptr<qz_core::api::SharedEngine> engine_;
  std::shared_ptr<Jobs> jobs_ = std::make_shared<Jobs>();
  std::stop_source stop_;
  velto_base::Thread thread_;
};

// base_url and token of the endpoint file, as the application hands them to the connector.
inline std::pair<std::string, std::string> endpoint(const std::filesystem::path& data_dir) {
  auto v = velto_json::parse_value(velto_testing::read_file(data_dir / "sidecar.json"));
  if (!v) throw std::runtime_error("sidecar.json does not parse");
  return {v->find("base_url")->as_string(), v->find("token")->as_string()};
}

}  // namespace integration
