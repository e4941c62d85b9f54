#pragma once

// The link between Velto and the user's Tradovate login: whether the connector runs, against
// which environment, and for which accounts. Kept in the OS credential store under
// "tradovate.settings" and read afresh at every use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/settings/settings.hpp"
#include "velto_base/error.hpp"
#include "velto_json/error.hpp"
#include "velto_json/value_reader.hpp"
#include "velto_json/writer.hpp"

namespace app::tradovate {

using qz_core::settings::Environment;

inline constexpr std::string_view kSettingsKey = "tradovate.settings";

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
std::string to_json(const TradovateSettings& s);
// One whole JSON document; nullopt when it is not a settings record.
std::optional<TradovateSettings> parse_settings(std::string_view text);

// The stored settings; the defaults when nothing is stored or the stored text is no settings
// record. Only a failing store fails. The environment is as stored (see resolve_environment).
velto_base::Result<TradovateSettings> load_settings();
// Stores the settings as they are, "staging" included.
velto_base::Status save_settings(const TradovateSettings& s);

// Staging has no OAuth registration: it is used as Demo, with a warning at every read. The
// stored record keeps saying "staging".
TradovateSettings resolve_environment(TradovateSettings s);

}  // namespace app::tradovate
