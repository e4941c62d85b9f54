#include "qz_core/sidecar/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "qz_core/sidecar/download.hpp"
#include "sidecar/in_use.hpp"
#include "sidecar/test_env.hpp"
#include "sidecar/test_server.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qz_core::sidecar;
using qz_core::sidecar::CompanionFile;
using qz_core::sidecar::Manifest;
using qz_core::sidecar::ManifestEntry;
using qz_core::sidecar::to_json;
using sidecar_testing::body_reply;
using sidecar_testing::status_reply;
using velto_log::Level;
using velto_testing::read_file;
using velto_testing::write_file;

// Runs a copy of /bin/sleep from `path`: while it runs, opening the file for writing fails with
// ETXTBSY, which is how Linux says "in use" even to root.
class RunningFile {
 public:
  explicit RunningFile(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(path.c_str(), "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until the exec has happened (the process image is the file).
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == path) break;
      ::usleep(10'000);
    }
  }
  ~RunningFile() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

class SidecarInstall : public ::testing::Test {
 protected:
  velto_testing::TempDir dir;
  velto_testing::TestCa ca = velto_testing::make_test_ca(dir.path());
  sidecar_testing::HttpsServer server{ca};
  HttpClient client{sidecar_testing::client_settings(ca, 30s)};
  fs::path drive_c = dir / "wine/drive_c";
  fs::path profile = drive_c / "users/trader";
  sidecar_testing::Journal journal;
  std::optional<Manifest> manifest;
  std::vector<fs::path> revealed;
  std::optional<std::string> reveal_error;
  SidecarCommandEnv env;
  velto_log::testing::Capture log;
  fs::path staging = dir / "data/sidecars";

  void SetUp() override {
    fs::create_directories(profile);
    env.data_dir = dir / "data";
    env.store = journal.ops();
    env.fetch_manifest = [this] { return manifest; };
    env.download_client = &client;
    env.liveness_snapshot = [] { return std::vector<qz_core::api::LivenessSnapshotEntry>{}; };
    env.install_bases = [this] { return InstallBases{profile, {drive_c}}; };
    env.reveal_file = [this](const fs::path& p) -> velto_base::Status {
      revealed.push_back(p);
      if (reveal_error) return velto_base::fail(*reveal_error);
      return {};
    };
  }

  CompanionFile publish(const std::string& name, const std::string& bytes) {
    server.route("/p/" + name, body_reply(bytes, "application/octet-stream"));
    CompanionFile c;
    c.file = name;
    c.url = server.url("/p/" + name);
    c.sha256 = qz_core::sidecar::sha256_hex(bytes);
    return c;
  }

  // Publishes `platform` at version 1.3.0 with the main file and companions.
  ManifestEntry& publish_platform(const std::string& platform, const std::string& file,
                                  const std::vector<std::string>& companions = {}) {
    if (!manifest) {
      manifest.emplace();
      manifest->schema = 1;
    }
    CompanionFile main = publish(file, "main of " + platform);
    ManifestEntry& e = manifest->platforms[platform];
    e.version = "1.3.0";
    e.file = file;
    e.url = main.url;
    e.sha256 = main.sha256;
    for (const auto& c : companions)
      e.companions.push_back(publish(c, "companion " + c));
    return e;
  }

