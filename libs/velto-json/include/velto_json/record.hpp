#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "velto_json/error.hpp"

namespace velto_json {

// Readers of one value, usable on a TextReader or a ValueReader, and as the field readers of
// read_record(). Each is a callable object: reader(d) -> ReadResult<T>.
struct AsI64 {
  std::string_view expected = "i64";
  template <class D>
  auto operator()(D& d) const {
    return d.read_i64(expected);
  }
};
struct AsU64 {
  std::string_view expected = "u64";
  template <class D>
  auto operator()(D& d) const {
    return d.read_u64(expected);
  }
};
struct AsU32 {
  std::string_view expected = "u32";
  template <class D>
  auto operator()(D& d) const {
    return d.read_u32(expected);
  }
};
struct AsF64 {
  std::string_view expected = "f64";
  template <class D>
  auto operator()(D& d) const {
    return d.read_f64(expected);
  }
};
struct AsBool {
  template <class D>
  auto operator()(D& d) const {
    return d.read_bool();
  }
};
struct AsString {
  std::string_view expected = "a string";
  template <class D>
  auto operator()(D& d) const {
    return d.read_string(expected);
  }
};
inline constexpr AsI64 as_i64{};
inline constexpr AsU64 as_u64{};
inline constexpr AsU32 as_u32{};
inline constexpr AsF64 as_f64{};
inline constexpr AsBool as_bool{};
inline constexpr AsString as_string{};

// null gives nullopt; anything else is read by `inner`.
template <class R>
struct AsOptional {
  R inner;
  template <class D>
  auto operator()(D& d) const -> ReadResult<std::optional<typename decltype(inner(d))::value_type>> {
    auto is_null = d.read_null();
    if (!is_null) return fail(std::move(is_null.error()));
    if (*is_null) return std::nullopt;
    auto v = inner(d);
    if (!v) return fail(std::move(v.error()));
    return std::optional(std::move(*v));
  }
};
template <class R>
constexpr AsOptional<R> optional(R inner) {
  return {inner};
}

// An array read whole: the first element that fails fails the list.
template <class R>
struct AsList {
  R elem;
  std::string_view expected = "a sequence";
  template <class D>
  auto operator()(D& d) const -> ReadResult<std::vector<typename decltype(elem(d))::value_type>> {
    using T = typename decltype(elem(d))::value_type;
    return d.read_seq(expected, [&](auto& seq) -> ReadResult<std::vector<T>> {
      std::vector<T> out;
      for (;;) {
        auto e = seq.next_element(elem);
        if (!e) return fail(std::move(e.error()));
        if (!*e) return out;
        out.push_back(std::move(**e));
      }
    });
  }
};
template <class R>
constexpr AsList<R> list_of(R elem) {
  return {elem};
}

// An enumeration without data, from its texts in variant order (see read_unit_variant()).
template <class E, std::size_t N>
struct AsUnitEnum {
  std::array<std::string_view, N> names;
  template <class D>
  ReadResult<E> operator()(D& d) const {
    auto i = d.read_unit_variant(names);
    if (!i) return fail(std::move(i.error()));
    return static_cast<E>(*i);
  }
};

// One field of a record: its key, the member it fills and the reader of its value. A field
// without a value takes the default record's (Default) or fails the record (Required). A Listed
// field may be left out of an object but holds its place in the array form, which then needs
// every element (an optional field of a record whose array form has a fixed length).
enum class Absent { Default, Required, Listed };
template <class Rec, class T, class R>
struct Field {
  std::string_view name;
  T Rec::*member;
  R read;
  Absent absent = Absent::Default;
};
template <class Rec, class T, class R>
constexpr Field<Rec, T, R> field(std::string_view name, T Rec::*member, R read,
                                 Absent absent = Absent::Default) {
  return {name, member, read, absent};
}

namespace detail {
std::string struct_length_text(std::string_view expected, std::size_t fields);  // "struct X with N elements"

template <class Rec, class MakeDefault, class... Fs>
struct RecordVisitor {
  std::string_view expected;
  MakeDefault& make_default;
  std::tuple<const Fs&...> fields;

