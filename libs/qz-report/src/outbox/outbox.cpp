#include "qz_report/outbox/outbox.hpp"

#include <mutex>

#include "json/json_support.hpp"
#include "qz_core/paths.hpp"
#include "qz_report/files/files.hpp"
#include "velto_json/value.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"

namespace qz_report::outbox {

namespace fs = std::filesystem;
namespace vj = velto_json;
using velto_base::Result;
using velto_base::Status;

namespace {

constexpr std::string_view kLog = "qz_report::outbox";

struct SubmitResponse {
  std::string report_id;
  std::string upload_url;
};

Result<SubmitResponse> decode_submit_response(std::string_view body) {
  using R = SubmitResponse;
  auto decoded = json::read_text<R>(body, [](auto& d) {
    return vj::read_record<R>(d, "struct SubmitResponse", json::make<R>,
                              vj::field("report_id", &R::report_id, vj::as_string, vj::Absent::Required),
                              vj::field("upload_url", &R::upload_url, vj::as_string, vj::Absent::Required));
  });
  if (!decoded) return velto_base::fail(std::move(decoded.error()).context("error decoding response body"));
  return decoded;
}

// An upload address as logs may show it: an address handed out for one upload usually carries its
// signature in the query, which must not reach a log (nor a later report of that log).
std::string without_query(std::string_view url) {
  std::size_t q = url.find_first_of("?#");
  if (q == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, q)) + "?…";
}

velto_base::Error scrubbed(velto_base::Error e, std::string_view url) {
  const std::string shown = without_query(url);
  if (shown == url) return e;
  velto_base::Error out;
  const auto& texts = e.texts();
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    std::string t = *it;
    for (std::size_t at = t.find(url); at != std::string::npos; at = t.find(url, at + shown.size()))
      t.replace(at, url.size(), shown);
    out = it == texts.rbegin() ? velto_base::Error(std::move(t), e.code(), e.domain())
                               : std::move(out).context(std::move(t));
  }
  return out;
}

// The drains of this process, one after the other.
std::mutex& drain_mutex() {
  static std::mutex mu;
  return mu;
}

Status offer_entry(const fs::path& entry, const intake::UploadConfig& config, const intake::Client& client,
                   const DrainOptions& options) {
  auto meta = files::read_bytes(entry / "meta.json");
  if (!meta) return velto_base::fail(std::move(meta.error()).context("read meta.json"));
  // The parsed document holds every object's members sorted by key and once each: written back,
  // it is the submit body.
  auto document = vj::parse_value(*meta);
  if (!document) return velto_base::fail(document.error().to_error());
  auto zip = files::read_bytes(entry / "report.zip");
  if (!zip) return velto_base::fail(std::move(zip.error()).context("read report.zip"));

  const std::string submit_url = config.base_url + "/submit-report";
  auto submitted = client.request("POST", submit_url,
                                  {{"x-build-token", config.api_key}, {"Content-Type", "application/json"}},
                                  vj::to_string(*document), options.submit_limit);
  if (!submitted) return velto_base::fail(std::move(submitted.error()).context("submit report"));
  if (intake::is_failure_status(submitted->status))
    return velto_base::fail(intake::status_error(submitted->status, submit_url).context("submit report"));
  if (submitted->body_error)
    return velto_base::fail(velto_base::Error(*submitted->body_error).context("submit report"));
  auto answer = decode_submit_response(submitted->body);
  if (!answer) return velto_base::fail(std::move(answer.error()).context("submit report"));

  if (!answer->upload_url.starts_with("https://")) return velto_base::fail("upload_url must use https");
  auto uploaded = client.request("PUT", answer->upload_url, {{"content-type", "application/zip"}}, *zip,
                                 options.upload_limit);
  if (!uploaded)
    return velto_base::fail(
        scrubbed(std::move(uploaded.error()), answer->upload_url).context("upload report"));
  if (intake::is_failure_status(uploaded->status))
    return velto_base::fail(
        intake::status_error(uploaded->status, without_query(answer->upload_url)).context("upload report"));

  VLOG_FIELDS(velto_log::Level::Info, kLog, VLOG_FIELD_LIST(velto_log::field("report_id", answer->report_id)),
              "diagnostics report uploaded");
  return {};
}

}  // namespace

fs::path dir() {
  return qz_core::paths::app_data_dir() / "outbox";
}

Result<std::string> stage(const collect::StagedReport& report, const StageOptions& options) {
  const fs::path outbox_dir = options.outbox_dir.empty() ? dir() : options.outbox_dir;
  const fs::path entry = outbox_dir / report.report_id;
  if (auto made = files::create_dirs(entry); !made)
    return velto_base::fail(std::move(made.error()).context("create outbox entry"));

  const fs::path zip = entry / "report.zip";
  std::error_code ec;
  if (options.rename)
    options.rename(report.zip_path, zip, ec);
  else
    fs::rename(report.zip_path, zip, ec);
  if (ec) {
    // Across volumes a rename cannot work; its own error says nothing the copy would not.
    std::error_code copy_ec;
    fs::copy_file(report.zip_path, zip, fs::copy_options::overwrite_existing, copy_ec);
    if (!copy_ec) fs::remove(report.zip_path, copy_ec);
    if (copy_ec) return velto_base::fail(files::io_error(copy_ec).context("move zip into outbox"));
  }

  if (auto written = files::write_bytes(entry / "meta.json", collect::to_json(report.meta)); !written)
    return velto_base::fail(std::move(written.error()));
  return report.report_id;
}

bool entry_exists_in(const fs::path& outbox_dir, std::string_view id) {
  std::error_code ec;
  return fs::exists(outbox_dir / std::string(id), ec) && !ec;
}

bool entry_exists(std::string_view id) {
  return entry_exists_in(dir(), id);
}

Result<std::shared_ptr<const intake::Client>> http_client(const intake::Transport& transport) {
  auto client = intake::make_client(transport, std::chrono::seconds(30));
  if (!client) return velto_base::fail(std::move(client.error()).context("build diagnostics http client"));
  return client;
}

std::uint64_t drain(const intake::UploadConfig& config, const DrainOptions& options) {
  std::lock_guard serial(drain_mutex());
  const fs::path outbox_dir = options.outbox_dir.empty() ? dir() : options.outbox_dir;
  std::error_code ec;
  fs::directory_iterator it(outbox_dir, ec);
  if (ec) return 0;
  if (auto base = intake::check_base(config); !base) {
    VLOG_WARN(kLog, "outbox: {}; drain deferred", base.error().chain());
    return 0;
  }
  auto client = http_client(options.transport);
  if (!client) {
    VLOG_WARN(kLog, "outbox: {}; drain deferred", client.error().chain());
    return 0;
  }
  std::uint64_t uploaded = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!fs::is_directory(it->path(), type_ec)) continue;  // links followed; plain files ignored
    const fs::path entry = it->path();
    if (auto offered = offer_entry(entry, config, **client, options); !offered) {
      VLOG_WARN(kLog, "outbox: entry {} deferred: {}", entry.string(), offered.error().chain());
      continue;
    }
    std::error_code removed;
    fs::remove_all(entry, removed);
    ++uploaded;
  }
  return uploaded;
}

}  // namespace qz_report::outbox
