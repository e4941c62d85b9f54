#include "qz_core/footage/segment.hpp"

#include <string_view>
#include <tuple>

#include "record_text.hpp"
#include "velto_json/writer.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::footage {

namespace {

namespace vj = velto_json;
using qz_core::detail::make;
using qz_core::detail::read_text;
using vj::Absent;
using vj::field;

struct AsDateTime {
  template <class D>
  vj::ReadResult<velto_time::Instant> operator()(D& d) const {
    return d.read_str("an RFC 3339 formatted date and time string",
                      [](std::string_view text) -> vj::ReadResult<velto_time::Instant> {
                        auto parsed = velto_time::parse_rfc3339_relaxed(text);
                        if (!parsed) return vj::fail(vj::custom(std::string(parsed.error().message())));
                        return parsed->utc;
                      });
  }
};

struct AsPath {
  template <class D>
  vj::ReadResult<std::filesystem::path> operator()(D& d) const {
    auto text = d.read_string("path string");
    if (!text) return vj::fail(std::move(text.error()));
    return std::filesystem::path(std::move(*text));
  }
};

// The four keys of a segment, all required, in field order.
auto segment_fields() {
  using R = Segment;
  return std::tuple(field("seq", &R::seq, vj::as_u64, Absent::Required),
                    field("path", &R::path, AsPath{}, Absent::Required),
                    field("start_ts", &R::start_ts, AsDateTime{}, Absent::Required),
                    field("end_ts", &R::end_ts, AsDateTime{}, Absent::Required));
}

}  // namespace

velto_base::Result<Segment> segment_from_json(std::string_view line) {
  return read_text<Segment>(line, [](auto& d) {
    return std::apply(
        [&](const auto&... f) { return vj::read_record<Segment>(d, "struct Segment", make<Segment>, f...); },
        segment_fields());
  });
}

velto_base::Result<Segment> segment_from_index_line(std::string_view line) {
  return read_text<Segment>(line, [](auto& d) {
    // An index line is one JSON object: the four values as an array are as malformed there as
    // any other value.
    return std::apply(
        [&](const auto&... f) {
          return vj::read_object_record<Segment>(d, "struct Segment", make<Segment>, f...);
        },
        segment_fields());
  });
}

std::string index_timestamp(const velto_time::Instant& t) {
  std::string text = velto_time::to_rfc3339(t);
  constexpr std::string_view kUtcOffset = "+00:00";
  if (text.ends_with(kUtcOffset)) text.replace(text.size() - kUtcOffset.size(), kUtcOffset.size(), "Z");
  return text;
}

velto_base::Result<std::string> index_line(const Segment& segment) {
  const std::string& path = segment.path.native();
  if (!velto_unicode::is_valid_utf8(path)) {
    return velto_base::fail(
        velto_base::Error("path contains invalid UTF-8 characters").context("serialize segment"));
  }
  std::string out;
  out.reserve(128);
  velto_json::Writer w(out);
  w.begin_object()
      .key("seq")
      .unsigned_integer(segment.seq)
      .key("path")
      .string(path)
      .key("start_ts")
      .string(index_timestamp(segment.start_ts))
      .key("end_ts")
      .string(index_timestamp(segment.end_ts))
      .end_object();
  return out;
}

}  // namespace qz_core::footage
