#include "api/answers.hpp"
#include "qz_core/sidecar/endpoint.hpp"

namespace qz_core::api {

namespace vj = velto_json;

Answer health(ApiState& state, const Headers& headers) {
  if (!bearer_ok(headers, state.token)) return detail::unauthorized();
  identify_sidecar(state, headers, false);

  std::optional<std::string> nonce;
  if (auto platform = detail::identity_platform(headers))
    nonce = state.registries->pending_test_for(*platform);

  vj::Value::Array sidecars;
  for (auto& id : state.identity_log->identities())
    sidecars.emplace_back(std::move(id));
  return json_response(200, vj::Value::object({
                                {"status", vj::Value("ok")},
                                {"api_version", vj::Value(sidecar::kApiVersion)},
                                {"sidecars", vj::Value::array(std::move(sidecars))},
                                {"test_requested", vj::Value(nonce.has_value())},
                                {"test_nonce", nonce ? vj::Value(*nonce) : vj::Value()},
                            }));
}

}  // namespace qz_core::api
