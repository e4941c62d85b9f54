#pragma once

// What the record readers of settings, footage, recovery and sidecar files share: one whole
// record read from its text.

#include <string_view>
#include <utility>

#include "velto_base/error.hpp"
#include "velto_json/record.hpp"
#include "velto_json/text_reader.hpp"

namespace qz_core::detail {

template <class T>
T make() {
  return T{};
}

// One whole record from text: skipped values count against the nesting budget here.
template <class T, class F>
velto_base::Result<T> read_text(std::string_view text, F read) {
  velto_json::TextReader r(text, {.count_skipped_levels = true});
  auto v = r.fix(read(r));
  if (!v) return velto_base::fail(v.error().to_error());
  if (auto end = r.end(); !end) return velto_base::fail(end.error().to_error());
  return std::move(*v);
}

// A record of named fields read whole from its text.
template <class R, class... Fields>
velto_base::Result<R> read_fields_text(std::string_view text, std::string_view name, Fields... fields) {
  return read_text<R>(text, [&](auto& d) { return velto_json::read_record<R>(d, name, make<R>, fields...); });
}

}  // namespace qz_core::detail
