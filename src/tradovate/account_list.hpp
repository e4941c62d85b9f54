#pragma once

// The names of the login's selectable Tradovate accounts, from the REST account list of the
// stored environment; when it has none, the other environment is asked so the user learns where
// the accounts are.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tradovate/lifecycle.hpp"
#include "tradovate/link_settings.hpp"
#include "tradovate/token_provider.hpp"
#include "tradovate_connector/http/client.hpp"
#include "velto_base/error.hpp"

namespace app::tradovate {

inline constexpr std::string_view kAccountListPath = "/v1/account/list";

struct AccountListConfig {
  // The REST origin of an environment; the configured endpoints' when empty.
  std::function<std::string(Environment)> rest_url;
  std::optional<std::filesystem::path> extra_ca_file = connector_extra_ca_file();
  TokenProviderConfig tokens;
};

// Connect 10 s, 30 s for a whole request.
inline constexpr std::chrono::milliseconds kAccountListConnectLimit{10'000};
inline constexpr std::chrono::milliseconds kAccountListRequestLimit{30'000};
tradovate_connector::http::Client http_client(std::optional<std::filesystem::path> extra_ca_file);

// The selectable names; blocks the calling thread (a command task) for the store and the network.
velto_base::Result<std::vector<std::string>> list_accounts(const AccountListConfig& config);

}  // namespace app::tradovate
