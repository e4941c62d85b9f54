#include "velto_json/record.hpp"

#include <fmt/format.h>

namespace velto_json::detail {

std::string struct_length_text(std::string_view expected, std::size_t fields) {
  return fmt::format("{} with {} element{}", expected, fields, fields == 1 ? "" : "s");
}

}  // namespace velto_json::detail
