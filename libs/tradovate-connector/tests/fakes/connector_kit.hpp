#pragma once

// The whole connector against the fake platform, the fake REST API and a fake ingest API: a
// scripted token source, a platform script that plays the server's side of a session, and ways to
// wait for what the connector publishes.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/async_runtime.hpp"
#include "velto_testing/http_server.hpp"
#include "fakes/test_clock.hpp"
#include "fakes/ws_server.hpp"
#include "tradovate_connector/runtime/connector.hpp"

namespace fakes {

using namespace std::chrono_literals;

// Answers the scripted results in order, the last one for every call after; counts the calls.
class ScriptedTokens final : public tradovate_connector::TokenSource {
 public:
  using Answer = std::expected<std::string, tradovate_connector::TokenError>;
  explicit ScriptedTokens(std::vector<Answer> script = {std::string("platform-token")})
      : script_(std::move(script)) {}

  boost::asio::awaitable<Answer> access_token() override {
    int n = calls++;
    std::function<void(int)> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_call_;
    }
    if (hook) hook(n);
    co_return script_[std::min<std::size_t>(static_cast<std::size_t>(n), script_.size() - 1)];
  }
  boost::asio::awaitable<void> invalidate() override {
    ++invalidations;
    co_return;
  }
  // Runs at every access_token call with its number (from 0), before the answer.
  void on_call(std::function<void(int)> hook) {
    std::lock_guard lock(mu_);
    on_call_ = std::move(hook);
  }

  std::atomic<int> calls{0};
  std::atomic<int> invalidations{0};

 private:
  std::vector<Answer> script_;
  std::mutex mu_;
  std::function<void(int)> on_call_;
};

inline tradovate_connector::TokenError penalty(std::chrono::nanoseconds wait) {
  return {tradovate_connector::TokenError::Kind::Penalty, {}, wait};
}
inline tradovate_connector::TokenError terminal(std::string text) {
  return {tradovate_connector::TokenError::Kind::Terminal, std::move(text), {}};
}

// Waits on the test's thread until `pred` holds; false at the limit.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The trading session's server side: the open frame on connect, then answers to authorize and
// the synchronisation request (both 200 unless set), an `h` for every client heartbeat.
struct TradingScript {
  bool send_open = true;
  int authorize_status = 200;
  // The data frame that answers request 2; empty: an empty snapshot.
  std::string snapshot;
  bool answer_heartbeats = true;

  void install(FakePlatform& platform) const {
    TradingScript s = *this;
    if (s.snapshot.empty())
      s.snapshot = R"(a[{"i":2,"s":200,"d":{"accounts":[],"contracts":[],"fills":[]}}])";
    platform.on_connect([s](Peer& p) {
      if (s.send_open) p.send("o");
    });
    platform.on_frame([s](Peer& p, const std::string& frame) {
      if (frame.starts_with("authorize\n")) {
        p.send("a[{\"i\":1,\"s\":" + std::to_string(s.authorize_status) + "}]");
      } else if (frame.starts_with("user/syncrequest\n")) {
        p.send(s.snapshot);
      } else if (frame == "[]" && s.answer_heartbeats) {
        p.send("h");
      }
    });
  }
};

// Timings of a tenth of the real ones, for tests that run sessions to their ends.
inline tradovate_connector::runtime::Timings tenth_timings() {
  tradovate_connector::runtime::Timings t;
  t.connect_limit = 1500ms;
  t.open_deadline = 1s;
  t.heartbeat = 250ms;
  t.liveness = 1s;
  t.md_liveness = 3s;
  t.close_limit = 200ms;
  t.reconnect_unit = 10ms;
  t.penalty_floor = 10ms;
  t.shutdown_grace = 2s;
  t.http_limit = 2s;
  return t;
}

// One connector with its fakes. The connector gets an empty market-data URL unless told.
struct ConnectorRun {
  ConnectorRun() { ingest.answer_all(velto_testing::Reply::json(202, R"({"status":"accepted"})")); }

  tradovate_connector::ConnectorConfig config() const {
    tradovate_connector::ConnectorConfig c;
    c.endpoints = {rest.base_url(), ws_url.empty() ? platform.url() : ws_url, md_url};
    c.accounts = accounts;
    c.ingest_url = ingest_url.empty() ? ingest.base_url() : ingest_url;
    c.ingest_token = ingest_token;
    c.environment = tradovate_connector::Environment::Demo;
    return c;
  }
  void start(tradovate_connector::runtime::Timings timings = tenth_timings()) {
    handle.emplace(tradovate_connector::runtime::spawn(
        config(), tokens,
        tradovate_connector::runtime::Services{rt.tasks(), rt.blocking(), timings, ca_file}));
  }
  tradovate_connector::ConnectorState::Kind kind() const { return handle->state().kind; }
  bool wait_for(tradovate_connector::ConnectorState::Kind k, std::chrono::milliseconds limit = 10s) const {
    return eventually([&] { return kind() == k; }, limit);
  }
  // The run task and every child holding the token source have ended.
  bool wait_ended(std::chrono::milliseconds limit = 10s) const {
    return eventually([&] { return tokens.use_count() == 1; }, limit);
  }

  FakePlatform platform;
  velto_testing::HttpServer ingest;
  velto_testing::HttpServer rest;
  std::string ws_url;      // empty: the fake platform's
  std::string ingest_url;  // empty: the fake ingest API's
  std::string ingest_token = "ingest-token";
  std::string md_url;
  std::vector<std::string> accounts = {"DEMO-1234-56"};
  std::optional<std::filesystem::path> ca_file;
  std::shared_ptr<ScriptedTokens> tokens = std::make_shared<ScriptedTokens>();
  AsyncRuntime rt;
  std::optional<tradovate_connector::runtime::ConnectorHandle> handle;
};

}  // namespace fakes
