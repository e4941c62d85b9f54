#pragma once

// What every libcurl client here sets up the same way: the process-wide init, one easy handle
// with its error buffer, a header list, and a body sink with a size limit.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace velto_curl {

// One easy handle, with the process-wide init done before the first, an error buffer and no
// signals (the handles run on worker threads).
class Easy {
 public:
  Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* get() const { return handle_.get(); }

  // Setting an option with fixed, valid values cannot fail short of an out-of-memory or a libcurl
  // built without a protocol; both are faults of the build, so this panics instead of returning.
  template <class V>
  void set(CURLoption option, V value) const {
    check_set(option, curl_easy_setopt(handle_.get(), option, value));
  }

  // libcurl's own message for a failed transfer where it left one, else the code's text.
  std::string error_text(CURLcode rc) const;
  long response_code() const;
  std::string content_type() const;  // empty when the server sent none

 private:
  struct Cleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  static void check_set(CURLoption option, CURLcode rc);

  std::unique_ptr<CURL, Cleanup> handle_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// Request headers as "Name: value" lines.
class HeaderList {
 public:
  void append(const std::string& line);
  curl_slist* get() const { return list_.get(); }
  bool empty() const { return !list_; }

 private:
  struct Free {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, Free> list_;
};

// Collects a response body; a body beyond the limit stops the transfer with a write error.
struct BodySink {
  std::string body;
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  bool over_limit = false;
  // Called with each chunk's size after it was kept.
  std::function<void(std::size_t)> on_chunk;

  // Points the handle's body at this sink (which must outlive the transfer).
  void attach(const Easy& easy);
  // Whether a transfer that ended with rc ended because the body was too large, either here or
  // by a Content-Length over CURLOPT_MAXFILESIZE_LARGE.
  bool too_large(CURLcode rc) const { return over_limit || rc == CURLE_FILESIZE_EXCEEDED; }
};

}  // namespace velto_curl
