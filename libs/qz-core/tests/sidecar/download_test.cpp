#include "qz_core/sidecar/download.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "sidecar/test_server.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qz_core::sidecar::check_bare_name;
using qz_core::sidecar::CompanionFile;
using qz_core::sidecar::download_file;
using qz_core::sidecar::download_package;
using qz_core::sidecar::ManifestEntry;
using qz_core::sidecar::sha256_hex;
using qz_core::sidecar::staging_path;
using qz_core::sidecar::verify_sha256;
using sidecar_testing::body_reply;
using sidecar_testing::status_reply;
using velto_testing::read_file;
using velto_testing::write_file;

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

TEST(SidecarBareName, Table) {
  struct Case {
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"1.2.0", true},
      {"VeltoSidecar.dll", true},
      {"a.b.c", true},
      {".hidden", true},
      {"with space", true},
      {"caf\xC3\xA9", true},
      {"", false},
      {"../1.0", false},
      {"1.0/", false},
      {"/1.0", false},
      {"a\\b", false},
      {"C:1", false},
      {"1..0", false},
      {"..", false},
      {"..x", false},
      {".", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"tab\t", false},
      {"del\x7F", false},
      {"c1\xC2\x85", false},  // U+0085, a C1 control
  };
  for (const auto& c : cases) {
    auto r = check_bare_name("version", c.value);
    EXPECT_EQ(r.has_value(), c.ok) << "'" << c.value << "'";
    if (!r && c.value.empty()) {
      EXPECT_EQ(r.error().message(), "sidecar manifest field `version` is empty");
    }
    if (!r && !c.value.empty()) {
      EXPECT_TRUE(
          r.error().message().starts_with("sidecar manifest field `version` is not a bare filename: "))
          << r.error().message();
    }
  }
  EXPECT_EQ(check_bare_name("file", "a/b").error().message(),
            "sidecar manifest field `file` is not a bare filename: a/b");
  // The message never carries the raw control character.
  EXPECT_EQ(check_bare_name("file", std::string("a\0b", 3)).error().message().find('\0'), std::string::npos);
}

TEST(SidecarStagingPath, JoinsTheCheckedNamesInOrder) {
  fs::path data = "/data/Velto";
  auto p = staging_path(data, "ninjatrader", "1.2.0", "F.dll");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, data / "sidecars" / "ninjatrader" / "1.2.0" / "F.dll");
  // The first bad name is the one reported.
  EXPECT_EQ(staging_path(data, "", "..", "/").error().message(),
            "sidecar manifest field `platform` is empty");
  EXPECT_EQ(staging_path(data, "sierra", "..", "/").error().message(),
            "sidecar manifest field `version` is not a bare filename: ..");
  EXPECT_EQ(staging_path(data, "sierra", "1", "/").error().message(),
            "sidecar manifest field `file` is not a bare filename: /");
  ManifestEntry e;
  e.version = "3.1";
  e.file = "m.jar";
  EXPECT_EQ(*staging_path(data, "motivewave", e), data / "sidecars" / "motivewave" / "3.1" / "m.jar");
}

TEST(SidecarSha256, ComparesIgnoringCaseAndNeverPassesEmpty) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_hex("abc"), abc);
  EXPECT_TRUE(verify_sha256("abc", abc));
  EXPECT_TRUE(verify_sha256("abc", upper(abc)));
  auto wrong = verify_sha256("abd", upper(abc));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "sidecar checksum mismatch: expected " + upper(abc) + ", got " + sha256_hex("abd"));
  EXPECT_FALSE(verify_sha256("abc", ""));
  EXPECT_FALSE(verify_sha256("abc", abc.substr(0, 63)));
  EXPECT_FALSE(verify_sha256("abc", abc + "0"));
}

class SidecarDownload : public ::testing::Test {
 protected:
  velto_testing::TempDir dir;
  velto_testing::TestCa ca = velto_testing::make_test_ca(dir.path());
  sidecar_testing::HttpsServer server{ca};
  qz_core::sidecar::HttpClient client{sidecar_testing::client_settings(ca, 30s)};
  fs::path data = dir / "data";

