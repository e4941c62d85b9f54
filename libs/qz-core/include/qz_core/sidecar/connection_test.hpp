#pragma once

// The command test_integration: asks a platform's running sidecar for a test fill and says how
// far it got.

#include <chrono>
#include <string>
#include <string_view>

#include "qz_core/api/registry.hpp"

namespace qz_core::sidecar {

inline constexpr std::chrono::seconds kConnectionTestWait{30};

// Registers a test (superseding an earlier one of the platform, whose caller then answers
// no_response), waits for its result at most `wait`, woken the moment the result is sent, and
// otherwise ends the test with what the registry saw (no_response, filtered, picked_up_silent).
api::IntegrationTestResult test_integration(api::SidecarRegistries& registries, std::string_view platform,
                                            std::chrono::nanoseconds wait = kConnectionTestWait);
// The same on the process-wide registries.
api::IntegrationTestResult test_integration(std::string_view platform);

// {"result":"pass","account":...,"instrument":...,"version":...,"latency_ms":n},
// {"result":"filtered","account_filter":...}, {"result":"rejected","reason":...},
// {"result":"picked_up_silent"} or {"result":"no_response"}.
std::string to_json(const api::IntegrationTestResult& result);

}  // namespace qz_core::sidecar
