#include "tradovate_connector/dispatch/resolve.hpp"

#include <fmt/format.h>

#include "tradovate_connector/records/records.hpp"
#include "tradovate_connector/symbol/symbol.hpp"

namespace tradovate_connector::dispatch {

std::string ResolveError::text() const {
  switch (kind) {
    case Kind::UnknownContract:
      return fmt::format("unknown contract id {}", id);
    case Kind::UnknownAccount:
      return fmt::format("unknown account id {}", id);
    case Kind::UnrecognizedAction:
      return "unrecognized fill action: " + action;
    case Kind::NoAccount:
      return fmt::format("fill {} carries neither an accountId nor a resolvable orderId", id);
  }
  return {};
}

std::expected<ResolvedNames, ResolveError> resolve_names(const Books& books, std::int64_t contract_id,
                                                         std::int64_t account_id) {
  auto contract = books.contracts.find(contract_id);
  if (contract == books.contracts.end())
    return std::unexpected(ResolveError{ResolveError::Kind::UnknownContract, contract_id, {}});
  auto account = books.accounts.find(account_id);
  if (account == books.accounts.end())
    return std::unexpected(ResolveError{ResolveError::Kind::UnknownAccount, account_id, {}});
  return ResolvedNames{symbol::normalize(contract->second), account->second};
}

std::string fill_id_of(Environment env, std::int64_t platform_fill_id) {
  return fmt::format("TV:{}:{}", environment_text(env), platform_fill_id);
}

std::expected<Fill, ResolveError> resolve_fill(const Books& books, const TradovateFill& fill,
                                               Environment env) {
  std::int64_t account_id = 0;
  if (fill.account_id) {
    account_id = *fill.account_id;
  } else if (auto order = fill.order_id ? books.orders.find(*fill.order_id) : books.orders.end();
             order != books.orders.end()) {
    account_id = order->second;
  } else {
    return std::unexpected(ResolveError{ResolveError::Kind::NoAccount, fill.id, {}});
  }
  auto names = resolve_names(books, fill.contract_id, account_id);
  if (!names) return std::unexpected(std::move(names.error()));
  auto side = records::side_of_action(fill.action);
  if (!side)
    return std::unexpected(
        ResolveError{ResolveError::Kind::UnrecognizedAction, 0, records::fold_ascii_lower(fill.action)});
  return Fill{fill_id_of(env, fill.id),
              std::move(names->instrument),
              std::move(names->account),
              *side,
              fill.qty,
              fill.price,
              fill.timestamp};
}

}  // namespace tradovate_connector::dispatch
