#include "qz_core/api/account_mask.hpp"

#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::api {

std::string mask_account(std::string_view account) {
  // Byte offsets of the code points, to find where the last three begin.
  std::size_t count = 0, starts[3] = {0, 0, 0};
  velto_unicode::for_each_code_point(account, [&](char32_t, std::size_t pos, std::size_t) {
    starts[count % 3] = pos;
    ++count;
  });
  if (count <= 3) return "…";
  // The oldest of the three remembered starts is the third code point from the end.
  std::size_t from = starts[count % 3];
  return "…" + velto_log::escape_control(account.substr(from));
}

}  // namespace qz_core::api
