#pragma once

#include <string>
#include <string_view>

namespace qz_core::api {

// The account as logs show it: "…" and its last 3 characters (Unicode scalar values) when it has
// more than 3, else "…". Control characters among those three are escaped, since the text is
// only ever logged.
std::string mask_account(std::string_view account);

}  // namespace qz_core::api