  fs::path mkdir(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }
};

TEST_F(SidecarInstall, CopiesEveryFileIntoEveryTargetFilesFirst) {
  fs::path docs = mkdir(profile / "Documents/NinjaTrader 8/bin/Custom");
  fs::path onedrive = mkdir(profile / "OneDrive/Documents/NinjaTrader 8/bin/Custom");
  write_file(docs / "Velto.dll", "an older sidecar");
  publish_platform("ninjatrader", "Velto.dll", {"a.xml", "b.txt"});

  InstallOutcome outcome = install_sidecar(env, "ninjatrader");
  ASSERT_TRUE(std::holds_alternative<install_outcome::Installed>(outcome)) << to_json(outcome);
  const auto& inst = std::get<install_outcome::Installed>(outcome);
  EXPECT_EQ(inst.version, "1.3.0");
  EXPECT_EQ(inst.paths,
            (std::vector<std::string>{(docs / "Velto.dll").string(), (onedrive / "Velto.dll").string(),
                                      (docs / "a.xml").string(), (onedrive / "a.xml").string(),
                                      (docs / "b.txt").string(), (onedrive / "b.txt").string()}));
  EXPECT_TRUE(inst.locked.empty());
  EXPECT_EQ(read_file(docs / "Velto.dll"), "main of ninjatrader");
  EXPECT_EQ(read_file(onedrive / "b.txt"), "companion b.txt");
  EXPECT_EQ(read_file(staging / "ninjatrader/1.3.0/Velto.dll"), "main of ninjatrader");
  ASSERT_EQ(journal.settings().sidecars_seen.size(), 1u);
  EXPECT_EQ(journal.settings().sidecars_seen[0].platform, "ninjatrader");
  EXPECT_EQ(journal.settings().sidecars_seen[0].downloaded_version, "1.3.0");
  EXPECT_TRUE(revealed.empty());
  EXPECT_EQ(to_json(outcome), R"({"outcome":"installed","version":"1.3.0","paths":[")" + inst.paths[0] +
                                  R"(",")" + inst.paths[1] + R"(",")" + inst.paths[2] + R"(",")" +
                                  inst.paths[3] + R"(",")" + inst.paths[4] + R"(",")" + inst.paths[5] +
                                  R"("],"locked":[]})");

  // A second install reuses the staged package without a request.
  auto before = server.requests().size();
  EXPECT_TRUE(std::holds_alternative<install_outcome::Installed>(install_sidecar(env, "ninjatrader")));
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(SidecarInstall, SubFolderPlatformsGetTheirSubFolder) {
  fs::path atas = mkdir(profile / "AppData/Roaming/ATAS X");
  publish_platform("atas", "Velto.Atas.dll");
  auto outcome = install_sidecar(env, "atas");
  ASSERT_TRUE(std::holds_alternative<install_outcome::Installed>(outcome)) << to_json(outcome);
  EXPECT_EQ(std::get<install_outcome::Installed>(outcome).paths,
            std::vector<std::string>{(atas / "Indicators/Velto.Atas.dll").string()});
  EXPECT_EQ(file_installed("atas", "Velto.Atas.dll", env.install_bases()), FilePresence::Found);
}

TEST_F(SidecarInstall, ADestinationInUseIsSkippedAndReported) {
  fs::path docs = mkdir(profile / "Documents/NinjaTrader 8/bin/Custom");
  fs::path onedrive = mkdir(profile / "OneDrive/Documents/NinjaTrader 8/bin/Custom");
  publish_platform("ninjatrader", "VeltoSidecar");
  RunningFile busy(docs / "VeltoSidecar");

  auto outcome = install_sidecar(env, "ninjatrader");
  ASSERT_TRUE(std::holds_alternative<install_outcome::Installed>(outcome)) << to_json(outcome);
  const auto& inst = std::get<install_outcome::Installed>(outcome);
  EXPECT_EQ(inst.paths, std::vector<std::string>{(onedrive / "VeltoSidecar").string()});
  EXPECT_EQ(inst.locked, std::vector<std::string>{(docs / "VeltoSidecar").string()});
  EXPECT_EQ(read_file(onedrive / "VeltoSidecar"), "main of ninjatrader");
  EXPECT_EQ(read_file(docs / "VeltoSidecar"), read_file("/bin/sleep"));
}

TEST_F(SidecarInstall, InUseEverywhereIsLockedWithTheFirstDestination) {
  fs::path docs = mkdir(profile / "Documents/NinjaTrader 8/bin/Custom");
  fs::path onedrive = mkdir(profile / "OneDrive/Documents/NinjaTrader 8/bin/Custom");
  publish_platform("ninjatrader", "VeltoSidecar");
  RunningFile busy1(docs / "VeltoSidecar");
  RunningFile busy2(onedrive / "VeltoSidecar");
  auto outcome = install_sidecar(env, "ninjatrader");
  EXPECT_EQ(outcome, InstallOutcome(install_outcome::Locked{(docs / "VeltoSidecar").string()}))
      << to_json(outcome);
  EXPECT_EQ(to_json(outcome), R"({"outcome":"locked","path":")" + (docs / "VeltoSidecar").string() + R"("})");
}

