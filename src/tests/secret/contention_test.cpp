// Waits on the network and the credential store against the trading session: the program's own
// runtime (two async threads here), its door and its connector configuration, with the fill intake
// and the platform's REST API holding every request unanswered.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/credentials.hpp"
#include "commands/door.hpp"
#include "fakes/connector_kit.hpp"
#include "keyring.hpp"
#include "qz_core/sidecar/endpoint.hpp"
#include "secret/secret.hpp"
#include "shell/runtime/runtime.hpp"
#include "tradovate/lifecycle.hpp"
#include "tradovate/link_settings.hpp"
#include "tradovate/tokens.hpp"
#include "velto_testing/http_server.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
namespace secret = app::secret;
namespace tradovate = app::tradovate;
using Kind = tradovate::ConnectorState::Kind;

// Answers the first call of a command through the sink.
class FirstAnswer : public shell::bridge::ReplySink {
 public:
  explicit FirstAnswer(std::shared_ptr<std::promise<std::string>> answer) : answer_(std::move(answer)) {}
  void resolve(std::string json_text) override { answer_->set_value(std::move(json_text)); }
  void reject(std::string text) override { answer_->set_value("error: " + text); }

 private:
  std::shared_ptr<std::promise<std::string>> answer_;
};

// One known contract with a fill (posted to the intake at once), and the account the link opts in.
constexpr std::string_view kSnapshot =
    R"(a[{"i":2,"s":200,"d":{"contracts":[{"id":3517,"name":"ESM4"}],"accounts":[{"id":11,"name":"A-1"}],)"
    R"("orders":[],"fills":[{"id":4123,"contractId":3517,"accountId":11,"action":"Buy","qty":1,)"
    R"("price":5201.25,"timestamp":"2024-05-01T13:45:10.250Z"}]}}])";

// A fill of a contract the session has not seen: its name is looked up on the REST API.
std::string fill_of_unknown_contract(int id, int contract) {
  return R"(a[{"e":"props","d":{"entityType":"fill","entity":{"id":)" + std::to_string(id) +
         R"(,"contractId":)" + std::to_string(contract) +
         R"(,"accountId":11,"action":"Buy","qty":1,"price":100.5,"timestamp":"2024-05-01T13:46:00Z"}}}])";
}

class Contention : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { secret_test::Keyring::instance(); }
  void SetUp() override {
    auto started = shell::runtime::AsyncRuntime::start(2);
    ASSERT_TRUE(started) << started.error().chain();
    runtime = std::move(*started);
    door = std::make_shared<app::commands::Door>(app::commands::runtime_hooks(*runtime, [] { return true; }));
    app::commands::bind_credential_commands(*door, runtime->blocking_pool());

    ASSERT_TRUE(tradovate::save_settings(
        {.enabled = true, .environment = tradovate::Environment::Demo, .accounts = {"A-1"}}));
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_TRUE(tradovate::save_tokens({"tv-token", "refresh-1", now + 3600}));
    ASSERT_TRUE(secret::write_blocking("sb-x-auth-token", "page-session"));
    ASSERT_TRUE(qz_core::sidecar::write_endpoint(data_root.path(), intake.port(), "intake-token"));

    fakes::TradingScript script;
    script.snapshot = std::string(kSnapshot);
    script.install(platform);
    md.on_connect([](fakes::Peer& p) { p.send("o"); });
    intake.answer_all(velto_testing::Reply::silent());
    rest.answer_all(velto_testing::Reply::silent());

    auto config = tradovate::runtime_config(*runtime, data_root.path());
    config.endpoints = [this](tradovate_connector::Environment) {
      return tradovate_connector::Endpoints{rest.base_url(), platform.url(), md.url()};
    };
    config.timings = fakes::tenth_timings();
    config.timings.http_limit = 60s;  // held for the whole test
    config.extra_ca_file = ca.ca_file;
    config.tokens.extra_ca_file = ca.ca_file;
    tradovate::CONNECTOR.configure(std::move(config));
  }
  void TearDown() override {
    secret::use_store(nullptr);
    tradovate::on_recording_changed(false);
    tradovate::CONNECTOR.configure({});
    for (std::string_view key : {"tradovate.oauth", "tradovate.settings", "sb-x-auth-token"})
      EXPECT_TRUE(secret::delete_blocking(key));
  }

  // Calls an asynchronous command as the page does; its answer, or "(no answer)" after `limit`.
  std::string call(std::string command, std::string json, std::chrono::milliseconds limit = 5s) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto answered = answer->get_future();
    shell::bridge::Invocation inv{
        .command = std::move(command),
        .payload = shell::bridge::Payload(shell::bridge::JsonPayload{std::move(json)}),
        .window_label = "main",
        .origin = "velto://app",
        .reply = shell::bridge::Reply(std::make_shared<FirstAnswer>(answer))};
    EXPECT_TRUE(door->invoke(inv));
    if (answered.wait_for(limit) != std::future_status::ready) return "(no answer)";
    return answered.get();
  }

  // The runtime outlives the servers: what waits on them ends when they go.
  std::unique_ptr<shell::runtime::AsyncRuntime> runtime;
  std::shared_ptr<app::commands::Door> door;
  velto_testing::TempDir dir;
  velto_testing::TempDir data_root;
  velto_testing::TestCa ca = velto_testing::make_test_ca(dir.path());
  fakes::FakePlatform platform{ca};
  fakes::FakePlatform md{ca};
  velto_testing::HttpServer rest{ca};
  velto_testing::HttpServer intake;
};

