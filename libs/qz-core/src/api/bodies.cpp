#include "api/bodies.hpp"

#include <array>
#include <span>
#include <vector>

#include "velto_json/error.hpp"
#include "velto_json/text_reader.hpp"

namespace qz_core::api {

namespace {

namespace vj = velto_json;
using Reader = vj::TextReader;

// The keys from the failing value up to the top, innermost first; pushed as the error travels out.
struct Path {
  std::vector<std::string> keys;
  std::string text() const {
    std::string out;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      if (!out.empty()) out += '.';
      out += *it;
    }
    return out;
  }
};

template <class Rec>
struct FieldSpec {
  std::string_view name;
  bool required;
  vj::ReadStatus (*read)(Reader&, Rec&, Path&);
};

// One object into `Rec`: keys matched exactly, unknown ones skipped, a repeated declared key a
// failure, the first missing required field (in declared order) reported at the end.
template <class Rec, std::size_t N>
vj::ReadResult<Rec> read_object(Reader& r, std::string_view expected,
                                const std::array<FieldSpec<Rec>, N>& fields, Path& path) {
  return r.read_map(expected, [&](Reader::MapAccess& m) -> vj::ReadResult<Rec> {
    Rec out{};
    std::array<bool, N> given{};
    for (;;) {
      auto key = m.next_key();
      if (!key) return vj::fail(std::move(key.error()));
      if (!*key) break;
      std::size_t i = 0;
      while (i < N && fields[i].name != **key)
        ++i;
      if (i == N) {
        std::string unknown(**key);
        if (auto skipped = m.skip_value(); !skipped) {
          path.keys.push_back(std::move(unknown));
          return vj::fail(std::move(skipped.error()));
        }
        continue;
      }
      if (given[i]) return vj::fail(vj::duplicate_field(fields[i].name));
      given[i] = true;
      auto value = m.next_value([&](Reader& vr) { return fields[i].read(vr, out, path); });
      if (!value) {
        path.keys.emplace_back(fields[i].name);
        return vj::fail(std::move(value.error()));
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].required && !given[i]) return vj::fail(vj::missing_field(fields[i].name));
    return out;
  });
}

template <class T>
vj::ReadStatus assign(vj::ReadResult<T>&& v, T& into) {
  if (!v) return vj::fail(std::move(v.error()));
  into = std::move(*v);
  return {};
}

vj::ReadResult<velto_time::Instant> read_instant(Reader& r) {
  return r.read_str("an RFC 3339 formatted date and time string",
                    [](std::string_view text) -> vj::ReadResult<velto_time::Instant> {
                      auto parsed = velto_time::parse_rfc3339_storable(text);
                      if (!parsed) return vj::fail(vj::custom(std::string(parsed.error().message())));
                      return parsed->utc;
                    });
}

vj::ReadResult<std::optional<velto_time::Instant>> read_optional_instant(Reader& r) {
  auto null = r.read_null();
  if (!null) return vj::fail(std::move(null.error()));
  if (*null) return std::nullopt;
  auto t = read_instant(r);
  if (!t) return vj::fail(std::move(t.error()));
  return std::optional(*t);
}

constexpr std::array<std::string_view, 2> kSideNames{"buy", "sell"};

constexpr std::array<FieldSpec<Fill>, 7> kFillFields{{
    {"fill_id", true, [](Reader& r, Fill& f, Path&) { return assign(r.read_string(), f.fill_id); }},
    {"instrument", true, [](Reader& r, Fill& f, Path&) { return assign(r.read_string(), f.instrument); }},
    {"account", true, [](Reader& r, Fill& f, Path&) { return assign(r.read_string(), f.account); }},
    {"side", true,
     [](Reader& r, Fill& f, Path&) -> vj::ReadStatus {
       auto i = r.read_unit_variant(kSideNames);
       if (!i) return vj::fail(std::move(i.error()));
       f.side = *i == 0 ? Side::Buy : Side::Sell;
       return {};
     }},
    {"size", true, [](Reader& r, Fill& f, Path&) { return assign(r.read_u32("u32"), f.size); }},
    {"price", true, [](Reader& r, Fill& f, Path&) { return assign(r.read_f64("f64"), f.price); }},
    {"timestamp", true, [](Reader& r, Fill& f, Path&) { return assign(read_instant(r), f.timestamp); }},
}};

constexpr std::array<FieldSpec<Excursion>, 5> kExcursionFields{{
    {"high_price", true,
     [](Reader& r, Excursion& e, Path&) { return assign(r.read_f64("f64"), e.high_price); }},
    {"low_price", true,
     [](Reader& r, Excursion& e, Path&) { return assign(r.read_f64("f64"), e.low_price); }},
    {"high_ts", false,
     [](Reader& r, Excursion& e, Path&) { return assign(read_optional_instant(r), e.high_ts); }},
    {"low_ts", false,
     [](Reader& r, Excursion& e, Path&) { return assign(read_optional_instant(r), e.low_ts); }},
    {"partial", false,
     [](Reader& r, Excursion& e, Path&) { return assign(r.read_bool("a boolean"), e.partial); }},
}};

constexpr std::array<FieldSpec<PositionBody>, 6> kPositionFields{{
    {"instrument", true,
     [](Reader& r, PositionBody& p, Path&) { return assign(r.read_string(), p.instrument); }},
    {"account", true, [](Reader& r, PositionBody& p, Path&) { return assign(r.read_string(), p.account); }},
    {"net_position", true,
     [](Reader& r, PositionBody& p, Path&) { return assign(r.read_i64("i64"), p.net_position); }},
    {"average_price", true,
     [](Reader& r, PositionBody& p, Path&) { return assign(r.read_f64("f64"), p.average_price); }},
    {"timestamp", true,
     [](Reader& r, PositionBody& p, Path&) { return assign(read_instant(r), p.timestamp); }},
    {"excursion", false,
     [](Reader& r, PositionBody& p, Path& path) -> vj::ReadStatus {
       auto null = r.read_null();
       if (!null) return vj::fail(std::move(null.error()));
       if (*null) {
         p.excursion.reset();
         return {};
       }
       auto e = read_object(r, "struct Excursion", kExcursionFields, path);
       if (!e) return vj::fail(std::move(e.error()));
       p.excursion = std::move(*e);
       return {};
     }},
}};

constexpr std::array<FieldSpec<TagBody>, 2> kTagFields{{
    {"timestamp", true, [](Reader& r, TagBody& t, Path&) { return assign(read_instant(r), t.timestamp); }},
    {"note", false,
     [](Reader& r, TagBody& t, Path&) -> vj::ReadStatus {
       auto null = r.read_null();
       if (!null) return vj::fail(std::move(null.error()));
       if (*null) {
         t.note.reset();
         return {};
       }
       auto note = r.read_string();
       if (!note) return vj::fail(std::move(note.error()));
       t.note = std::move(*note);
       return {};
     }},
}};

bool is_syntax_message(std::string_view message) {
  static const std::vector<std::string_view> texts = [] {
    std::vector<std::string_view> out;
    for (int s = 0; s <= static_cast<int>(vj::Syntax::RecursionLimitExceeded); ++s)
      out.push_back(vj::syntax_text(static_cast<vj::Syntax>(s)));
    return out;
  }();
  for (auto t : texts)
    if (t == message) return true;
  return false;
}

template <class Rec, std::size_t N>
Decoded<Rec> decode(std::string_view body, std::string_view expected,
                    const std::array<FieldSpec<Rec>, N>& fields) {
  // Skipped values count against the nesting budget too.
  Reader reader(body, Reader::Options{.count_skipped_levels = true});
  Path path;
  auto rec = read_object(reader, expected, fields, path);
  if (rec) return std::move(*rec);
  const vj::ReadError& err = rec.error();
  BodyError out;
  out.kind = is_syntax_message(err.message()) ? BodyError::Kind::Syntax : BodyError::Kind::Data;
  std::string where = path.text();
  out.reason = where.empty() ? err.text() : where + ": " + err.text();
  return std::unexpected(std::move(out));
}

}  // namespace

Decoded<Fill> decode_fill(std::string_view body) {
  return decode(body, "struct Fill", kFillFields);
}

Decoded<PositionBody> decode_position(std::string_view body) {
  return decode(body, "struct PositionBody", kPositionFields);
}

Decoded<TagBody> decode_tag(std::string_view body) {
  return decode(body, "struct TagBody", kTagFields);
}

}  // namespace qz_core::api
