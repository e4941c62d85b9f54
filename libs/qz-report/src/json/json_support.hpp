#pragma once

// The JSON reading helpers the diagnostics records share.

#include <string_view>
#include <utility>

#include "velto_base/error.hpp"
#include "velto_json/record.hpp"
#include "velto_json/text_reader.hpp"
#include "velto_json/writer.hpp"

namespace qz_report::json {

namespace vj = velto_json;

template <class T>
T make() {
  return T{};
}

// One whole record from text, white space alone after it.
template <class T, class F>
velto_base::Result<T> read_text(std::string_view text, F read) {
  vj::TextReader r(text);
  auto v = r.fix(read(r));
  if (!v) return velto_base::fail(v.error().to_error());
  if (auto end = r.end(); !end) return velto_base::fail(end.error().to_error());
  return std::move(*v);
}

// As read_text(), for records that must be a JSON object (not the array form).
template <class T, class F>
velto_base::Result<T> read_object_text(std::string_view text, std::string_view expected, F read) {
  std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i != std::string_view::npos && text[i] == '[')
    return velto_base::fail(vj::invalid_type(vj::found::sequence(), expected).text());
  return read_text<T>(text, read);
}

}  // namespace qz_report::json
