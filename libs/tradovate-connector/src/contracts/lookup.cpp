#include "tradovate_connector/contracts/lookup.hpp"

#include <fmt/format.h>

#include "tradovate_connector/records/records.hpp"

namespace tradovate_connector::contracts {

boost::asio::awaitable<std::expected<Contract, std::string>> fetch_contract(
    std::shared_ptr<const runtime::LookupContext> context, std::shared_ptr<TokenSource> tokens,
    std::int64_t id) {
  auto token = co_await tokens->access_token();
  if (!token) co_return std::unexpected("token for contract lookup: " + token.error().text());
  std::string url = fmt::format("{}/v1/contract/item?id={}", context->rest_url, id);
  http::Headers headers = {{"Authorization", "Bearer " + *token}};
  auto response = co_await http::request_on(context->blocking, context->http, "GET", std::move(url),
                                            std::move(headers), std::nullopt, context->limit);
  if (!response) co_return std::unexpected(response.error().message());
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(
        fmt::format("contract/item returned {} {}", response->status, http::reason_phrase(response->status)));
  if (response->body_error) co_return std::unexpected("contract/item body: " + *response->body_error);
  auto contract = records::read_contract_text(http::body_text(*response));
  if (!contract) co_return std::unexpected("contract/item body: " + contract.error().message());
  // An answer about another contract must not name this one.
  if (contract->id != id)
    co_return std::unexpected(fmt::format("contract/item answered id {} for {}", contract->id, id));
  co_return std::move(*contract);
}

boost::asio::awaitable<void> lookup(std::shared_ptr<const runtime::LookupContext> context,
                                    std::shared_ptr<TokenSource> tokens,
                                    runtime::ContractAnswerSender answers, std::int64_t id) {
  auto result = co_await fetch_contract(std::move(context), std::move(tokens), id);
  answers.send(ContractAnswer{id, std::move(result)});
}

}  // namespace tradovate_connector::contracts
