#include "qz_core/sidecar/install_dirs.hpp"

#include <optional>
#include <system_error>

namespace qz_core::sidecar {

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> candidates(std::string_view platform, const InstallBases& bases) {
  std::vector<fs::path> out;
  const bool has_profile = !bases.profile.empty();
  auto from_profile = [&](std::string_view rel) {
    if (has_profile) out.push_back(bases.profile / rel);
  };
  if (platform == "sierra") {
    for (const auto& root : bases.roots) {
      out.push_back(root / "SierraChart/Data");
      out.push_back(root / "SierraChart2/Data");
    }
  } else if (platform == "ninjatrader") {
    from_profile("Documents/NinjaTrader 8/bin/Custom");
    from_profile("OneDrive/Documents/NinjaTrader 8/bin/Custom");
  } else if (platform == "motivewave") {
    from_profile("MotiveWave Extensions");
  } else if (platform == "quantower") {
    for (const auto& root : bases.roots) {
      out.push_back(root / "Quantower" / "Settings/Scripts/Strategies");
      out.push_back(root / "Program Files/Quantower" / "Settings/Scripts/Strategies");
    }
    if (has_profile) out.push_back(bases.profile / "AppData/Local/Quantower" / "Settings/Scripts/Strategies");
  } else if (platform == "atas") {
    from_profile("AppData/Roaming/ATAS X");
  }
  return out;
}

std::optional<std::string_view> sub_folder(std::string_view platform) {
  if (platform == "atas") return "Indicators";
  if (platform == "quantower") return "VeltoSidecar";
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> install_dirs(std::string_view platform, const InstallBases& bases) {
  std::vector<fs::path> out;
  for (auto& candidate : candidates(platform, bases)) {
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) out.push_back(std::move(candidate));
  }
  return out;
}

std::vector<fs::path> install_targets(std::string_view platform, const InstallBases& bases) {
  auto dirs = install_dirs(platform, bases);
  auto sub = sub_folder(platform);
  if (!sub) return dirs;
  std::vector<fs::path> out;
  for (const auto& dir : dirs) {
    fs::path target = dir / *sub;
    std::error_code ec;
    fs::create_directories(target, ec);
    // create_directories answers success for an existing path of any type; only a folder will do.
    if (!ec && fs::is_directory(target, ec)) out.push_back(std::move(target));
  }
  return out;
}

FilePresence file_installed(std::string_view platform, std::string_view file, const InstallBases& bases) {
  auto dirs = install_dirs(platform, bases);
  if (dirs.empty()) return FilePresence::NoFolder;
  auto sub = sub_folder(platform);
  for (const auto& dir : dirs) {
    fs::path path = sub ? dir / *sub / file : dir / file;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return FilePresence::Found;
  }
  return FilePresence::Absent;
}

}  // namespace qz_core::sidecar
