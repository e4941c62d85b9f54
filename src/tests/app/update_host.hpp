#pragma once

// A loopback HTTPS update host for the program, with the test CA and a test signing key: the
// manifest at /latest.json and the package at /velto, whole or in slices with a pause between
// them (so a view sees the download rise).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/minisign_signer.hpp"
#include "velto_testing/http_server.hpp"
#include "velto_testing/test_ca.hpp"

namespace app_test {

class UpdateHost {
 public:
  // A `slice` of 0 sends the package whole.
  explicit UpdateHost(const std::filesystem::path& dir, std::size_t slice = 0,
                      std::chrono::milliseconds pause = std::chrono::milliseconds(0))
      : ca_(velto_testing::make_test_ca(dir)), server_(ca_) {
    server_.answer([this, slice, pause](const velto_testing::Request& r) {
      std::lock_guard lock(mutex_);
      if (r.path() == "/latest.json") return velto_testing::Reply::json(200, manifest_);
      if (r.path() == "/velto" && package_)
        return slice == 0 ? velto_testing::Reply::text(200, *package_, "application/octet-stream")
                          : velto_testing::Reply::paced(200, *package_, slice, pause);
      return velto_testing::Reply::text(404, "not found");
    });
  }

  // Offers `version` with `package` (none: /velto answers 404) under `signature`.
  void offer(const std::string& version, std::optional<std::string> package, const std::string& signature) {
    std::lock_guard lock(mutex_);
    package_ = std::move(package);
    manifest_ = R"({"version":")" + version + R"(","notes":"Fixes.","pub_date":"2026-01-01T00:00:00Z",)" +
                R"("platforms":{"linux-x86_64":{"url":")" + server_.base_url() + R"(/velto","signature":")" +
                shell_test::base64(signature) + R"("}}})";
  }

  // The host's signature over `bytes` as the package of `version` at /velto.
  std::string sign(const std::string& bytes, const std::string& version) const {
    return key_.sign(bytes, true, shell_test::update_comment(version));
  }
  std::string base_url() const { return server_.base_url(); }
  // How many requests it has had.
  std::size_t requests() const { return server_.count(); }

  // What the program needs to check and install from this host.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"VELTO_UPDATE_ENDPOINT", server_.base_url() + "/latest.json"},
            {"VELTO_UPDATE_PUBKEY", key_.pubkey_setting()},
            {"VELTO_UPDATE_CA_FILE", ca_.ca_file.string()}};
  }

 private:
  velto_testing::TestCa ca_;
  shell_test::MinisignKey key_;
  std::mutex mutex_;
  std::string manifest_ = "{}";
  std::optional<std::string> package_;
  // Last: its threads end before what they read goes.
  velto_testing::HttpServer server_;
};

}  // namespace app_test
