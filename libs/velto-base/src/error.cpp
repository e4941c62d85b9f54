#include "velto_base/error.hpp"

#include <cstring>

namespace velto_base {

std::string Error::chain() const {
  std::string out;
  for (const auto& t : texts_) {
    if (!out.empty()) out += ": ";
    out += t;
  }
  return out;
}

std::string Error::causes() const {
  std::string out;
  for (std::size_t i = 1; i < texts_.size(); ++i) {
    if (!out.empty()) out += ": ";
    out += texts_[i];
  }
  return out;
}

Error errno_error(std::string_view what, int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(fmt::format("{}: {}", what, text), err);
}

}  // namespace velto_base
