#include "velto_curl/easy.hpp"

#include <mutex>

#include <fmt/format.h>

#include "velto_base/panic.hpp"

namespace velto_curl {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) velto_base::panic("curl_global_init failed");
  });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (n > sink->limit - sink->body.size()) {
    sink->over_limit = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body.append(data, n);
  if (sink->on_chunk) sink->on_chunk(n);
  return n;
}

}  // namespace

Easy::Easy() {
  global_init_once();
  handle_.reset(curl_easy_init());
  if (!handle_) velto_base::panic("curl_easy_init failed");
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_NOSIGNAL, 1L);
}

void Easy::check_set(CURLoption option, CURLcode rc) {
  if (rc != CURLE_OK)
    velto_base::panic(
        fmt::format("curl_easy_setopt({}) failed: {}", static_cast<int>(option), curl_easy_strerror(rc)));
}

std::string Easy::error_text(CURLcode rc) const {
  return errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
}

long Easy::response_code() const {
  long status = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string Easy::content_type() const {
  char* type = nullptr;
  if (curl_easy_getinfo(handle_.get(), CURLINFO_CONTENT_TYPE, &type) != CURLE_OK || type == nullptr)
    return {};
  return type;
}

void HeaderList::append(const std::string& line) {
  curl_slist* appended = curl_slist_append(list_.get(), line.c_str());
  if (appended == nullptr) velto_base::panic("curl_slist_append failed");
  (void)list_.release();  // appended now owns the old list
  list_.reset(appended);
}

void BodySink::attach(const Easy& easy) {
  easy.set(CURLOPT_WRITEFUNCTION, &on_body);
  easy.set(CURLOPT_WRITEDATA, this);
}

}  // namespace velto_curl
