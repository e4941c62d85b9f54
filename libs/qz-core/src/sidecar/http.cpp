#include "qz_core/sidecar/http.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include "sidecar/config.hpp"
#include "velto_curl/easy.hpp"
#include "velto_unicode/charset.hpp"

namespace qz_core::sidecar {

using velto_base::Result;

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) {}

Result<HttpResponse> HttpClient::get(std::string_view url, const HttpHeaders& headers) const {
  velto_curl::Easy easy;
  std::string url_text(url);
  velto_curl::BodySink sink;
  sink.limit = settings_.max_body_bytes;

  easy.set(CURLOPT_PROTOCOLS_STR, "https");
  easy.set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  easy.set(CURLOPT_FOLLOWLOCATION, 1L);
  easy.set(CURLOPT_MAXREDIRS, 10L);
  easy.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  easy.set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()));
  easy.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings_.max_body_bytes));
  sink.attach(easy);
  std::string ca;
  if (settings_.ca_file) {
    ca = settings_.ca_file->string();
    easy.set(CURLOPT_CAINFO, ca.c_str());
  }
  velto_curl::HeaderList list;
  for (const auto& [name, value] : headers)
    list.append(name + ": " + value);
  if (!list.empty()) easy.set(CURLOPT_HTTPHEADER, list.get());

  // A URL that libcurl cannot take (bad syntax, an embedded NUL) is refused by CURLOPT_URL.
  if (url_text.find('\0') != std::string::npos)
    return velto_base::fail(fmt::format("invalid url ({}): embedded NUL", url_text));
  CURLcode rc = curl_easy_setopt(easy.get(), CURLOPT_URL, url_text.c_str());
  if (rc == CURLE_OK) rc = curl_easy_perform(easy.get());
  if (rc != CURLE_OK) {
    std::string detail =
        sink.too_large(rc)
            ? fmt::format("response body is larger than the limit of {} bytes", settings_.max_body_bytes)
            : easy.error_text(rc);
    return velto_base::fail(fmt::format("error sending request for url ({}): {}", url_text, detail),
                            static_cast<int>(rc), velto_base::ErrorDomain::Curl);
  }

  HttpResponse response;
  response.status = easy.response_code();
  response.content_type = easy.content_type();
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
