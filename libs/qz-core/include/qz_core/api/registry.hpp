#pragma once

// The in-memory sidecar liveness registry and the connection-test registry of the local API.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velto_base/channel.hpp"

namespace qz_core::api {

// The answer of a connection test.
namespace test_result {
struct Pass {
  std::string account;
  std::string instrument;
  std::string version;
  std::uint64_t latency_ms = 0;
  friend bool operator==(const Pass&, const Pass&) = default;
};
struct Filtered {
  std::string account_filter;
  friend bool operator==(const Filtered&, const Filtered&) = default;
};
struct Rejected {
  std::string reason;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct PickedUpSilent {
  friend bool operator==(const PickedUpSilent&, const PickedUpSilent&) = default;
};
struct NoResponse {
  friend bool operator==(const NoResponse&, const NoResponse&) = default;
};
}  // namespace test_result
using IntegrationTestResult = std::variant<test_result::Pass, test_result::Filtered, test_result::Rejected,
                                           test_result::PickedUpSilent, test_result::NoResponse>;

// A one-shot channel carrying one test result to the waiting test command.
using TestReplySender = velto_base::ReplySender<IntegrationTestResult>;
using TestReplyReceiver = velto_base::ReplyReceiver<IntegrationTestResult>;

struct LivenessEntry {
  std::string version;
  std::optional<std::string> account_filter;
  std::chrono::steady_clock::time_point last_request;
  std::optional<std::chrono::steady_clock::time_point> last_seen_written;
  bool ingest_seen = false;
  bool heartbeats = false;
  bool test_passed = false;
};

struct LivenessSnapshotEntry {
  std::string platform;
  std::string version;
  std::optional<std::string> account_filter;
  std::uint64_t since_secs = 0;
  bool live = false;
  bool ingest_seen = false;
  bool heartbeats = false;
  bool test_passed = false;
  friend bool operator==(const LivenessSnapshotEntry&, const LivenessSnapshotEntry&) = default;
};

struct PendingTest {
  std::string platform;
  std::chrono::steady_clock::time_point started;
  bool picked_up = false;
  TestReplySender reply;
};

// Both registries, each behind its own mutex; no operation holds both, and results are sent
// outside every lock. The clock is monotonic and injectable for tests.
class SidecarRegistries {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using NonceSource = std::function<std::string()>;

  // Defaults: the steady clock and sidecar::new_token.
  explicit SidecarRegistries(Clock clock = {}, NonceSource nonces = {});

  // Records one identified request; true when the platform's last_seen is due to be written.
  bool note_liveness(std::string_view platform, std::string_view version,
                     const std::optional<std::string>& account_filter, bool ingest);
  std::vector<LivenessSnapshotEntry> liveness_snapshot() const;

  // Registers a test of `platform`, replacing (and closing) any older one of the same platform.
  std::pair<std::string, TestReplyReceiver> begin_test(std::string_view platform);
  // The nonce to offer to the platform's health poll: once per test, while it is under 30 s old.
  std::optional<std::string> pending_test_for(std::string_view platform);
  // Resolve a test as passed / rejected; false when the nonce is not pending.
  bool complete_test(std::string_view nonce, std::string_view account, std::string_view instrument);
  bool reject_test(std::string_view nonce, std::string_view reason);
  // Removes a test whose wait ran out and says how far the sidecar got.
  IntegrationTestResult end_test(std::string_view nonce, std::string_view platform);

 private:
  Clock clock_;
  NonceSource nonces_;
  mutable std::mutex liveness_mu_;
  std::map<std::string, LivenessEntry, std::less<>> liveness_;
  std::mutex tests_mu_;
  std::map<std::string, PendingTest, std::less<>> tests_;
};

// The process-wide registries, made on first use, and the operations on them.
SidecarRegistries& registries();
bool note_liveness(std::string_view platform, std::string_view version,
                   const std::optional<std::string>& account_filter, bool ingest);
std::vector<LivenessSnapshotEntry> liveness_snapshot();
std::pair<std::string, TestReplyReceiver> begin_test(std::string_view platform);
std::optional<std::string> pending_test_for(std::string_view platform);
bool complete_test(std::string_view nonce, std::string_view account, std::string_view instrument);
bool reject_test(std::string_view nonce, std::string_view reason);
IntegrationTestResult end_test(std::string_view nonce, std::string_view platform);

}  // namespace qz_core::api
