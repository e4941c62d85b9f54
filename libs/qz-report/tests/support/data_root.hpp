#pragma once

// A temporary data folder for one test: LOCALAPPDATA points at a fresh folder, so every path of
// the data folder ("Velto" in it) lands there.

#include <filesystem>

#include "velto_testing/temp_dir.hpp"

namespace report_testing {

class DataRoot {
 public:
  DataRoot() : env_("LOCALAPPDATA", base_.path().string()) {}

  const std::filesystem::path& base() const { return base_.path(); }
  std::filesystem::path root() const { return base_.path() / "Velto"; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return root() / p; }

 private:
  velto_testing::TempDir base_;
  velto_testing::ScopedEnv env_;
};

}  // namespace report_testing
