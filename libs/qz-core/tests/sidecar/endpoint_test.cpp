#include "qz_core/sidecar/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

#include "record_support.hpp"
#include "velto_time/time.hpp"

using namespace qz_core::sidecar;

using namespace record_support;

TEST(SidecarEndpoint, InfoReads) {
  auto ep = endpoint_info_from_json(R"({"base_url":"http://127.0.0.1:8765","token":"","api_version":"99"})");
  ASSERT_TRUE(ep);
  EXPECT_EQ(*ep, (EndpointInfo{"http://127.0.0.1:8765", "", "99"}));
  EXPECT_EQ(outcome(endpoint_info_from_json(R"({"base_url":"u","token":null})")),
            "invalid type: null, expected a string at line 1 column 28");
  EXPECT_EQ(outcome(endpoint_info_from_json("[]")),
            "invalid length 0, expected struct EndpointInfo with 3 elements at line 1 column 2");
}