TEST(SidecarInUse, LinuxErrorsThatMeanInUse) {
  for (int e : {EACCES, EPERM, ETXTBSY, EBUSY}) {
    EXPECT_TRUE(is_in_use_error(std::error_code(e, std::generic_category()))) << e;
    EXPECT_TRUE(is_in_use_error(std::error_code(e, std::system_category()))) << e;
  }
  for (int e : {ENOENT, EINVAL, ENOSPC, EROFS, EISDIR, EIO}) {
    EXPECT_FALSE(is_in_use_error(std::error_code(e, std::generic_category()))) << e;
  }
}

// Marks a file immutable (chattr +i): writing it then fails with EPERM, even for root. Cleared
// at scope end so the folder can be removed.
class ImmutableFile {
 public:
  explicit ImmutableFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    int flags = 0;
    ok_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
          (flags |= FS_IMMUTABLE_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
  }
  ~ImmutableFile() {
    int flags = 0;
    if (ok_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST_F(SidecarInstall, RefusedPermissionCountsAsInUse) {
  fs::path sierra = mkdir(drive_c / "SierraChart/Data");
  publish_platform("sierra", "Velto.dll");
  write_file(sierra / "Velto.dll", "the platform's copy");
  const InstallOutcome locked = install_outcome::Locked{(sierra / "Velto.dll").string()};
  if (::geteuid() != 0) {
    fs::permissions(sierra / "Velto.dll", fs::perms::owner_read);  // EACCES
    auto outcome = install_sidecar(env, "sierra");
    fs::permissions(sierra / "Velto.dll", fs::perms::owner_all);
    EXPECT_EQ(outcome, locked) << to_json(outcome);
    return;
  }
  ImmutableFile immutable(sierra / "Velto.dll");  // EPERM
  if (!immutable.ok()) GTEST_SKIP() << "this file system has no immutable flag; the errno table covers it";
  auto outcome = install_sidecar(env, "sierra");
  EXPECT_EQ(outcome, locked) << to_json(outcome);
  EXPECT_EQ(read_file(sierra / "Velto.dll"), "the platform's copy");
}

TEST_F(SidecarInstall, EveryCopyFailingOtherwiseIsADownloadFailureNamingTheFirst) {
  fs::path sierra = mkdir(drive_c / "SierraChart/Data");
  publish_platform("sierra", "Velto.dll");
  mkdir(sierra / "Velto.dll");  // a folder where the file goes
  auto outcome = install_sidecar(env, "sierra");
  std::string want = (sierra / "Velto.dll").string() + " \u2014 " +
                     std::make_error_code(std::errc::invalid_argument).message();
  EXPECT_EQ(outcome, InstallOutcome(install_outcome::DownloadFailed{want})) << to_json(outcome);
  EXPECT_EQ(to_json(outcome), R"({"outcome":"download_failed","detail":")" + want + R"("})");
}

TEST_F(SidecarInstall, AMissingStagedCompanionIsSkippedWithAWarning) {
  fs::path sierra = mkdir(drive_c / "SierraChart/Data");
  publish_platform("sierra", "Velto.dll", {"a.xml", "b.txt"});
  journal.on_download = [&] { fs::remove(staging / "sierra/1.3.0/a.xml"); };
  auto outcome = install_sidecar(env, "sierra");
  ASSERT_TRUE(std::holds_alternative<install_outcome::Installed>(outcome)) << to_json(outcome);
  EXPECT_EQ(std::get<install_outcome::Installed>(outcome).paths,
            (std::vector<std::string>{(sierra / "Velto.dll").string(), (sierra / "b.txt").string()}));
  auto events = log.events();
  auto it = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.message == "staged companion file missing, skipping install";
  });
  ASSERT_NE(it, events.end());
  EXPECT_EQ(it->level, Level::Warn);
  ASSERT_EQ(it->fields.size(), 2u);
  EXPECT_EQ(it->fields[0].name, "platform");
  EXPECT_EQ(it->fields[0].value, "sierra");
  EXPECT_EQ(it->fields[1].name, "file");
  EXPECT_EQ(it->fields[1].value, "a.xml");
}

TEST_F(SidecarInstall, NoInstallFolderRevealsTheStagedFile) {
  publish_platform("motivewave", "velto.jar");
  fs::path staged = staging / "motivewave/1.3.0/velto.jar";
  auto outcome = install_sidecar(env, "motivewave");
  EXPECT_EQ(outcome, InstallOutcome(install_outcome::NotDetected{staged.string()})) << to_json(outcome);
  EXPECT_EQ(revealed, std::vector<fs::path>{staged});
  EXPECT_EQ(to_json(outcome), R"({"outcome":"not_detected","staged_path":")" + staged.string() + R"("})");

  reveal_error = "no file manager";
  EXPECT_EQ(install_sidecar(env, "motivewave"), outcome);
  EXPECT_TRUE(log.contains(Level::Warn, "could not reveal the staged sidecar"));
  EXPECT_TRUE(fs::exists(staged));
}

TEST_F(SidecarInstall, FailuresBeforeAnyCopy) {
  // No manifest at all.
  EXPECT_EQ(install_sidecar(env, "sierra"),
            InstallOutcome(install_outcome::DownloadFailed{std::string(kCannotReachServer)}));
  EXPECT_EQ(download_sidecar(env, "sierra").error().message(), kCannotReachServer);

  // A manifest without the platform: the id as the caller gave it.
  publish_platform("sierra", "Velto.dll");
  EXPECT_EQ(install_sidecar(env, "NinjaTrader"),
            InstallOutcome(install_outcome::DownloadFailed{"No published sidecar for NinjaTrader."}));
  EXPECT_EQ(download_sidecar(env, "NinjaTrader").error().message(), "No published sidecar for NinjaTrader.");

  // The download fails: its outermost text only.
  ManifestEntry& e = publish_platform("ninjatrader", "Velto.dll", {"a.xml"});
  server.route("/p/a.xml", status_reply(404));
  std::string want = "companion file a.xml: HTTP status 404 for url (" + e.companions[0].url + ")";
  EXPECT_EQ(install_sidecar(env, "ninjatrader"), InstallOutcome(install_outcome::DownloadFailed{want}));
  EXPECT_EQ(download_sidecar(env, "ninjatrader").error().message(), want);
  EXPECT_TRUE(journal.settings().sidecars_seen.empty());
  EXPECT_TRUE(revealed.empty());
}

TEST_F(SidecarInstall, ARecordingFailureOnlyFailsTheDownloadCommand) {
  fs::path sierra = mkdir(drive_c / "SierraChart/Data");
  publish_platform("sierra", "Velto.dll");
  journal.refuse_writes();
  auto outcome = install_sidecar(env, "sierra");
  EXPECT_TRUE(std::holds_alternative<install_outcome::Installed>(outcome)) << to_json(outcome);
  EXPECT_TRUE(log.contains(Level::Warn, "could not record the download"));

  auto downloaded = download_sidecar(env, "sierra");
  ASSERT_FALSE(downloaded);
  auto direct = qz_core::store::set_sidecar_downloaded(journal.store(), "sierra", "1.3.0");
  ASSERT_FALSE(direct);
  EXPECT_EQ(downloaded.error().message(), direct.error().message());
  EXPECT_TRUE(fs::exists(staging / "sierra/1.3.0/Velto.dll"));
  EXPECT_TRUE(revealed.empty());
}

TEST_F(SidecarInstall, DownloadStagesRecordsAndReveals) {
  publish_platform("quantower", "Velto.Quantower.dll", {"readme.txt"});
  fs::path staged = staging / "quantower/1.3.0/Velto.Quantower.dll";
  auto downloaded = download_sidecar(env, "quantower");
  ASSERT_TRUE(downloaded) << downloaded.error().chain();
  EXPECT_EQ(*downloaded, staged.string());
  EXPECT_TRUE(fs::exists(staged.parent_path() / "readme.txt"));
  ASSERT_EQ(journal.settings().sidecars_seen.size(), 1u);
  EXPECT_EQ(journal.settings().sidecars_seen[0].platform, "quantower");
  EXPECT_EQ(journal.settings().sidecars_seen[0].downloaded_version, "1.3.0");
  EXPECT_EQ(revealed, std::vector<fs::path>{staged});

  reveal_error = "the file manager refused";
  EXPECT_EQ(download_sidecar(env, "quantower").error().message(), "the file manager refused");
}

}  // namespace
