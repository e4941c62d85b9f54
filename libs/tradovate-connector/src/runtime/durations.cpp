#include "tradovate_connector/runtime/durations.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "tradovate_connector/types.hpp"

namespace tradovate_connector {

namespace runtime {

namespace {
// whole.fraction with the fraction's trailing zeros dropped (and the point with them).
std::string decimal(std::uint64_t whole, std::uint64_t fraction, int digits) {
  std::string out = std::to_string(whole);
  if (fraction == 0) return out;
  std::string f = fmt::format("{:0{}}", fraction, digits);
  while (!f.empty() && f.back() == '0')
    f.pop_back();
  return out + "." + f;
}
}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  bool negative = d.count() < 0;
  std::uint64_t ns =
      negative ? 0 - static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
  std::string body = ns >= 1'000'000'000 ? decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9) + "s"
                                         : decimal(ns / 1'000'000, ns % 1'000'000, 6) + "ms";
  return negative ? "-" + body : body;
}

}  // namespace runtime

std::string TokenError::text() const {
  switch (kind) {
    case Kind::Transient:
      return "transient auth failure: " + detail;
    case Kind::Penalty:
      return "auth penalty; retry after " + runtime::duration_text(wait);
    case Kind::Terminal:
      return "terminal auth failure: " + detail;
  }
  return {};
}

}  // namespace tradovate_connector
