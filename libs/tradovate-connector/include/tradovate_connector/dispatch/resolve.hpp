#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>

#include "tradovate_connector/types.hpp"

namespace tradovate_connector::dispatch {

// What a session knows of the platform's ids: contract names (as given, not normalised), account
// names, and which account placed each order.
struct Books {
  std::unordered_map<std::int64_t, std::string> contracts;
  std::unordered_map<std::int64_t, std::string> accounts;
  std::unordered_map<std::int64_t, std::int64_t> orders;  // order id to account id
};

// Why a fill or position got no names.
struct ResolveError {
  enum class Kind : std::uint8_t { UnknownContract, UnknownAccount, UnrecognizedAction, NoAccount };
  Kind kind = Kind::UnknownContract;
  std::int64_t id = 0;  // the contract, account or fill id
  std::string action;   // UnrecognizedAction: the action folded to lower case
  std::string text() const;
  friend bool operator==(const ResolveError&, const ResolveError&) = default;
};

struct ResolvedNames {
  std::string instrument;  // the normalised contract name
  std::string account;
  friend bool operator==(const ResolvedNames&, const ResolvedNames&) = default;
};

// The contract is looked up before the account.
std::expected<ResolvedNames, ResolveError> resolve_names(const Books& books, std::int64_t contract_id,
                                                         std::int64_t account_id);

// Account from the fill's accountId, else from its order; then the names; then the side. The
// fill id is "TV:{environment}:{id}".
std::expected<Fill, ResolveError> resolve_fill(const Books& books, const TradovateFill& fill,
                                               Environment env);

// "TV:" + environment text + ":" + the platform's fill id.
std::string fill_id_of(Environment env, std::int64_t platform_fill_id);

}  // namespace tradovate_connector::dispatch
