#include "qz_core/recovery/run_state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "record_support.hpp"
#include "velto_time/time.hpp"

using namespace qz_core::recovery;

using namespace record_support;

TEST(RecoveryRunState, Reads) {
  struct Case {
    const char* text;
    const char* expect;
  } run_states[] = {
      {R"({"clean":true,"pid":4294967296,"started_at":"x","version":"1"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"clean":0})", "invalid type: integer `0`, expected a boolean at line 1 column 10"},
      {R"({"clean":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 15"},
      {R"({"clean":true,"pid":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"([true])", "invalid length 1, expected struct RunState with 4 elements at line 1 column 6"},
      {R"({"clean":true,"pid":1,"started_at":"x"})", "missing field `version` at line 1 column 39"},
  };
  for (const auto& c : run_states)
    EXPECT_EQ(outcome(run_state_from_json(c.text)), c.expect) << c.text;
  auto rs = run_state_from_json(R"({"pid":0,"version":"1.2.3","clean":false,"started_at":"not a time"})");
  ASSERT_TRUE(rs);
  EXPECT_EQ(*rs, (RunState{false, 0, "not a time", "1.2.3"}));
}
