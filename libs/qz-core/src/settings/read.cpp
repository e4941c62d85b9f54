#include "settings/read.hpp"

namespace qz_core::settings {

namespace detail {

vj::ReadResult<std::string> buffered_text(const vj::Value& held) {
  if (!held.is_string()) return vj::fail(vj::invalid_type(held.describe(), "a string"));
  return held.as_string();
}

namespace {

// Builds a variant with the given string fields from the held members or elements.
template <std::size_t N>
vj::ReadResult<std::array<std::string, N>> variant_fields(const vj::Value& rest,
                                                          const std::array<std::string_view, N>& names,
                                                          std::string_view expected) {
  std::array<std::string, N> out;
  if (rest.is_array()) {
    const auto& elements = rest.elements();
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= elements.size()) return vj::fail(vj::invalid_length(i, expected));
      auto text = buffered_text(elements[i]);
      if (!text) return vj::fail(std::move(text.error()));
      out[i] = std::move(*text);
    }
    if (elements.size() > N)
      return vj::fail(vj::invalid_length(elements.size(), N == 1
                                                              ? std::string("1 element in sequence")
                                                              : std::to_string(N) + " elements in sequence"));
    return out;
  }
  std::array<bool, N> given{};
  for (const auto& m : rest.members()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (m.key != names[i]) continue;
      if (given[i]) return vj::fail(vj::duplicate_field(names[i]));
      given[i] = true;
      auto text = buffered_text(m.value);
      if (!text) return vj::fail(std::move(text.error()));
      out[i] = std::move(*text);
    }
  }
  for (std::size_t i = 0; i < N; ++i)
    if (!given[i]) return vj::fail(vj::missing_field(names[i]));
  return out;
}

}  // namespace

vj::ReadResult<SourceOrderEntry> read_monitor_entry(const vj::Value& rest) {
  static constexpr std::array<std::string_view, 1> kNames{"device_path"};
  auto f = variant_fields(rest, kNames, "struct variant SourceOrderEntry::Monitor with 1 element");
  if (!f) return vj::fail(std::move(f.error()));
  return SourceOrderEntry::monitor(std::move((*f)[0]));
}

vj::ReadResult<SourceOrderEntry> read_window_entry(const vj::Value& rest) {
  static constexpr std::array<std::string_view, 2> kNames{"process_name", "keyword"};
  auto f = variant_fields(rest, kNames, "struct variant SourceOrderEntry::Window with 2 elements");
  if (!f) return vj::fail(std::move(f.error()));
  return SourceOrderEntry::window(std::move((*f)[0]), std::move((*f)[1]));
}

}  // namespace detail

template <class T, class D>
velto_json::ReadResult<T> read_json(D& reader) {
  return detail::read(reader, std::type_identity<T>{});
}

template <class T>
velto_base::Result<T> from_json_text(std::string_view text) {
  velto_json::TextReader r(text);
  auto v = r.fix(read_json<T>(r));
  if (!v) return velto_base::fail(v.error().to_error());
  if (auto end = r.end(); !end) return velto_base::fail(end.error().to_error());
  return std::move(*v);
}

template <class T>
velto_base::Result<T> from_json_value(const velto_json::Value& value) {
  velto_json::ValueReader r(value);
  auto v = read_json<T>(r);
  if (!v) return velto_base::fail(v.error().to_error());
  return std::move(*v);
}

#define QZ_CORE_SETTINGS_READER(T)                                                                    \
  template velto_json::ReadResult<T> read_json<T, velto_json::TextReader>(velto_json::TextReader&);   \
  template velto_json::ReadResult<T> read_json<T, velto_json::ValueReader>(velto_json::ValueReader&); \
  template velto_base::Result<T> from_json_text<T>(std::string_view);                                 \
  template velto_base::Result<T> from_json_value<T>(const velto_json::Value&);

#define QZ_CORE_SETTINGS_RECORD(T) \
  QZ_CORE_SETTINGS_READER(T)       \
  QZ_CORE_SETTINGS_READER(std::vector<T>)

QZ_CORE_SETTINGS_READER(Settings)
QZ_CORE_SETTINGS_READER(SavedKind)
QZ_CORE_SETTINGS_READER(AccountMaskMode)
QZ_CORE_SETTINGS_READER(Environment)
QZ_CORE_SETTINGS_RECORD(CapturePreset)
QZ_CORE_SETTINGS_RECORD(SavedSource)
QZ_CORE_SETTINGS_RECORD(Favorite)
QZ_CORE_SETTINGS_RECORD(SourceAlias)
QZ_CORE_SETTINGS_RECORD(AccountAlias)
QZ_CORE_SETTINGS_RECORD(SidecarSeen)
QZ_CORE_SETTINGS_RECORD(SourceOrderEntry)

velto_base::Result<Settings> settings_from_json(std::string_view text) {
  return from_json_text<Settings>(text);
}

velto_base::Result<Settings> read_settings_value(const velto_json::Value& value) {
  return from_json_value<Settings>(value);
}

}  // namespace qz_core::settings