  // Publishes `bytes` at /files/{name} and answers its companion record.
  CompanionFile publish(const std::string& name, const std::string& bytes) {
    server.route("/files/" + name, body_reply(bytes, "application/octet-stream"));
    CompanionFile c;
    c.file = name;
    c.url = server.url("/files/" + name);
    c.sha256 = sha256_hex(bytes);
    return c;
  }

  ManifestEntry entry(const std::string& version, const std::string& file, const std::string& bytes) {
    CompanionFile main = publish(file, bytes);
    ManifestEntry e;
    e.version = version;
    e.file = file;
    e.url = main.url;
    e.sha256 = main.sha256;
    return e;
  }
};

TEST_F(SidecarDownload, StagesAVerifiedFileAndReusesItWithoutARequest) {
  fs::path dest = data / "sidecars" / "sierra" / "1.0" / "v.dll";
  CompanionFile f = publish("v.dll", "payload-1");
  ASSERT_TRUE(download_file(client, f.url, f.sha256, dest));
  EXPECT_EQ(read_file(dest), "payload-1");
  EXPECT_EQ(server.hits("/files/v.dll"), 1);
  // Nothing but the staged file is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator()), 1);

  // An upper-case digest matches the staged bytes: no request.
  ASSERT_TRUE(download_file(client, f.url, upper(f.sha256), dest));
  EXPECT_EQ(server.hits("/files/v.dll"), 1);
}

TEST_F(SidecarDownload, AStaleStagedFileIsReplacedButNeverByAMismatch) {
  fs::path dest = data / "sidecars" / "sierra" / "1.0" / "v.dll";
  write_file(dest, "old bytes");
  CompanionFile f = publish("v.dll", "new bytes");
  ASSERT_TRUE(download_file(client, f.url, f.sha256, dest));
  EXPECT_EQ(read_file(dest), "new bytes");
  EXPECT_EQ(server.hits("/files/v.dll"), 1);

  // The server now sends bytes that do not match: the staged file stays byte for byte.
  write_file(dest, "earlier staged");
  server.route("/files/v.dll", body_reply("tampered", "application/octet-stream"));
  auto r = download_file(client, f.url, f.sha256, dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "sidecar checksum mismatch: expected " + f.sha256 + ", got " + sha256_hex("tampered"));
  EXPECT_EQ(read_file(dest), "earlier staged");
  EXPECT_EQ(server.hits("/files/v.dll"), 2);

  // A mismatch with nothing staged writes nothing at all.
  fs::path fresh = data / "sidecars" / "sierra" / "2.0" / "v.dll";
  EXPECT_FALSE(download_file(client, f.url, f.sha256, fresh));
  EXPECT_FALSE(fs::exists(fresh.parent_path()));
}

TEST_F(SidecarDownload, TwoStagingsOfOneFileAtOnceBothSucceed) {
  // Both requests are held until both have arrived, so the two writes and renames overlap.
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  const std::string bytes(256 << 10, 'p');
  server.route("/files/v.dll", [&](const sidecar_testing::Request&) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return waiting % 2 == 0; });
    return body_reply(bytes, "application/octet-stream");
  });
  const std::string url = server.url("/files/v.dll");
  const std::string digest = sha256_hex(bytes);
  for (int round = 0; round < 20; ++round) {
    fs::path dest = data / "sidecars" / "sierra" / std::to_string(round) / "v.dll";
    auto stage = [&] { return download_file(client, url, digest, dest); };
    auto a = std::async(std::launch::async, stage);
    auto b = std::async(std::launch::async, stage);
    auto ra = a.get();
    auto rb = b.get();
    EXPECT_TRUE(ra) << ra.error().chain();
    EXPECT_TRUE(rb) << rb.error().chain();
    EXPECT_EQ(read_file(dest), bytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST_F(SidecarDownload, TransportFailuresComeThroughUnchanged) {
  fs::path dest = data / "x" / "v.dll";
  server.route("/files/gone", status_reply(404));
  auto gone = download_file(client, server.url("/files/gone"), sha256_hex(""), dest);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "HTTP status 404 for url (" + server.url("/files/gone") + ")");
  // An empty address fails on the address, before any digest check.
  auto empty = download_file(client, "", "", dest);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message().find("checksum"), std::string::npos) << empty.error().message();
  // Plain http is refused.
  std::string http = "http://127.0.0.1:" + std::to_string(server.port()) + "/files/gone";
  EXPECT_FALSE(download_file(client, http, sha256_hex(""), dest));
  EXPECT_FALSE(fs::exists(dest.parent_path()));
}

