#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velto_time/time.hpp"

namespace qz_core {

// The side of a round trip or of a tagged moment; stored as "long" / "short".
enum class Direction { Long, Short };
inline std::string_view direction_text(Direction d) {
  return d == Direction::Short ? "short" : "long";
}

// The kind of a trade row and of its clips; stored as "trade" / "tagged_moment".
enum class TradeKind { Trade, TaggedMoment };
inline std::string_view trade_kind_text(TradeKind k) {
  return k == TradeKind::TaggedMoment ? "tagged_moment" : "trade";
}

// The texts of trades.clip_status.
namespace clip_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kNoFootage = "no_footage";
inline constexpr std::string_view kFailed = "failed";
}  // namespace clip_status

// The side of a fill; stored as "buy" / "sell".
enum class Side { Buy, Sell };
inline std::string_view side_text(Side s) {
  return s == Side::Sell ? "sell" : "buy";
}

// One fill as the local API accepts it and the round-trip engine takes it.
struct Fill {
  std::string fill_id;
  std::string instrument;
  std::string account;
  Side side = Side::Buy;
  std::uint32_t size = 0;
  double price = 0.0;
  velto_time::Instant timestamp;

  friend bool operator==(const Fill&, const Fill&) = default;
};

// A closed round trip or a tagged moment, as the engine and the retro-clip job hand it to the
// journal. fill_ids is never stored; a trade read back has it empty.
struct Trade {
  std::string id;
  TradeKind kind = TradeKind::Trade;
  std::string instrument;
  std::string account;
  Direction direction = Direction::Long;
  velto_time::Instant entry_ts;
  velto_time::Instant exit_ts;
  std::uint32_t size_peak = 0;
  double entry_avg_price = 0.0;
  double pnl_points = 0.0;
  bool pnl_estimated = false;
  std::optional<std::string> note;
  std::vector<std::string> fill_ids;

  friend bool operator==(const Trade&, const Trade&) = default;
};

// One clip file of one recorded source of one trade; a trade has at most one clip per source.
struct ClipRow {
  std::string trade_id;
  std::string source_id;
  std::filesystem::path path;
  velto_time::Instant start_ts;
  velto_time::Instant end_ts;
  std::string label;
  std::optional<std::string> source_label;
  TradeKind kind = TradeKind::Trade;
  bool partial = false;
  bool truncated = false;
  std::optional<velto_time::Instant> footage_start_ts;
  std::optional<std::string> process_name;

  friend bool operator==(const ClipRow&, const ClipRow&) = default;
};

}  // namespace qz_core
