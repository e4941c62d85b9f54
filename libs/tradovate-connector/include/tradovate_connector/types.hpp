#pragma once

// The connector's shared types: the records read from the platform, the records posted to the
// local ingest API, and the items that travel between the connector's tasks. Every module of the
// connector names these, and only these, for what it hands to another.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tradovate_connector/environment.hpp"
#include "velto_json/value.hpp"
#include "velto_time/time.hpp"

namespace tradovate_connector {

using velto_time::Instant;

// The direction of a fill.
enum class Side : std::uint8_t { Buy, Sell };

// ---- records read from the platform ----

// One element of a data frame: a response (i, s, d) or a server push (e, d).
struct SocketMessage {
  std::optional<std::uint64_t> i;      // id of the request answered
  std::optional<std::uint16_t> s;      // status; none counts as success
  std::optional<std::string> e;        // event name of a push
  std::optional<velto_json::Value> d;  // the data; JSON null reads as none
  friend bool operator==(const SocketMessage&, const SocketMessage&) = default;
};

struct Contract {
  std::int64_t id = 0;
  std::string name;  // the platform's symbol, e.g. "ESZ4"
  friend bool operator==(const Contract&, const Contract&) = default;
};

struct Account {
  std::int64_t id = 0;
  std::string name;
  friend bool operator==(const Account&, const Account&) = default;
};

struct Order {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  friend bool operator==(const Order&, const Order&) = default;
};

struct TradovateFill {
  std::int64_t id = 0;
  std::int64_t contract_id = 0;
  std::optional<std::int64_t> account_id;
  std::optional<std::int64_t> order_id;
  std::string action;  // as received, letter case and blanks included
  std::uint32_t qty = 0;
  double price = 0.0;
  Instant timestamp;
  friend bool operator==(const TradovateFill&, const TradovateFill&) = default;
};

struct TradovatePosition {
  std::int64_t contract_id = 0;
  std::int64_t account_id = 0;
  std::int64_t net_pos = 0;  // positive long, negative short, 0 flat
  std::optional<double> net_price;
  Instant timestamp;
  friend bool operator==(const TradovatePosition&, const TradovatePosition&) = default;
};

// ---- records the connector posts ----

struct Fill {
  std::string fill_id;  // "TV:{environment}:{platform fill id}"
  std::string instrument;
  std::string account;
  Side side = Side::Buy;
  std::uint32_t size = 0;
  double price = 0.0;
  Instant timestamp;
  friend bool operator==(const Fill&, const Fill&) = default;
};

// The price extremes seen while a position was held.
struct HoldExcursion {
  double high_price = 0.0;
  Instant high_ts;
  double low_price = 0.0;
  Instant low_ts;
  bool partial = false;  // the extremes may miss part of the hold
  friend bool operator==(const HoldExcursion&, const HoldExcursion&) = default;
};

struct PositionSnapshot {
  std::string instrument;
  std::string account;
  std::int64_t net_position = 0;
  double average_price = 0.0;
  Instant timestamp;
  std::optional<HoldExcursion> excursion;
  friend bool operator==(const PositionSnapshot&, const PositionSnapshot&) = default;
};

// What the entity dispatch hands to the delivery queue: a fill (posted to /v1/fills) or a
// position snapshot (posted to /v1/position).
struct Payload {
  std::variant<Fill, PositionSnapshot> value;
  bool is_fill() const { return value.index() == 0; }
  const Fill& fill() const { return std::get<Fill>(value); }
  const PositionSnapshot& position() const { return std::get<PositionSnapshot>(value); }
  friend bool operator==(const Payload&, const Payload&) = default;
};

// One hold: an account's non-zero net position in one contract.
struct HoldKey {
  std::string account;
  std::int64_t contract_id = 0;
  friend bool operator==(const HoldKey&, const HoldKey&) = default;
};
struct HoldKeyHash {
  std::size_t operator()(const HoldKey& k) const {
    return std::hash<std::string>{}(k.account) ^
           (std::hash<std::int64_t>{}(k.contract_id) * 0x9E3779B97F4A7C15ull);
  }
};

// ---- frames ----

// One parsed frame of the platform's text protocol.
struct ServerFrame {
  enum class Kind : std::uint8_t { Open, Heartbeat, Close, Messages };
  Kind kind = Kind::Open;
  std::optional<std::string> reason;    // Close only
  std::vector<SocketMessage> messages;  // Messages only
  friend bool operator==(const ServerFrame&, const ServerFrame&) = default;
};

struct FrameError {
  enum class Kind : std::uint8_t { Empty, UnrecognizedPrefix, MalformedData };
  Kind kind = Kind::Empty;
  // UnrecognizedPrefix: the first character (UTF-8); MalformedData: the JSON reader's text.
  std::string detail;
  // "empty frame", "unrecognized frame prefix: 'x'", "malformed data frame: ...".
  std::string text() const;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// The answer of one contract lookup, filed under the id that was asked.
struct ContractAnswer {
  std::int64_t requested_id = 0;
  std::expected<Contract, std::string> result;  // the contract, or the failure's text
  friend bool operator==(const ContractAnswer&, const ContractAnswer&) = default;
};

// ---- market data ----

// A request for the tick history of a hold that has ended.
struct BackfillRequest {
  std::string account;
  std::uint64_t request_id = 0;
  std::int64_t contract_id = 0;
  Instant hold_start;
  Instant hold_end;
  friend bool operator==(const BackfillRequest&, const BackfillRequest&) = default;
};

// One item of the market-data command queue.
struct MdCommand {
  struct HeldContracts {
    std::vector<std::int64_t> contract_ids;  // the whole set, ascending
    friend bool operator==(const HeldContracts&, const HeldContracts&) = default;
  };
  struct Backfill {
    BackfillRequest request;
    friend bool operator==(const Backfill&, const Backfill&) = default;
  };
  struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
  };
  std::variant<HeldContracts, Backfill, Shutdown> value;
  friend bool operator==(const MdCommand&, const MdCommand&) = default;
};

// One item of the market-data event queue.
struct MdEvent {
  struct Quote {
    std::int64_t contract_id = 0;
    double price = 0.0;
    Instant timestamp;
    friend bool operator==(const Quote&, const Quote&) = default;
  };
  struct Gap {
    friend bool operator==(const Gap&, const Gap&) = default;
  };
  struct Unavailable {
    std::string text;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  struct BackfillAnswer {
    std::string account;
    std::optional<HoldExcursion> excursion;
    std::uint64_t request_id = 0;
    std::int64_t contract_id = 0;
    friend bool operator==(const BackfillAnswer&, const BackfillAnswer&) = default;
  };
  std::variant<Quote, Gap, Unavailable, BackfillAnswer> value;
  friend bool operator==(const MdEvent&, const MdEvent&) = default;
};

// ---- delivery ----

// The result of one post to the local ingest API.
struct DeliveryOutcome {
  enum class Kind : std::uint8_t { Delivered, Rejected, RetryLater };
  Kind kind = Kind::Delivered;
  std::string text;  // Rejected: the answer's body or the error; RetryLater: why
  static DeliveryOutcome delivered() { return {Kind::Delivered, {}}; }
  static DeliveryOutcome rejected(std::string t) { return {Kind::Rejected, std::move(t)}; }
  static DeliveryOutcome retry_later(std::string t) { return {Kind::RetryLater, std::move(t)}; }
  friend bool operator==(const DeliveryOutcome&, const DeliveryOutcome&) = default;
};

// ---- sessions and the connector's face ----

// How one trading session ended.
struct SessionEnd {
  enum class Kind : std::uint8_t { AuthClass, PenaltyWait, Transport, StopRequested };
  Kind kind = Kind::StopRequested;
  std::string reason;                // AuthClass, Transport
  std::chrono::nanoseconds wait{0};  // PenaltyWait
  friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};

// The supervisor's reconnect bookkeeping for one connector run, lent to each trading session.
struct ReconnectState {
  // When the recent auth-class ends were counted (monotonic), oldest first.
  std::deque<std::chrono::steady_clock::time_point> auth_disconnects;
  // Reconnect attempts since the last session that got connected.
  std::uint32_t attempt = 0;
};

// How one market-data session ended; the kinds' numbers are those of md::request_error_text.
struct MdSessionEnd {
  enum class Kind : std::uint8_t { StopRequested = 0, GiveUp = 1, AuthFailed = 2, Retry = 3 };
  Kind kind = Kind::StopRequested;
  std::string reason;  // every kind but StopRequested
  friend bool operator==(const MdSessionEnd&, const MdSessionEnd&) = default;
};

// The URLs of one environment.
struct Endpoints {
  std::string rest_url;   // https origin, no path
  std::string ws_url;     // trading WebSocket
  std::string md_ws_url;  // market-data WebSocket
  friend bool operator==(const Endpoints&, const Endpoints&) = default;
};

struct ConnectorConfig {
  Endpoints endpoints;
  std::vector<std::string> accounts;  // the opted-in account names
  std::string ingest_url;             // base URL of the local ingest API
  std::string ingest_token;           // its bearer token; never logged
  Environment environment = Environment::Demo;
};

struct ConnectorState {
  enum class Kind : std::uint8_t { Idle, Connecting, Connected, Disconnected, Stopped };
  Kind kind = Kind::Idle;
  std::string stopped_text;  // Stopped only
  friend bool operator==(const ConnectorState&, const ConnectorState&) = default;
};

// The failure of TokenSource::access_token.
struct TokenError {
  enum class Kind : std::uint8_t { Transient, Penalty, Terminal };
  Kind kind = Kind::Transient;
  std::string detail;                // Transient, Terminal
  std::chrono::nanoseconds wait{0};  // Penalty
  // "transient auth failure: x", "auth penalty; retry after 30s", "terminal auth failure: x".
  std::string text() const;
  friend bool operator==(const TokenError&, const TokenError&) = default;
};

// Where the connector gets the platform's access token; implemented by the application and
// shared by every task of the connector.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual boost::asio::awaitable<std::expected<std::string, TokenError>> access_token() = 0;
  // After this, the next access_token() must not hand out the token that was in use.
  virtual boost::asio::awaitable<void> invalidate() = 0;
};

}  // namespace tradovate_connector
