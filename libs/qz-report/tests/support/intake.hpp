#pragma once

// A fake intake over HTTPS with a CA made for the test: "/submit-report" answers an id and an
// upload address back at itself, "/upload/{id}" takes the zip, "/ingest-events" takes telemetry
// batches. Every answer can be scripted.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qz_report/intake/intake.hpp"
#include "qz_report/outbox/outbox.hpp"
#include "velto_testing/http_server.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/test_ca.hpp"

namespace report_testing {

class FakeIntake {
 public:
  FakeIntake() : ca_(velto_testing::make_test_ca(dir_.path())), server_(ca_) {
    server_.answer([this](const velto_testing::Request& r) { return answer(r); });
  }

  qz_report::intake::UploadConfig config() const { return {server_.base_url(), token()}; }
  static std::string token() { return std::string(52, 'T'); }
  std::string base_url() const { return server_.base_url(); }
  qz_report::intake::Transport transport() const { return {ca_.ca_file}; }
  qz_report::outbox::DrainOptions drain_options(const std::filesystem::path& outbox) const {
    qz_report::outbox::DrainOptions d;
    d.outbox_dir = outbox;
    d.transport = transport();
    d.submit_limit = std::chrono::seconds(30);
    d.upload_limit = std::chrono::seconds(30);
    return d;
  }

  // Replaces the answer to submits (called with the request and the id the intake would give).
  void on_submit(
      std::function<velto_testing::Reply(const velto_testing::Request&, const std::string& id)> f) {
    std::lock_guard lock(mu_);
    submit_ = std::move(f);
  }
  void on_upload(std::function<velto_testing::Reply(const velto_testing::Request&)> f) {
    std::lock_guard lock(mu_);
    upload_ = std::move(f);
  }
  // Replaces the answer to telemetry batches (200 with no body by default).
  void on_events(std::function<velto_testing::Reply(const velto_testing::Request&)> f) {
    std::lock_guard lock(mu_);
    events_ = std::move(f);
  }
  std::filesystem::path ca_file() const { return ca_.ca_file; }
  // The program's environment that points a test-kit build at this intake.
  std::vector<std::pair<std::string, std::string>> program_env() const {
    return {{"VELTO_INTAKE_URL", base_url()},
            {"VELTO_BUILD_TOKEN", token()},
            {"VELTO_INTAKE_CA_FILE", ca_file().string()}};
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    return server_.wait_for(n, timeout);
  }

  std::vector<velto_testing::Request> requests() const { return server_.requests(); }
  std::vector<velto_testing::Request> requests(std::string_view method) const {
    std::vector<velto_testing::Request> out;
    for (auto& r : server_.requests())
      if (r.method == method) out.push_back(r);
    return out;
  }
  // One address's requests: the telemetry sender posts to the same intake.
  std::vector<velto_testing::Request> requests(std::string_view method, std::string_view path) const {
    std::vector<velto_testing::Request> out;
    for (auto& r : server_.requests())
      if (r.method == method && r.path() == path) out.push_back(r);
    return out;
  }

  velto_testing::Reply accepted(const std::string& id) const {
    return velto_testing::Reply::json(200, R"({"report_id":")" + id + R"(","upload_url":")" +
                                               server_.base_url() + "/upload/" + id + R"("})");
  }

 private:
  velto_testing::Reply answer(const velto_testing::Request& r) {
    if (r.method == "POST" && r.path() == "/ingest-events") {
      // Called outside the lock: a scripted answer may hold the request while the test acts.
      std::function<velto_testing::Reply(const velto_testing::Request&)> events;
      {
        std::lock_guard lock(mu_);
        events = events_;
      }
      return events ? events(r) : velto_testing::Reply::text(200, "");
    }
    std::lock_guard lock(mu_);
    if (r.method == "POST" && r.path() == "/submit-report") {
      std::string id = "intake-" + std::to_string(++submits_);
      return submit_ ? submit_(r, id) : accepted(id);
    }
    if (r.method == "PUT" && r.path().starts_with("/upload/"))
      return upload_ ? upload_(r) : velto_testing::Reply::text(200, "");
    return velto_testing::Reply::text(404, "no such route");
  }

  velto_testing::TempDir dir_;
  velto_testing::TestCa ca_;
  velto_testing::HttpServer server_;
  std::mutex mu_;
  int submits_ = 0;
  std::function<velto_testing::Reply(const velto_testing::Request&, const std::string&)> submit_;
  std::function<velto_testing::Reply(const velto_testing::Request&)> upload_;
  std::function<velto_testing::Reply(const velto_testing::Request&)> events_;
};

}  // namespace report_testing
