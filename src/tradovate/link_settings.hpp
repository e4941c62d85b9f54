#pragma once

// The link between Velto and the user's Tradovate login: whether the connector runs, against
// which environment, and for which accounts.

#include <string>
#include <vector>

#include "qz_core/settings/settings.hpp"
#include "velto_json/error.hpp"
#include "velto_json/value_reader.hpp"
#include "velto_json/writer.hpp"

namespace app::tradovate {

using qz_core::settings::Environment;

struct TradovateSettings {
  bool enabled = false;
  Environment environment = Environment::Demo;
  std::vector<std::string> accounts;  // the connector's allowlist
  friend bool operator==(const TradovateSettings&, const TradovateSettings&) = default;
};

// Every key required ("missing field `{name}`"), others ignored.
velto_json::ReadResult<TradovateSettings> read_tradovate_settings(velto_json::ValueReader& r);
// {"enabled":..,"environment":"..","accounts":[..]}
void write_json(velto_json::Writer& w, const TradovateSettings& s);

}  // namespace app::tradovate
