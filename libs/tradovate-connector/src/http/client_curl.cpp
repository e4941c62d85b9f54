#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tradovate_connector/http/client.hpp"
#include "velto_curl/easy.hpp"

namespace tradovate_connector::http {

namespace {

// Adds the extra authority to the store that libcurl filled from the system's.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* path = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, path->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

Client::Client(Options options) : options_(std::move(options)) {}

velto_base::Result<Response> Client::request(std::string_view method, std::string_view url,
                                             const Headers& headers, std::optional<std::string_view> body,
                                             std::chrono::nanoseconds limit) const {
  std::string url_text(url);
  if (url_text.find('\0') != std::string::npos)
    return velto_base::fail(fmt::format("builder error for url ({}): embedded NUL", url_text));
  velto_curl::Easy easy;
  velto_curl::BodySink sink;

  easy.set(CURLOPT_PROTOCOLS_STR, "http,https");
  easy.set(CURLOPT_FOLLOWLOCATION, 0L);  // a 3xx is a status like any other
  // The local API's token must never travel through a proxy.
  easy.set(CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // Rounded up, so a request cut at a deadline ends at or after it.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  easy.set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  if (options_.connect_limit)
    easy.set(CURLOPT_CONNECTTIMEOUT_MS,
             static_cast<long>(std::max<long long>(options_.connect_limit->count(), 1)));
  sink.attach(easy);
  std::string ca;
  if (options_.extra_ca_file) {
    ca = options_.extra_ca_file->string();
    easy.set(CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
    easy.set(CURLOPT_SSL_CTX_DATA, &ca);
  }

  std::string method_text(method);
  if (method_text == "POST") {
    easy.set(CURLOPT_POST, 1L);
  } else if (method_text != "GET") {
    easy.set(CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }
  if (body) {
    easy.set(CURLOPT_POSTFIELDS, body->data());
    easy.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }

  velto_curl::HeaderList list;
  for (const auto& [name, value] : headers)
    list.append(name + ": " + value);
  list.append("Expect:");  // no 100-continue round trip before a body
  easy.set(CURLOPT_HTTPHEADER, list.get());

  CURLcode rc = curl_easy_setopt(easy.get(), CURLOPT_URL, url_text.c_str());
  if (rc == CURLE_OK) rc = curl_easy_perform(easy.get());
  Response response;
  response.status = easy.response_code();
  if (rc != CURLE_OK && response.status == 0)
    return velto_base::fail(
        fmt::format("error sending request for url ({}): {}", url_text, easy.error_text(rc)),
        static_cast<int>(rc), velto_base::ErrorDomain::Curl);
  if (rc != CURLE_OK) {
    response.body_error = fmt::format("error decoding response body: {}", easy.error_text(rc));
  } else {
    response.body = std::move(sink.body);
  }
  response.content_type = easy.content_type();
  return response;
}

namespace {
// Parameters by value: the request owns everything it reads while it runs on the pool.
boost::asio::awaitable<velto_base::Result<Response>> run_request(std::shared_ptr<const Client> client,
                                                                 std::string method, std::string url,
                                                                 Headers headers,
                                                                 std::optional<std::string> body,
                                                                 std::chrono::nanoseconds limit) {
  std::optional<std::string_view> view;
  if (body) view = *body;
  co_return client->request(method, url, headers, view, limit);
}
}  // namespace

boost::asio::awaitable<velto_base::Result<Response>> request_on(
    boost::asio::any_io_executor blocking, std::shared_ptr<const Client> client, std::string method,
    std::string url, Headers headers, std::optional<std::string> body, std::chrono::nanoseconds limit) {
  // The request is never cancelled: a blocking call cannot be interrupted, and a cancelled co_spawn
  // whose body never left the pool throws out of the pool's thread. An aborted caller ends at its
  // next wait instead.
  co_return co_await boost::asio::co_spawn(
      blocking,
      run_request(std::move(client), std::move(method), std::move(url), std::move(headers), std::move(body),
                  limit),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

}  // namespace tradovate_connector::http
