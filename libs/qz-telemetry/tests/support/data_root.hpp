#pragma once

// A temporary data folder for one test (LOCALAPPDATA points at a fresh folder).

#include <filesystem>

#include "velto_testing/temp_dir.hpp"

namespace telemetry_testing {

class DataRoot {
 public:
  DataRoot() : env_("LOCALAPPDATA", base_.path().string()) {}
  std::filesystem::path root() const { return base_.path() / "Velto"; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return root() / p; }

 private:
  velto_testing::TempDir base_;
  velto_testing::ScopedEnv env_;
};

}  // namespace telemetry_testing
