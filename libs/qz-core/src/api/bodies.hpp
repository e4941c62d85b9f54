#pragma once

// The JSON request bodies of the local API and how they decode.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qz_core/trade.hpp"
#include "velto_time/time.hpp"

namespace qz_core::api {

// The extremes of the price while a position was held.
struct Excursion {
  double high_price = 0.0;
  double low_price = 0.0;
  std::optional<velto_time::Instant> high_ts;
  std::optional<velto_time::Instant> low_ts;
  bool partial = false;
  friend bool operator==(const Excursion&, const Excursion&) = default;
};

// The platform's view of one open position at one moment.
struct PositionBody {
  std::string instrument;
  std::string account;
  std::int64_t net_position = 0;
  double average_price = 0.0;
  velto_time::Instant timestamp;
  std::optional<Excursion> excursion;
  friend bool operator==(const PositionBody&, const PositionBody&) = default;
};

// A request to place a marker.
struct TagBody {
  velto_time::Instant timestamp;
  std::optional<std::string> note;
  friend bool operator==(const TagBody&, const TagBody&) = default;
};

// Why a body did not decode. Syntax: the bytes are not well-formed JSON (or a side is not written
// as a string); Data: well-formed JSON that does not fit the record. The reason is
// "[path: ]message at line L column C", the path naming the keys down to the failing value.
struct BodyError {
  enum class Kind { Syntax, Data };
  Kind kind = Kind::Syntax;
  std::string reason;
  friend bool operator==(const BodyError&, const BodyError&) = default;
};

template <class T>
using Decoded = std::expected<T, BodyError>;

// Each reads the one JSON object at the start of `body` (white space before it skipped, anything
// after it ignored), its failures raised in document order.
Decoded<Fill> decode_fill(std::string_view body);
Decoded<PositionBody> decode_position(std::string_view body);
Decoded<TagBody> decode_tag(std::string_view body);

}  // namespace qz_core::api
