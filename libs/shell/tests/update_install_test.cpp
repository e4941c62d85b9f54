// The update service's checks that decide whether downloaded code may run: the minisign
// signature, what its signed comment names, the version order, and where the program may be
// replaced.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "shell/updater/update_install.hpp"
#include "support/minisign_signer.hpp"
#include "velto_testing/http_server.hpp"
#include "velto_testing/own_mounts.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/test_ca.hpp"

namespace {
namespace fs = std::filesystem;
using shell::updater::compare_versions;
using shell::updater::decode_public_key;
using shell::updater::verify_minisign;

TEST(UpdateSignature, AcceptsOnlyTheKeysOwnSignatureOverTheseBytes) {
  const shell_test::MinisignKey key;
  const shell_test::MinisignKey other;
  const std::string data = "the new program\n";
  auto decoded = decode_public_key(key.pubkey_setting());
  ASSERT_TRUE(decoded) << decoded.error().message();

  std::string tampered_comment = key.sign(data);
  tampered_comment.replace(tampered_comment.find("timestamp"), 9, "timestampX");
  std::string other_alg = key.sign(data);
  {
    // "ED" → "EX" in the decoded signature line.
    const auto start = other_alg.find('\n') + 1;
    const auto end = other_alg.find('\n', start);
    std::string raw(74, '\0');
    std::size_t n = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), other_alg.data() + start,
                      end - start, nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL);
    raw[1] = 'X';
    other_alg.replace(start, end - start, shell_test::base64(raw));
  }
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"prehashed", key.sign(data), data, nullptr},
      {"legacy", key.sign(data, false), data, nullptr},
      {"other bytes", key.sign(data), data + "x", "the update's signature does not match"},
      {"other key", other.sign(data), data, "the update was signed with another key"},
      {"trusted comment changed", tampered_comment, data,
       "the update's trusted comment does not match its signature"},
      {"unknown algorithm", other_alg, data, "the update signature uses an unknown algorithm"},
      {"not a signature file", "hello", data, "the update signature is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = verify_minisign(c.data, c.signature, *decoded);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(UpdateSignature, ReadsTheKeyFileOrItsKeyLine) {
  const shell_test::MinisignKey key;
  EXPECT_TRUE(decode_public_key(key.pubkey_setting()));
  EXPECT_TRUE(decode_public_key(key.key_line()));
  EXPECT_FALSE(decode_public_key("not base64!"));
  EXPECT_FALSE(decode_public_key(shell_test::base64("untrusted comment: only a comment\n")));
  // A key file minisign made names its key with the id minisign prints.
  EXPECT_EQ(shell::updater::public_key_id(
                shell_test::base64("untrusted comment: minisign public key C04F842095243973\n"
                                   "RWRzOSSVIIRPwObDQQNCjqqlCcB28DNtVlZ/z4k+iFVPcPcO8bXB7Zso\n")),
            "C04F842095243973");
}

TEST(UpdateVersions, OrderBySemanticVersioning) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  const Case cases[] = {
      {"0.2.0", "0.1.9", 1},       {"0.1.10", "0.1.9", 1},         {"1.0.0", "1.0.0", 0},
      {"1.0.0-beta", "1.0.0", -1}, {"1.0.0-2", "1.0.0-10", -1},    {"1.0.0-a.1", "1.0.0-a", 1},
      {"1.0.0+build", "1.0.0", 0}, {"1.0", "1.0.0", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

// A program in a folder of its own, the update host beside it with the package at /velto, and an
// updater for it running version 0.0.61.
class UpdateOver : public ::testing::Test {
 protected:
  void SetUp() override {
    velto_testing::write_file(program_, kOld);
    server_.answer([this](const velto_testing::Request& r) {
      return r.path() == "/velto" ? velto_testing::Reply::text(200, kPackage, "application/octet-stream")
                                  : velto_testing::Reply::text(404, "not found");
    });
  }

  std::unique_ptr<shell::updater::Updater> updater() {
    shell::updater::UpdaterSettings s;
    s.endpoint = server_.base_url() + "/latest.json";
    s.pubkey = key_.pubkey_setting();
    s.current_version = "0.0.61";
    s.staging_dir = staging_;
    s.target = program_;
    s.ca_file = ca_.ca_file;
    auto made = shell::updater::Updater::make(std::move(s), [this] { ++restarts_; });
    EXPECT_TRUE(made) << made.error().message();
    return made ? std::move(*made) : nullptr;
  }
  // The package offered as `version`, signed with `comment`.
  shell::updater::Update offer(std::string version, const std::string& comment) const {
    shell::updater::Update u;
    u.version = std::move(version);
    u.url = server_.base_url() + "/velto";
    u.signature = shell_test::base64(key_.sign(kPackage, true, comment));
    return u;
  }
  std::size_t staged() const {
    std::error_code ec;
    return fs::exists(staging_, ec) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(staging_),
                                                                             fs::directory_iterator()))
                                    : 0;
  }

  static constexpr const char* kOld = "#!/bin/sh\necho 0.0.61\n";
  static constexpr const char* kPackage = "#!/bin/sh\necho new\n";
  velto_testing::TempDir tmp_;
  fs::path program_ = tmp_ / "lib" / "velto" / "velto";
  fs::path staging_ = tmp_ / "Velto" / "staging";
  velto_testing::TestCa ca_ = velto_testing::make_test_ca(tmp_.path());
  shell_test::MinisignKey key_;
  int restarts_ = 0;
  velto_testing::HttpServer server_{ca_};
};

