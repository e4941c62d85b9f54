#include "tradovate/link_settings.hpp"

#include "secret/secret.hpp"
#include "velto_json/record.hpp"
#include "velto_json/text_reader.hpp"
#include "velto_log/log.hpp"

namespace app::tradovate {

namespace vj = velto_json;

namespace {

constexpr const char* kLogTarget = "app_lib::tradovate";

struct AsEnvironment {
  template <class D>
  vj::ReadResult<Environment> operator()(D& r) const {
    return qz_core::settings::read_json<Environment>(r);
  }
};

template <class D>
vj::ReadResult<TradovateSettings> read_settings(D& r) {
  return vj::read_record<TradovateSettings>(
      r, "struct TradovateSettings", [] { return TradovateSettings{}; },
      vj::field("enabled", &TradovateSettings::enabled, vj::as_bool, vj::Absent::Required),
      vj::field("environment", &TradovateSettings::environment, AsEnvironment{}, vj::Absent::Required),
      vj::field("accounts", &TradovateSettings::accounts, vj::list_of(vj::as_string), vj::Absent::Required));
}

}  // namespace

vj::ReadResult<TradovateSettings> read_tradovate_settings(vj::ValueReader& r) {
  return read_settings(r);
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

std::string to_json(const TradovateSettings& s) {
  std::string out;
  vj::Writer w(out);
  write_json(w, s);
  return out;
}

std::optional<TradovateSettings> parse_settings(std::string_view text) {
  vj::TextReader r(text);
  auto s = read_settings(r);
  if (!s || !r.end()) return std::nullopt;
  return std::move(*s);
}

velto_base::Result<TradovateSettings> load_settings() {
  auto stored = secret::read_blocking(kSettingsKey);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return TradovateSettings{};
  return parse_settings(**stored).value_or(TradovateSettings{});
}

velto_base::Status save_settings(const TradovateSettings& s) {
  return secret::write_blocking(kSettingsKey, to_json(s));
}

TradovateSettings resolve_environment(TradovateSettings s) {
  if (s.environment != Environment::Staging) return s;
  VLOG_WARN(
      kLogTarget,
      "tradovate: stored environment was Staging, which has no OAuth registration — falling back to Demo");
  s.environment = Environment::Demo;
  return s;
}

}  // namespace app::tradovate
