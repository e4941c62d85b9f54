#include "tradovate_connector/runtime/endpoints.hpp"

namespace tradovate_connector::runtime {

Endpoints endpoints_for(Environment env) {
  switch (env) {
    case Environment::Demo:
      return {VELTO_TRADOVATE_DEMO_REST, VELTO_TRADOVATE_DEMO_WS, VELTO_TRADOVATE_DEMO_MD};
    case Environment::Live:
      return {VELTO_TRADOVATE_LIVE_REST, VELTO_TRADOVATE_LIVE_WS, VELTO_TRADOVATE_LIVE_MD};
    case Environment::Staging:
      return {VELTO_TRADOVATE_STAGING_REST, VELTO_TRADOVATE_STAGING_WS, VELTO_TRADOVATE_STAGING_MD};
  }
  return {VELTO_TRADOVATE_DEMO_REST, VELTO_TRADOVATE_DEMO_WS, VELTO_TRADOVATE_DEMO_MD};
}

}  // namespace tradovate_connector::runtime
