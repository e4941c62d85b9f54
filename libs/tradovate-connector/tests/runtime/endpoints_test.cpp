#include "tradovate_connector/runtime/endpoints.hpp"

#include <gtest/gtest.h>

namespace tradovate_connector::runtime {
namespace {

TEST(Endpoints, BuiltInRows) {
  for (Environment env : {Environment::Demo, Environment::Live, Environment::Staging}) {
    Endpoints e = endpoints_for(env);
    EXPECT_TRUE(e.rest_url.starts_with("https://")) << e.rest_url;
    EXPECT_EQ(e.rest_url.find('/', 8), std::string::npos) << "an origin without a path: " << e.rest_url;
    EXPECT_EQ(e.ws_url, "wss://" + e.rest_url.substr(8) + "/v1/websocket");
    EXPECT_TRUE(e.md_ws_url.starts_with("wss://") && e.md_ws_url.ends_with("/v1/websocket")) << e.md_ws_url;
  }
  EXPECT_EQ(endpoints_for(Environment::Live).md_ws_url, endpoints_for(Environment::Demo).md_ws_url);
  EXPECT_NE(endpoints_for(Environment::Staging).md_ws_url, endpoints_for(Environment::Demo).md_ws_url);
  EXPECT_NE(endpoints_for(Environment::Live).rest_url, endpoints_for(Environment::Demo).rest_url);
}

}  // namespace
}  // namespace tradovate_connector::runtime
