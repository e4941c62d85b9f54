#include <algorithm>
#include <cctype>

#include "tradovate_connector/socket/websocket.hpp"

namespace tradovate_connector::socket {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string Url::host_header() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? "443" : "80")) h += ":" + port;
  return h;
}

velto_base::Result<Url> parse_url(std::string_view url) {
  Url out;
  std::string_view rest;
  if (starts_with_nocase(url, "wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (starts_with_nocase(url, "ws://")) {
    rest = url.substr(5);
  } else {
    return velto_base::fail("not a ws or wss URL: " + std::string(url));
  }
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos)
    return velto_base::fail("websocket URL with user information: " + std::string(url));

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return velto_base::fail("invalid websocket URL: " + std::string(url));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return velto_base::fail("invalid websocket URL: " + std::string(url));
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return velto_base::fail("websocket URL without a host: " + std::string(url));
  if (port.empty()) {
    port = out.tls ? "443" : "80";
  } else if (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535) {
    return velto_base::fail("invalid port in websocket URL: " + std::string(url));
  }
  out.host = std::string(host);
  out.port = std::string(port);
  out.target = tail.empty() ? "/" : tail.starts_with('?') ? "/" + std::string(tail) : std::string(tail);
  return out;
}

}  // namespace tradovate_connector::socket