  template <class M>
  ReadResult<Rec> visit_map(M& m) {
    std::array<bool, sizeof...(Fs)> given{};
    Rec out = make_default();
    for (;;) {
      auto key = m.next_key();
      if (!key) return fail(std::move(key.error()));
      if (!*key) break;
      ReadStatus s = member(m, **key, given, out, std::index_sequence_for<Fs...>{});
      if (!s) return fail(std::move(s.error()));
    }
    ReadStatus missing = check_required(given, std::index_sequence_for<Fs...>{});
    if (!missing) return fail(std::move(missing.error()));
    return out;
  }

  template <class S>
  ReadResult<Rec> visit_seq(S& s) {
    Rec out = make_default();
    bool ended = false;
    ReadStatus st = elements(s, ended, out, std::index_sequence_for<Fs...>{});
    if (!st) return fail(std::move(st.error()));
    return out;
  }

 private:
  template <class M, std::size_t... I>
  ReadStatus member(M& m, std::string_view key, std::array<bool, sizeof...(Fs)>& given, Rec& out,
                    std::index_sequence<I...>) {
    ReadStatus result;
    bool matched = false;
    (void)((std::get<I>(fields).name == key ? (matched = true, result = one_member<I>(m, given, out), true)
                                            : false) ||
           ...);
    if (!matched) return m.skip_value();
    return result;
  }

  template <std::size_t I, class M>
  ReadStatus one_member(M& m, std::array<bool, sizeof...(Fs)>& given, Rec& out) {
    const auto& f = std::get<I>(fields);
    if (given[I]) return fail(duplicate_field(f.name));
    given[I] = true;
    auto v = m.next_value(f.read);
    if (!v) return fail(std::move(v.error()));
    out.*(f.member) = std::move(*v);
    return {};
  }

  template <std::size_t... I>
  ReadStatus check_required(const std::array<bool, sizeof...(Fs)>& given, std::index_sequence<I...>) {
    ReadStatus result;
    (void)((!given[I] && std::get<I>(fields).absent == Absent::Required
                ? (result = fail(missing_field(std::get<I>(fields).name)), true)
                : false) ||
           ...);
    return result;
  }

  template <class S, std::size_t... I>
  ReadStatus elements(S& s, bool& ended, Rec& out, std::index_sequence<I...>) {
    ReadStatus result;
    (void)((result = one_element<I>(s, ended, out), !result) || ...);
    return result;
  }

  template <std::size_t I, class S>
  ReadStatus one_element(S& s, bool& ended, Rec& out) {
    const auto& f = std::get<I>(fields);
    if (!ended) {
      auto v = s.next_element(f.read);
      if (!v) return fail(std::move(v.error()));
      if (*v) {
        out.*(f.member) = std::move(**v);
        return {};
      }
      ended = true;
    }
    if (f.absent != Absent::Default)
      return fail(invalid_length(I, struct_length_text(expected, sizeof...(Fs))));
    return {};
  }
};
}  // namespace detail

// Reads a record given as an object (keys matched exactly after unescaping; unknown keys
// skipped; a known key given twice is "duplicate field `k`"; absent fields as their Absent
// says, required ones checked in field order: "missing field `k`") or as an array of its values
// in field order (an array that ends early leaves the remaining fields absent, a required or
// listed one failing with "invalid length {n}, expected {expected} with {N} elements"; an element too many
// fails as the reader says). Any other value is "invalid type: {found}, expected {expected}".
// The record starts as make_default().
template <class Rec, class D, class MakeDefault, class... Fs>
ReadResult<Rec> read_record(D& d, std::string_view expected, MakeDefault make_default, const Fs&... fields) {
  detail::RecordVisitor<Rec, MakeDefault, Fs...> visitor{expected, make_default, std::tie(fields...)};
  return d.read_struct(expected, visitor);
}

// read_record for a record that only an object may give: an array is "invalid type: sequence,
// expected {expected}" like any other value that is not an object.
template <class Rec, class D, class MakeDefault, class... Fs>
ReadResult<Rec> read_object_record(D& d, std::string_view expected, MakeDefault make_default,
                                   const Fs&... fields) {
  detail::RecordVisitor<Rec, MakeDefault, Fs...> visitor{expected, make_default, std::tie(fields...)};
  return d.read_map(expected, [&](auto& m) { return visitor.visit_map(m); });
}

}  // namespace velto_json
