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

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  return strerror_r(err, buf, sizeof buf);
}

Error os_error(int err) {
  return Error(errno_text(err), err, ErrorDomain::Errno);
}

Error os_error(const std::error_code& ec) {
  // The system's own text for errno values: the category's message() may use std::strerror.
  const bool os = ec.category() == std::generic_category() || ec.category() == std::system_category();
  if (os) return Error(errno_text(ec.value()), ec.value(), ErrorDomain::Errno);
  return Error(ec.message(), ec.value(), ErrorDomain::Other);
}

Error errno_error(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, errno_text(err)), err, ErrorDomain::Errno);
}

}  // namespace velto_base
