#include "qz_core/sidecar/http.hpp"

#include <curl/curl.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "sidecar/config.hpp"
#include "velto_base/ascii.hpp"
#include "velto_base/panic.hpp"
#include "velto_unicode/unicode.hpp"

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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The charset parameter of a media type ("application/json; charset=utf-8"), quotes removed.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = velto_base::trim_blank(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos &&
        ascii_lower(velto_base::trim_blank(param.substr(0, eq))) == "charset") {
      std::string_view value = velto_base::trim_blank(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (!value.empty()) return std::string(value);
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

// Decodes with an ICU converter; none when ICU does not know the label.
std::optional<std::string> decode_with(const char* label, std::string_view bytes) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(label, &err);
  if (U_FAILURE(err) || cnv == nullptr) return std::nullopt;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> guard(cnv, &ucnv_close);
  err = U_ZERO_ERROR;
  int32_t units = ucnv_toUChars(cnv, nullptr, 0, bytes.data(), static_cast<int32_t>(bytes.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  err = U_ZERO_ERROR;
  ucnv_toUChars(cnv, wide.data(), units, bytes.data(), static_cast<int32_t>(bytes.size()), &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  err = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8WithSub(nullptr, 0, &len, wide.data(), units, 0xFFFD, nullptr, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::string out(static_cast<std::size_t>(len), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), len, nullptr, wide.data(), units, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return out;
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
  std::string_view bytes = response.body;
  if (bytes.starts_with("\xEF\xBB\xBF")) return velto_unicode::from_utf8_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) {
    if (auto text = decode_with("UTF-16BE", bytes.substr(2))) return *text;
  }
  if (bytes.starts_with("\xFF\xFE")) {
    if (auto text = decode_with("UTF-16LE", bytes.substr(2))) return *text;
  }
  auto label = charset_of(response.content_type);
  if (label) {
    std::string lower = ascii_lower(*label);
    if (lower != "utf-8" && lower != "utf8") {
      if (auto text = decode_with(label->c_str(), bytes)) return *text;
    }
  }
  return velto_unicode::from_utf8_lossy(bytes);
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
