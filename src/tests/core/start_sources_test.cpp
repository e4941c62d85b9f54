#include "commands/start_sources.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StartSources, LaunchFailuresMapToWarningKinds) {
  const std::pair<const char*, const char*> cases[] = {
      {"not enough free disk space on the recording drive (150 MB free; recording needs more than 200 MB)",
       "disk-low"},
      {"Disk Space encoder", "disk-low"},
      {"x264 ENCODER open failed", "no-hw-encoder"},
      {"MFT ProcessInput: 0xC00D6D60", "no-hw-encoder"},
      {"no H.264 profile", "no-hw-encoder"},
      {"h264 missing", "no-hw-encoder"},
      {"Hardware gone", "no-hw-encoder"},
      {"not a valid type", "no-hw-encoder"},
      {"Transform failed", "no-hw-encoder"},
      {"selected window is no longer available (it may have been closed)", "source-lost"},
      {"Failed to find the specified monitor.", "source-lost"},
      {"capture start timed out", "source-lost"},
  };
  for (const auto& [text, kind] : cases)
    EXPECT_EQ(app::commands::launch_warning_kind(text), kind) << text;
}

}  // namespace
