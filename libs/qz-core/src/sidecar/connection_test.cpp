#include "qz_core/sidecar/connection_test.hpp"

#include <type_traits>

#include "velto_json/writer.hpp"

namespace qz_core::sidecar {

api::IntegrationTestResult test_integration(api::SidecarRegistries& registries, std::string_view platform,
                                            std::chrono::nanoseconds wait) {
  auto [nonce, reply] = registries.begin_test(platform);
  auto result = reply.recv_for(wait);
  if (result) return std::move(*result);
  // Timed out, or superseded (the registry dropped our sender).
  return registries.end_test(nonce, platform);
}

api::IntegrationTestResult test_integration(std::string_view platform) {
  return test_integration(api::registries(), platform);
}

std::string to_json(const api::IntegrationTestResult& result) {
  namespace tr = api::test_result;
  std::string out;
  velto_json::Writer w(out);
  w.begin_object();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, tr::Pass>) {
          w.key("result")
              .string("pass")
              .key("account")
              .string(r.account)
              .key("instrument")
              .string(r.instrument);
          w.key("version").string(r.version).key("latency_ms").unsigned_integer(r.latency_ms);
        } else if constexpr (std::is_same_v<T, tr::Filtered>) {
          w.key("result").string("filtered").key("account_filter").string(r.account_filter);
        } else if constexpr (std::is_same_v<T, tr::Rejected>) {
          w.key("result").string("rejected").key("reason").string(r.reason);
        } else if constexpr (std::is_same_v<T, tr::PickedUpSilent>) {
          w.key("result").string("picked_up_silent");
        } else {
          w.key("result").string("no_response");
        }
      },
      result);
  w.end_object();
  return out;
}

}  // namespace qz_core::sidecar