// The manifest is not signed: only the signed comment says which version and file the package
// is, so an older or the running version cannot be offered as new.
TEST_F(UpdateOver, InstallsOnlyAPackageSignedAsTheOfferedNewerVersion) {
  using shell_test::update_comment;
  struct Case {
    const char* name;
    const char* offered;
    std::string comment;
    const char* error;  // nullptr: installed
  };
  const Case cases[] = {
      {"a downgrade", "0.0.60", update_comment("0.0.60"),
       "the update's version 0.0.60 is not newer than the running version 0.0.61"},
      {"the running version again", "0.0.61", update_comment("0.0.61"),
       "the update's version 0.0.61 is not newer than the running version 0.0.61"},
      {"an old package offered as new", "99.0.0", update_comment("0.0.60"),
       "the update's signature is for version 0.0.60, not the offered 99.0.0"},
      {"another file", "99.0.0", update_comment("99.0.0", "velto-aarch64"),
       "the update's signature is for the file velto-aarch64, not the offered velto"},
      {"no version named", "99.0.0", "timestamp:1700000000\tfile:velto",
       "the update's signature names no version"},
      {"two versions named", "99.0.0", update_comment("99.0.0") + "\tversion:0.0.60",
       "the update's signature names more than one version"},
      {"no file named", "99.0.0", "timestamp:1700000000\tversion:99.0.0",
       "the update's signature names no file"},
      {"the offered newer version", "99.0.0", update_comment("99.0.0"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velto_testing::write_file(program_, kOld);
    restarts_ = 0;
    auto u = updater();
    ASSERT_TRUE(u);
    const auto st = u->download_and_install(offer(c.offered, c.comment), {}, {});
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_EQ(velto_testing::read_file(program_), kPackage);
      EXPECT_EQ(restarts_, 1);
      continue;
    }
    EXPECT_EQ(st ? "installed" : st.error().message(), c.error);
    EXPECT_EQ(velto_testing::read_file(program_), kOld) << "the program is untouched";
    EXPECT_EQ(staged(), 0u) << "nothing left in staging";
    EXPECT_EQ(restarts_, 0);
  }
}

// A program its user cannot replace (a read-only mount here; a system-wide install for a user)
// is refused before anything is downloaded or staged.
TEST_F(UpdateOver, AReadOnlyInstallFailsAndChangesNothing) {
  constexpr const char* kOwnMounts = "VELTO_UPDATE_OWN_MOUNTS";
  if (std::getenv(kOwnMounts) == nullptr) {
    const auto status = velto_testing::rerun_with_own_mounts(kOwnMounts);
    if (!status) GTEST_SKIP() << "no user and mount namespace of the test's own here";
    EXPECT_EQ(*status, 0) << "the run in its own namespaces failed (its output is above)";
    return;
  }
  const fs::path folder = program_.parent_path();
  ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  auto u = updater();
  ASSERT_TRUE(u);
  const auto st = u->download_and_install(offer("99.0.0", shell_test::update_comment("99.0.0")), {}, {});
  ::umount2(folder.c_str(), MNT_DETACH);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Velto is installed in " + folder.string() +
                                      ", which this user cannot change (Read-only file system); an "
                                      "administrator must install the update");
  EXPECT_EQ(velto_testing::read_file(program_), kOld);
  EXPECT_EQ(server_.count(), 0u) << "nothing downloaded";
  EXPECT_FALSE(fs::exists(staging_)) << "nothing staged";
  EXPECT_EQ(restarts_, 0);
}

}  // namespace
