#include "tradovate/link_settings.hpp"

#include "velto_json/record.hpp"

namespace app::tradovate {

namespace vj = velto_json;

namespace {
struct AsEnvironment {
  vj::ReadResult<Environment> operator()(vj::ValueReader& r) const {
    return qz_core::settings::read_json<Environment>(r);
  }
};
}  // namespace

vj::ReadResult<TradovateSettings> read_tradovate_settings(vj::ValueReader& r) {
  return vj::read_record<TradovateSettings>(
      r, "struct TradovateSettings", [] { return TradovateSettings{}; },
      vj::field("enabled", &TradovateSettings::enabled, vj::as_bool, vj::Absent::Required),
      vj::field("environment", &TradovateSettings::environment, AsEnvironment{}, vj::Absent::Required),
      vj::field("accounts", &TradovateSettings::accounts, vj::list_of(vj::as_string), vj::Absent::Required));
}

void write_json(vj::Writer& w, const TradovateSettings& s) {
  w.begin_object();
  w.key("enabled");
  w.boolean(s.enabled);
  w.key("environment");
  w.string(qz_core::settings::environment_text(s.environment));
  w.key("accounts");
  w.begin_array();
  for (const std::string& a : s.accounts)
    w.string(a);
  w.end_array();
  w.end_object();
}

}  // namespace app::tradovate