// With a fill held at the intake and three contract lookups held at the REST API, the session's
// heartbeats keep their period and the page's commands still answer: every wait is on the blocking
// pool, none on the two threads of the session.
TEST_F(Contention, HeldRequestsLeaveTheHeartbeatsAndTheCommandsOnTime) {
  tradovate::on_recording_changed(true);
  auto session = platform.peer(0);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->wait_for_frame("user/syncrequest", 5s));
  for (int i = 0; i < 3; ++i)
    session->send(fill_of_unknown_contract(7001 + i, 9001 + i));
  EXPECT_TRUE(intake.wait_for(1, 10s)) << "the snapshot's fill is posted";
  EXPECT_TRUE(rest.wait_for(3, 10s)) << "each unknown contract is looked up at once; " << rest.count()
                                     << " asked";

  // From now on every request is held.
  const auto held_from = std::chrono::steady_clock::now();
  const auto heartbeats_after = [&] {
    std::vector<std::chrono::steady_clock::time_point> at;
    for (const auto& f : session->frames())
      if (f.text == "[]" && f.at >= held_from) at.push_back(f.at);
    return at;
  };
  EXPECT_EQ(call("tradovate_status", "{}"),
            R"({"connected":true,"authorized":true,"error":null,"marketData":null})");
  EXPECT_EQ(call("secret_get", R"({"key":"sb-x-auth-token"})"), R"("page-session")");
  ASSERT_TRUE(fakes::eventually([&] { return heartbeats_after().size() >= 6; }, 10s))
      << heartbeats_after().size() << " heartbeats while the requests were held";
  const auto beats = heartbeats_after();
  // Within the session's liveness limit of each other: the platform never sees a dead session.
  const auto limit = fakes::tenth_timings().liveness;
  EXPECT_LT(beats.front() - held_from, limit);
  for (std::size_t i = 1; i < beats.size(); ++i)
    EXPECT_LT(beats[i] - beats[i - 1], limit) << "heartbeat " << i;
  EXPECT_EQ(tradovate::status_state().kind, Kind::Connected);
}

// A credential store that fails by throwing: the command answers with the task's failure.
class ThrowingStore final : public shell::credentials::CredentialStore {
 public:
  velto_base::Result<std::optional<std::string>> get(std::string_view) override {
    throw std::runtime_error("keyring daemon went away");
  }
  velto_base::Status set(std::string_view, std::string_view) override {
    throw std::runtime_error("keyring daemon went away");
  }
  velto_base::Status remove(std::string_view) override {
    throw std::runtime_error("keyring daemon went away");
  }
};

TEST_F(Contention, AStoreTaskThatFailsAnswersWithItsFailure) {
  secret::use_store(std::make_shared<ThrowingStore>());
  const std::string failed =
      R"(error: secret task failed: task panicked with message "keyring daemon went away")";
  EXPECT_EQ(call("secret_get", R"({"key":"sb-x-auth-token"})"), failed);
  EXPECT_EQ(call("secret_set", R"({"key":"sb-x-auth-token","value":"v"})"), failed);
  EXPECT_EQ(call("secret_delete", R"({"key":"sb-x-auth-token"})"), failed);
}

}  // namespace
