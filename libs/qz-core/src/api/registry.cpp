#include "qz_core/api/registry.hpp"

#include "qz_core/sidecar/endpoint.hpp"

namespace qz_core::api {

using std::chrono::steady_clock;

namespace {

template <class D>
std::uint64_t whole_secs(D d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

constexpr std::uint64_t kLiveSecs = 45;
constexpr std::uint64_t kLastSeenEverySecs = 60;
constexpr std::uint64_t kOfferSecs = 30;

}  // namespace

SidecarRegistries::SidecarRegistries(Clock clock, NonceSource nonces)
    : clock_(clock ? std::move(clock) : Clock([] { return steady_clock::now(); })),
      nonces_(nonces ? std::move(nonces) : NonceSource([] { return sidecar::new_token(); })) {}

bool SidecarRegistries::note_liveness(std::string_view platform, std::string_view version,
                                      const std::optional<std::string>& account_filter, bool ingest) {
  auto now = clock_();
  std::lock_guard lock(liveness_mu_);
  auto it = liveness_.find(platform);
  auto time_rule = [&](const LivenessEntry& e) {
    return !e.last_seen_written || whole_secs(now - *e.last_seen_written) >= kLastSeenEverySecs;
  };
  bool due;
  if (it == liveness_.end()) {
    LivenessEntry e;
    e.ingest_seen = ingest;
    e.heartbeats = !ingest;
    e.account_filter = account_filter;
    it = liveness_.emplace(std::string(platform), std::move(e)).first;
    due = true;
  } else {
    LivenessEntry& e = it->second;
    if (ingest) {
      e.ingest_seen = true;
      due = time_rule(e);
    } else {
      bool first_heartbeat = !e.heartbeats;
      e.heartbeats = true;
      due = first_heartbeat || time_rule(e);
    }
    if (account_filter) e.account_filter = account_filter;
  }
  LivenessEntry& e = it->second;
  e.version = std::string(version);
  e.last_request = now;
  if (due) e.last_seen_written = now;
  return due;
}

std::vector<LivenessSnapshotEntry> SidecarRegistries::liveness_snapshot() const {
  auto now = clock_();
  std::vector<LivenessSnapshotEntry> out;
  std::lock_guard lock(liveness_mu_);
  out.reserve(liveness_.size());
  for (const auto& [platform, e] : liveness_) {
    std::uint64_t since = whole_secs(now - e.last_request);
    out.push_back(LivenessSnapshotEntry{platform, e.version, e.account_filter, since, since < kLiveSecs,
                                        e.ingest_seen, e.heartbeats, e.test_passed});
  }
  return out;
}

std::pair<std::string, TestReplyReceiver> SidecarRegistries::begin_test(std::string_view platform) {
  std::string nonce = nonces_();
  auto [sender, receiver] = velto_base::make_reply<IntegrationTestResult>();
  std::vector<PendingTest> superseded;
  {
    std::lock_guard lock(tests_mu_);
    for (auto it = tests_.begin(); it != tests_.end();) {
      if (it->second.platform == platform) {
        superseded.push_back(std::move(it->second));
        it = tests_.erase(it);
      } else {
        ++it;
      }
    }
    tests_.insert_or_assign(nonce, PendingTest{std::string(platform), clock_(), false, std::move(sender)});
  }
  // The older waiters see their channels close once `superseded` goes, outside the lock.
  return {std::move(nonce), std::move(receiver)};
}

std::optional<std::string> SidecarRegistries::pending_test_for(std::string_view platform) {
  auto now = clock_();
  std::lock_guard lock(tests_mu_);
  for (auto& [nonce, test] : tests_) {
    if (test.platform == platform && !test.picked_up && whole_secs(now - test.started) < kOfferSecs) {
      test.picked_up = true;
      return nonce;
    }
  }
  return std::nullopt;
}

bool SidecarRegistries::complete_test(std::string_view nonce, std::string_view account,
                                      std::string_view instrument) {
  PendingTest test;
  {
    std::lock_guard lock(tests_mu_);
    auto it = tests_.find(nonce);
    if (it == tests_.end()) return false;
    test = std::move(it->second);
    tests_.erase(it);
  }
  std::string version;
  {
    std::lock_guard lock(liveness_mu_);
    if (auto it = liveness_.find(test.platform); it != liveness_.end()) {
      it->second.test_passed = true;
      version = it->second.version;
    }
  }
  auto elapsed = clock_() - test.started;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::move(test.reply)
      .send(test_result::Pass{std::string(account), std::string(instrument), std::move(version),
                              ms < 0 ? 0 : static_cast<std::uint64_t>(ms)});
  return true;
}

bool SidecarRegistries::reject_test(std::string_view nonce, std::string_view reason) {
  PendingTest test;
  {
    std::lock_guard lock(tests_mu_);
    auto it = tests_.find(nonce);
    if (it == tests_.end()) return false;
    test = std::move(it->second);
    tests_.erase(it);
  }
  std::move(test.reply).send(test_result::Rejected{std::string(reason)});
  return true;
}

IntegrationTestResult SidecarRegistries::end_test(std::string_view nonce, std::string_view platform) {
  bool picked_up = false;
  {
    PendingTest test;
    std::lock_guard lock(tests_mu_);
    auto it = tests_.find(nonce);
    if (it != tests_.end()) {
      picked_up = it->second.picked_up;
      test = std::move(it->second);
      tests_.erase(it);
    }
  }
  if (!picked_up) return test_result::NoResponse{};
  for (auto& entry : liveness_snapshot()) {
    if (entry.platform == platform) {
      if (entry.account_filter) return test_result::Filtered{std::move(*entry.account_filter)};
      break;
    }
  }
  return test_result::PickedUpSilent{};
}

SidecarRegistries& registries() {
  static SidecarRegistries instance;
  return instance;
}

bool note_liveness(std::string_view platform, std::string_view version,
                   const std::optional<std::string>& account_filter, bool ingest) {
  return registries().note_liveness(platform, version, account_filter, ingest);
}
std::vector<LivenessSnapshotEntry> liveness_snapshot() {
  return registries().liveness_snapshot();
}
std::pair<std::string, TestReplyReceiver> begin_test(std::string_view platform) {
  return registries().begin_test(platform);
}
std::optional<std::string> pending_test_for(std::string_view platform) {
  return registries().pending_test_for(platform);
}
bool complete_test(std::string_view nonce, std::string_view account, std::string_view instrument) {
  return registries().complete_test(nonce, account, instrument);
}
bool reject_test(std::string_view nonce, std::string_view reason) {
  return registries().reject_test(nonce, reason);
}
IntegrationTestResult end_test(std::string_view nonce, std::string_view platform) {
  return registries().end_test(nonce, platform);
}

}  // namespace qz_core::api
