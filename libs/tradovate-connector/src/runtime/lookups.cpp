#include "tradovate_connector/runtime/lookups.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tradovate_connector/contracts/lookup.hpp"

namespace tradovate_connector::runtime {

std::shared_ptr<const LookupContext> contract_lookup_context(std::string rest_url,
                                                             boost::asio::any_io_executor tasks,
                                                             boost::asio::any_io_executor blocking,
                                                             std::chrono::nanoseconds limit,
                                                             http::Options options) {
  return std::make_shared<const LookupContext>(
      LookupContext{std::move(rest_url), std::make_shared<const http::Client>(std::move(options)), limit,
                    std::move(tasks), std::move(blocking)});
}

void request_contract_lookups(std::vector<std::int64_t>& pending, std::unordered_set<std::int64_t>& requested,
                              const std::shared_ptr<const LookupContext>& context,
                              const std::shared_ptr<TokenSource>& tokens,
                              const ContractAnswerSender& answers) {
  std::vector<std::int64_t> ids;
  ids.swap(pending);
  for (std::int64_t id : ids) {
    if (!requested.insert(id).second) continue;
    boost::asio::co_spawn(context->tasks, contracts::lookup(context, tokens, answers, id),
                          boost::asio::detached);
  }
}

}  // namespace tradovate_connector::runtime
