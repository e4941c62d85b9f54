#pragma once

// The settings read-modify-write that every per-key settings operation is built on.

#include <functional>
#include <string_view>

#include "qz_core/store/settings.hpp"

namespace qz_core::store::detail {

// Under one hold of the store lock: reads the row 'app' (a failing read ends here and writes
// nothing), starts from the stored document, or from the defaults when there is no row, or from
// fallback_settings() when the stored value cannot be used; runs `change` on it and, when it
// answers true, serialises and writes the whole document. A value that could not be used is kept
// as a backup row first. Answers whether the row was written.
Result<bool> modify_settings(Store& store, const std::function<bool(settings::Settings&)>& change);

// The outcome of modify_settings without whether it wrote.
inline Status as_status(Result<bool> written) {
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// Empty after White_Space trimming.
bool is_blank(std::string_view text);

}  // namespace qz_core::store::detail
