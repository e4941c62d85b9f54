#pragma once

// The connector's one view of velto-json's reading errors: every module reads JSON through the
// records module, and the records module names the error type only here.

#include <optional>
#include <string>
#include <string_view>

#include "velto_base/error.hpp"
#include "velto_json/json.hpp"

namespace tradovate_connector::records::detail {

namespace vj = velto_json;

using JsonError = vj::ReadError;
template <class T>
using JsonResult = vj::ReadResult<T>;
using JsonStatus = vj::ReadStatus;

inline std::unexpected<JsonError> json_fail(JsonError e) {
  return std::unexpected<JsonError>(std::move(e));
}
inline velto_base::Error to_error(const JsonError& e) {
  return velto_base::Error(e.text());
}

// The reason of a close frame's payload `[code, "reason"]` (the text after the c): a signed
// 64-bit integer code and a text, nothing else; none when the payload has any other form.
std::optional<std::string> read_close_reason(std::string_view payload);

}  // namespace tradovate_connector::records::detail
