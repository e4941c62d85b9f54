#include "api/answers.hpp"

#include <charconv>
#include <cmath>

#include "velto_unicode/unicode.hpp"

namespace qz_core::api::detail {

namespace vj = velto_json;

Answer unauthorized() {
  return json_response(401, vj::Value::object({{"error", vj::Value("unauthorized")}}));
}

Answer internal_error() {
  return json_response(500, vj::Value::object({{"error", vj::Value("internal")}}));
}

Answer invalid(std::string_view code, std::string_view detail) {
  return json_response(400, vj::Value::object({{"detail", vj::Value(detail)}, {"error", vj::Value(code)}}));
}

std::optional<std::string_view> usable_header(const Headers& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  std::string_view v(it->value().data(), it->value().size());
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (!((b >= 0x20 && b <= 0x7E) || b == '\t')) return std::nullopt;
  }
  constexpr std::string_view ws = " \t";
  auto b = v.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::nullopt;
  return v.substr(b, v.find_last_not_of(ws) - b + 1);
}

std::optional<std::string_view> identity_header(const Headers& headers) {
  if (headers.find("x-velto-sidecar") != headers.end()) return usable_header(headers, "x-velto-sidecar");
  return usable_header(headers, "x-brindlex-sidecar");
}

std::optional<std::string> identity_platform(const Headers& headers) {
  auto id = identity_header(headers);
  if (!id) return std::nullopt;
  auto slash = id->find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view platform = id->substr(0, slash);
  while (!platform.empty() && (platform.back() == ' ' || platform.back() == '\t'))
    platform.remove_suffix(1);
  if (platform.empty()) return std::nullopt;
  return std::string(platform);
}

bool blank(std::string_view text) {
  return velto_unicode::trim(text).empty();
}

std::string decimal(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace qz_core::api::detail
