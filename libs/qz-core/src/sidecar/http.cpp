#include "qz_core/sidecar/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "sidecar/config.hpp"
#include "velto_base/panic.hpp"
#include "velto_unicode/charset.hpp"

namespace qz_core::sidecar {

namespace {

using velto_base::Error;
using velto_base::Result;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) velto_base::panic("curl_global_init failed");
  });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct BodySink {
  std::string body;
  std::uint64_t limit = 0;
  bool over_limit = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    sink->over_limit = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

// Setting an option with fixed, valid values cannot fail short of an out-of-memory or a libcurl
// built without https; both are faults of the build, not errors to report.
template <class V>
void set(CURL* h, CURLoption opt, V value) {
  CURLcode rc = curl_easy_setopt(h, opt, value);
  if (rc != CURLE_OK)
    velto_base::panic(
        fmt::format("curl_easy_setopt({}) failed: {}", static_cast<int>(opt), curl_easy_strerror(rc)));
}

}  // namespace

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) {
  global_init_once();
}

Result<HttpResponse> HttpClient::get(std::string_view url, const HttpHeaders& headers) const {
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) velto_base::panic("curl_easy_init failed");
  CURL* h = handle.get();
  std::string url_text(url);
  char errbuf[CURL_ERROR_SIZE] = {};
  BodySink sink;
  sink.limit = settings_.max_body_bytes;

  set(h, CURLOPT_ERRORBUFFER, errbuf);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_PROTOCOLS_STR, "https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(h, CURLOPT_FOLLOWLOCATION, 1L);
  set(h, CURLOPT_MAXREDIRS, 10L);
  set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()));
  set(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings_.max_body_bytes));
  set(h, CURLOPT_WRITEFUNCTION, &on_body);
  set(h, CURLOPT_WRITEDATA, &sink);
  std::string ca;
  if (settings_.ca_file) {
    ca = settings_.ca_file->string();
    set(h, CURLOPT_CAINFO, ca.c_str());
  }
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& [name, value] : headers) {
    std::string line = name + ": " + value;
    curl_slist* appended = curl_slist_append(list.get(), line.c_str());
    if (appended == nullptr) velto_base::panic("curl_slist_append failed");
    (void)list.release();
    list.reset(appended);
  }
  if (list) set(h, CURLOPT_HTTPHEADER, list.get());

  // A URL that libcurl cannot take (bad syntax, an embedded NUL) is refused by CURLOPT_URL.
  if (url_text.find('\0') != std::string::npos)
    return velto_base::fail(fmt::format("invalid url ({}): embedded NUL", url_text));
  CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  if (rc == CURLE_OK) rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string detail;
    if (sink.over_limit || rc == CURLE_FILESIZE_EXCEEDED) {
      detail = fmt::format("response body is larger than the limit of {} bytes", settings_.max_body_bytes);
    } else {
      detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    }
    return velto_base::fail(fmt::format("error sending request for url ({}): {}", url_text, detail),
                            static_cast<int>(rc), velto_base::ErrorDomain::Curl);
  }

  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
    response.content_type = type;
  response.body = std::move(sink.body);
  return response;
}

Result<HttpResponse> HttpClient::get_ok(std::string_view url, const HttpHeaders& headers) const {
  auto response = get(url, headers);
  if (!response) return response;
  if (response->status >= 400 && response->status <= 599)
    return velto_base::fail(fmt::format("HTTP status {} for url ({})", response->status, url),
                            static_cast<int>(response->status), velto_base::ErrorDomain::Http);
  return response;
}

std::string body_text(const HttpResponse& response) {
  return velto_unicode::decode_body_text(response.body, response.content_type);
}

const HttpClient& manifest_client() {
  static const HttpClient client(HttpSettings{.connect_timeout = std::chrono::seconds(5),
                                              .total_timeout = std::chrono::seconds(15),
                                              .max_body_bytes = 4ull << 20,
                                              .ca_file = config::update_ca_file()});
  return client;
}

const HttpClient& http_client() {
  static const HttpClient client(HttpSettings{.connect_timeout = std::chrono::seconds(30),
                                              .total_timeout = std::chrono::seconds(300),
                                              .max_body_bytes = 128ull << 20,
                                              .ca_file = config::update_ca_file()});
  return client;
}

}  // namespace qz_core::sidecar
