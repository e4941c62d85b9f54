#pragma once

// Small pieces the handlers share.

#include <optional>
#include <string>
#include <string_view>

#include "api/pipeline.hpp"

namespace qz_core::api::detail {

inline constexpr std::string_view kTarget = "qz_core::api";

Answer unauthorized();
Answer internal_error();
// {"detail": detail, "error": code} with status 400.
Answer invalid(std::string_view code, std::string_view detail);

// The first value of a header that is visible ASCII (or tab) throughout and not blank, trimmed.
std::optional<std::string_view> usable_header(const Headers& headers, std::string_view name);
// The sidecar's identity: "x-velto-sidecar" when present, usable or not; else the older header.
std::optional<std::string_view> identity_header(const Headers& headers);
// The platform of the usable identity header: the trimmed text before its first "/".
std::optional<std::string> identity_platform(const Headers& headers);

// Empty or only Unicode white space.
bool blank(std::string_view text);

// The shortest decimal text that reads back as `x`, never with an exponent ("100", "10.5").
std::string decimal(double x);

}  // namespace qz_core::api::detail