TEST_F(SidecarDownload, AFolderThatCannotBeMadeGivesTheSystemsText) {
  write_file(data / "sidecars", "a file where the folder should be");
  CompanionFile f = publish("v.dll", "bytes");
  auto r = download_file(client, f.url, f.sha256, data / "sidecars" / "sierra" / "1" / "v.dll");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::make_error_code(std::errc::not_a_directory).message());
}

TEST_F(SidecarDownload, PackageStagesTheMainFileThenEachCompanionBesideIt) {
  ManifestEntry e = entry("1.2.0", "Main.dll", "main");
  e.companions = {publish("a.xml", "companion a"), publish("b.txt", "companion b")};
  auto p = download_package(client, data, "ninjatrader", e);
  ASSERT_TRUE(p) << p.error().chain();
  fs::path folder = data / "sidecars" / "ninjatrader" / "1.2.0";
  EXPECT_EQ(*p, folder / "Main.dll");
  EXPECT_EQ(read_file(folder / "Main.dll"), "main");
  EXPECT_EQ(read_file(folder / "a.xml"), "companion a");
  EXPECT_EQ(read_file(folder / "b.txt"), "companion b");
  std::vector<std::string> order;
  for (const auto& r : server.requests())
    order.push_back(r.target);
  EXPECT_EQ(order, (std::vector<std::string>{"/files/Main.dll", "/files/a.xml", "/files/b.txt"}));

  // Everything staged: a second run makes no request.
  ASSERT_TRUE(download_package(client, data, "ninjatrader", e));
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(SidecarDownload, AFailingCompanionEndsThePackageAndKeepsWhatWasStaged) {
  ManifestEntry e = entry("1.2.0", "Main.dll", "main");
  CompanionFile b = publish("b.txt", "companion b");
  server.route("/files/b.txt", status_reply(500));
  e.companions = {publish("a.xml", "companion a"), b, publish("c.txt", "companion c")};
  auto p = download_package(client, data, "ninjatrader", e);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "companion file b.txt: HTTP status 500 for url (" + b.url + ")");
  fs::path folder = data / "sidecars" / "ninjatrader" / "1.2.0";
  EXPECT_TRUE(fs::exists(folder / "Main.dll"));
  EXPECT_TRUE(fs::exists(folder / "a.xml"));
  EXPECT_FALSE(fs::exists(folder / "b.txt"));
  EXPECT_EQ(server.hits("/files/c.txt"), 0);

  // A companion whose name is not bare fails with the name error itself.
  e.companions = {publish("a.xml", "companion a")};
  e.companions[0].file = "../a.xml";
  EXPECT_EQ(download_package(client, data, "ninjatrader", e).error().message(),
            "sidecar manifest field `file` is not a bare filename: ../a.xml");
}

TEST_F(SidecarDownload, AMissingMainFileStagesNothingAndTriesNoCompanion) {
  ManifestEntry e = entry("1.2.0", "Main.dll", "main");
  server.route("/files/Main.dll", status_reply(404));
  e.companions = {publish("a.xml", "companion a")};
  auto p = download_package(client, data, "ninjatrader", e);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "HTTP status 404 for url (" + e.url + ")");
  EXPECT_EQ(server.hits("/files/a.xml"), 0);
  EXPECT_FALSE(fs::exists(data / "sidecars"));
}

TEST_F(SidecarDownload, BadNamesAreRefusedBeforeAnyRequest) {
  for (std::string version : {"../1.0", "1.0/", "C:1", "1..0", ".", ""}) {
    ManifestEntry e = entry(version, "Main.dll", "main");
    auto p = download_package(client, data, "ninjatrader", e);
    ASSERT_FALSE(p) << version;
    EXPECT_NE(p.error().message().find("field `version`"), std::string::npos) << p.error().message();
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(data));
}

}  // namespace
