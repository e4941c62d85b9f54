#include "qz_core/sidecar/install_dirs.hpp"

#include <gtest/gtest.h>

#include "velto_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qz_core::sidecar::file_installed;
using qz_core::sidecar::FilePresence;
using qz_core::sidecar::install_bases;
using qz_core::sidecar::install_dirs;
using qz_core::sidecar::install_targets;
using qz_core::sidecar::InstallBases;
using velto_testing::ScopedEnv;
using velto_testing::TempDir;
using velto_testing::write_file;

// A Wine prefix in a temporary folder, with the user "trader".
struct WinePrefix {
  TempDir dir;
  fs::path prefix = dir / "wine";
  fs::path drive_c = prefix / "drive_c";
  fs::path profile = drive_c / "users" / "trader";
  InstallBases bases{profile, {drive_c}};

  WinePrefix() { fs::create_directories(profile); }
  fs::path mkdir(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }
};

TEST(SidecarInstallBases, AreTheWinePrefixsProfileAndDriveC) {
  WinePrefix w;
  {
    ScopedEnv prefix("WINEPREFIX", w.prefix.string());
    ScopedEnv user("USER", "trader");
    InstallBases b = install_bases();
    EXPECT_EQ(b.profile, w.profile);
    EXPECT_EQ(b.roots, std::vector<fs::path>{w.drive_c});
  }
  {
    // Without WINEPREFIX the prefix is ~/.wine.
    ScopedEnv prefix("WINEPREFIX", std::nullopt);
    ScopedEnv home("HOME", (w.dir / "home").string());
    ScopedEnv user("USER", "trader");
    fs::create_directories(w.dir / "home" / ".wine" / "drive_c");
    InstallBases b = install_bases();
    EXPECT_EQ(b.profile, w.dir / "home" / ".wine" / "drive_c" / "users" / "trader");
    EXPECT_EQ(b.roots, std::vector<fs::path>{w.dir / "home" / ".wine" / "drive_c"});
  }
  // No prefix (missing, or relative to the working folder): no bases at all.
  for (std::optional<std::string> value : {std::optional<std::string>((w.dir / "nope").string()),
                                           std::optional<std::string>("relative/prefix")}) {
    ScopedEnv prefix("WINEPREFIX", value);
    InstallBases b = install_bases();
    EXPECT_TRUE(b.profile.empty());
    EXPECT_TRUE(b.roots.empty());
  }
  {
    ScopedEnv prefix("WINEPREFIX", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_TRUE(install_bases().roots.empty());
  }
}

TEST(SidecarInstallDirs, NoBasesMeansNoCandidatesEvenBesideTheWorkingFolder) {
  TempDir cwd;
  fs::path old = fs::current_path();
  fs::current_path(cwd.path());
  fs::create_directories("Documents/NinjaTrader 8/bin/Custom");
  fs::create_directories("AppData/Roaming/ATAS X");
  InstallBases none;
  EXPECT_TRUE(install_dirs("ninjatrader", none).empty());
  EXPECT_TRUE(install_targets("atas", none).empty());
  EXPECT_EQ(file_installed("atas", "x.dll", none), FilePresence::NoFolder);
  EXPECT_FALSE(fs::exists("AppData/Roaming/ATAS X/Indicators"));
  fs::current_path(old);
}

TEST(SidecarInstallDirs, CandidatesInTheirOrder) {
  WinePrefix w;
  fs::path nt_docs = w.mkdir(w.profile / "Documents/NinjaTrader 8/bin/Custom");
  fs::path nt_onedrive = w.mkdir(w.profile / "OneDrive/Documents/NinjaTrader 8/bin/Custom");
  fs::path sierra2 = w.mkdir(w.drive_c / "SierraChart2/Data");
  fs::path mw = w.mkdir(w.profile / "MotiveWave Extensions");
  fs::path qt_root = w.mkdir(w.drive_c / "Quantower/Settings/Scripts/Strategies");
  fs::path qt_profile = w.mkdir(w.profile / "AppData/Local/Quantower/Settings/Scripts/Strategies");

  EXPECT_EQ(install_dirs("ninjatrader", w.bases), (std::vector<fs::path>{nt_docs, nt_onedrive}));
  EXPECT_EQ(install_dirs("sierra", w.bases), std::vector<fs::path>{sierra2});
  EXPECT_EQ(install_dirs("motivewave", w.bases), std::vector<fs::path>{mw});
  EXPECT_EQ(install_dirs("quantower", w.bases), (std::vector<fs::path>{qt_root, qt_profile}));
  EXPECT_TRUE(install_dirs("atas", w.bases).empty());
  for (std::string_view id : {"", "tradovate", "Sierra", "ninjatrader "}) {
    EXPECT_TRUE(install_dirs(id, w.bases).empty()) << id;
    EXPECT_EQ(file_installed(id, "x", w.bases), FilePresence::NoFolder) << id;
  }

  // Every root's candidates come before the next root's, and the profile's last.
  TempDir other;
  fs::path qt_other = other / "Program Files/Quantower/Settings/Scripts/Strategies";
  fs::create_directories(qt_other);
  InstallBases two{w.profile, {w.drive_c, other.path()}};
  EXPECT_EQ(install_dirs("quantower", two), (std::vector<fs::path>{qt_root, qt_other, qt_profile}));
}

TEST(SidecarInstallDirs, FilesAndBrokenLinksAreNoFolders) {
  WinePrefix w;
  write_file(w.drive_c / "SierraChart/Data", "a file, not a folder");
  EXPECT_TRUE(install_dirs("sierra", w.bases).empty());
  EXPECT_EQ(file_installed("sierra", "Data", w.bases), FilePresence::NoFolder);

  // A link to a folder is followed; a dangling one is not a folder.
  fs::path real = w.mkdir(w.dir / "elsewhere/Custom");
  fs::create_directories(w.profile / "Documents/NinjaTrader 8/bin");
  fs::create_directory_symlink(real, w.profile / "Documents/NinjaTrader 8/bin/Custom");
  fs::create_directories(w.profile / "OneDrive/Documents/NinjaTrader 8/bin");
  fs::create_directory_symlink(w.dir / "missing", w.profile / "OneDrive/Documents/NinjaTrader 8/bin/Custom");
  EXPECT_EQ(install_dirs("ninjatrader", w.bases),
            std::vector<fs::path>{w.profile / "Documents/NinjaTrader 8/bin/Custom"});
}

TEST(SidecarInstallTargets, CreateTheSubFolderOnlyWhereAnInstallCopies) {
  WinePrefix w;
  fs::path atas = w.mkdir(w.profile / "AppData/Roaming/ATAS X");
  EXPECT_EQ(file_installed("atas", "Velto.dll", w.bases), FilePresence::Absent);
  EXPECT_FALSE(fs::exists(atas / "Indicators"));
  EXPECT_EQ(install_targets("atas", w.bases), std::vector<fs::path>{atas / "Indicators"});
  EXPECT_TRUE(fs::is_directory(atas / "Indicators"));
  // Existing sub-folder is fine.
  EXPECT_EQ(install_targets("atas", w.bases), std::vector<fs::path>{atas / "Indicators"});
  write_file(atas / "Indicators" / "Velto.dll", "x");
  EXPECT_EQ(file_installed("atas", "Velto.dll", w.bases), FilePresence::Found);
  // The file straight in the install folder (not in its sub-folder) does not count.
  write_file(atas / "Other.dll", "x");
  EXPECT_EQ(file_installed("atas", "Other.dll", w.bases), FilePresence::Absent);

  fs::path qt_root = w.mkdir(w.drive_c / "Quantower/Settings/Scripts/Strategies");
  fs::path qt_profile = w.mkdir(w.profile / "AppData/Local/Quantower/Settings/Scripts/Strategies");
  EXPECT_EQ(install_targets("quantower", w.bases),
            (std::vector<fs::path>{qt_root / "VeltoSidecar", qt_profile / "VeltoSidecar"}));

  // Sub-folders are never made for the others.
  fs::path sierra = w.mkdir(w.drive_c / "SierraChart/Data");
  EXPECT_EQ(install_targets("sierra", w.bases), std::vector<fs::path>{sierra});
  EXPECT_EQ(std::distance(fs::directory_iterator(sierra), fs::directory_iterator()), 0);
}

TEST(SidecarInstallTargets, ASubFolderThatCannotBeMadeDropsOnlyThatTarget) {
  WinePrefix w;
  fs::path qt_root = w.mkdir(w.drive_c / "Quantower/Settings/Scripts/Strategies");
  fs::path qt_profile = w.mkdir(w.profile / "AppData/Local/Quantower/Settings/Scripts/Strategies");
  // A file where the sub-folder belongs (works under root, unlike a read-only folder).
  write_file(qt_root / "VeltoSidecar", "in the way");
  EXPECT_EQ(install_targets("quantower", w.bases), std::vector<fs::path>{qt_profile / "VeltoSidecar"});
  EXPECT_EQ(install_dirs("quantower", w.bases), (std::vector<fs::path>{qt_root, qt_profile}));
}

TEST(SidecarFileInstalled, FoundInAnyTarget) {
  WinePrefix w;
  fs::path docs = w.mkdir(w.profile / "Documents/NinjaTrader 8/bin/Custom");
  fs::path onedrive = w.mkdir(w.profile / "OneDrive/Documents/NinjaTrader 8/bin/Custom");
  EXPECT_EQ(file_installed("ninjatrader", "V.dll", w.bases), FilePresence::Absent);
  write_file(onedrive / "V.dll", "x");
  EXPECT_EQ(file_installed("ninjatrader", "V.dll", w.bases), FilePresence::Found);
  // A folder of that name is not the file.
  fs::create_directories(docs / "W.dll");
  EXPECT_EQ(file_installed("ninjatrader", "W.dll", w.bases), FilePresence::Absent);
}

}  // namespace
