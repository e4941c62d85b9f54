#include "velto_json/value_reader.hpp"

#include <limits>

namespace velto_json {

ReadResult<std::int64_t> ValueReader::read_i64(std::string_view expected) {
  switch (v_.kind()) {
    case Value::Kind::Unsigned:
      if (v_.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(invalid_value(found::integer(v_.as_unsigned()), expected));
      return static_cast<std::int64_t>(v_.as_unsigned());
    case Value::Kind::Signed:
      return v_.as_signed();
    default:
      return fail(invalid_type(v_.describe(), expected));
  }
}

ReadResult<std::uint64_t> ValueReader::read_u64(std::string_view expected) {
  switch (v_.kind()) {
    case Value::Kind::Unsigned:
      return v_.as_unsigned();
    case Value::Kind::Signed:
      return fail(invalid_value(found::integer(v_.as_signed()), expected));
    default:
      return fail(invalid_type(v_.describe(), expected));
  }
}

ReadResult<std::uint32_t> ValueReader::read_u32(std::string_view expected) {
  switch (v_.kind()) {
    case Value::Kind::Unsigned:
      if (v_.as_unsigned() > std::numeric_limits<std::uint32_t>::max())
        return fail(invalid_value(found::integer(v_.as_unsigned()), expected));
      return static_cast<std::uint32_t>(v_.as_unsigned());
    case Value::Kind::Signed:
      return fail(invalid_value(found::integer(v_.as_signed()), expected));
    default:
      return fail(invalid_type(v_.describe(), expected));
  }
}

ReadResult<double> ValueReader::read_f64(std::string_view expected) {
  switch (v_.kind()) {
    case Value::Kind::Unsigned:
      return static_cast<double>(v_.as_unsigned());
    case Value::Kind::Signed:
      return static_cast<double>(v_.as_signed());
    case Value::Kind::Float:
      return v_.as_float();
    default:
      return fail(invalid_type(v_.describe(), expected));
  }
}

ReadResult<bool> ValueReader::read_bool(std::string_view expected) {
  if (v_.kind() != Value::Kind::Bool) return fail(invalid_type(v_.describe(), expected));
  return v_.as_bool();
}

ReadResult<std::string> ValueReader::read_string(std::string_view expected) {
  if (!v_.is_string()) return fail(invalid_type(v_.describe(), expected));
  return v_.as_string();
}

ReadResult<std::size_t> ValueReader::read_identifier(std::span<const std::string_view> names,
                                                     std::string_view expected) {
  if (!v_.is_string()) return fail(invalid_type(v_.describe(), expected));
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == v_.as_string()) return i;
  return fail(unknown_variant(v_.as_string(), names));
}

ReadResult<std::size_t> ValueReader::read_unit_variant(std::span<const std::string_view> names) {
  if (v_.is_string()) return read_identifier(names);
  if (!v_.is_object()) return fail(invalid_type(v_.describe(), "string or map"));
  if (v_.members().size() != 1) return fail(invalid_value(found::map(), "map with a single key"));
  const Member& m = v_.members().front();
  auto variant = ValueReader(Value(m.key)).read_identifier(names);
  if (!variant) return variant;
  if (!m.value.is_null()) return fail(invalid_type(m.value.describe(), "unit"));
  return variant;
}

}  // namespace velto_json
