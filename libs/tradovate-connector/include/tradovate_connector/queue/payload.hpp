#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tradovate_connector/types.hpp"

namespace tradovate_connector::queue {

inline constexpr std::string_view kFillsPath = "/v1/fills";
inline constexpr std::string_view kPositionPath = "/v1/position";

// What one post of a payload sends.
struct PostRequest {
  std::string path;  // appended to the ingest base URL unchanged
  std::string body;  // compact JSON, keys in ascending order
  friend bool operator==(const PostRequest&, const PostRequest&) = default;
};

// The request of a payload, or Rejected "fill does not serialize: ..." when a Fill cannot be
// written (no request is made then). A position's "excursion" is left out when it has none;
// reals that are not finite are written as null.
std::expected<PostRequest, DeliveryOutcome> build_payload(const Payload& payload);

// The JSON object of a position snapshot.
std::string position_json(const PositionSnapshot& position);

}  // namespace tradovate_connector::queue
