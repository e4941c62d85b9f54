#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qz_core/settings/settings.hpp"
#include "velto_json/value.hpp"

using namespace qz_core;

namespace {

constexpr const char* kDefaultDocument =
    R"({"lead_in_secs":30,"lead_out_secs":15,"max_clip_secs":600,"retention_days":7,"retention_size_gb":200,)"
    R"("storage_root":"","raw_footage_root":"","final_clips_root":"","tag_hotkey":"CmdOrCtrl+Shift+T",)"
    R"("tag_window_secs":60,"capture_presets":[],"auto_resume_enabled":true,"auto_rehook_enabled":true,)"
    R"("resume_sources":[],"favorites":[],"source_aliases":[],"account_aliases":[],"sidecars_seen":[],)"
    R"("monitor_order":[],"source_order":[],"auto_send_crash_reports":false,"telemetry_enabled":true,)"
    R"("telemetry_notice_shown":false,"show_new_trade_badge":true,"record_desktop_audio":false,)"
    R"("record_microphone":false,"microphone_device_id":"","audio_desktop_muted":false,"audio_mic_muted":false,)"
    R"("mask_accounts":false,"account_mask_mode":"all","last_whats_new_version":"","setup_offered_platforms":[]})";

struct Case {
  std::string text;
  std::string text_road;   // "ok" or the error text with its position
  std::string value_road;  // "ok", the error text, or "unparsable" when the text is no JSON value
};

// Reads each case as T from the text and from its parsed value, comparing the outcomes exactly.
template <class T>
void check_both(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto t = settings::from_json_text<T>(c.text);
    EXPECT_EQ(t ? std::string("ok") : t.error().message(), c.text_road) << c.text;
    auto parsed = velto_json::parse_value(c.text);
    if (!parsed) {
      EXPECT_EQ(c.value_road, "unparsable") << c.text;
      continue;
    }
    auto v = settings::from_json_value<T>(*parsed);
    EXPECT_EQ(v ? std::string("ok") : v.error().message(), c.value_road) << c.text;
    if (t && v) {
      EXPECT_EQ(*t, *v) << c.text;
    }
  }
}

settings::Settings read_ok(std::string_view text) {
  auto s = settings::settings_from_json(text);
  EXPECT_TRUE(s) << text << ": " << s.error().message();
  return s ? *s : settings::Settings{};
}

}  // namespace

TEST(Settings, DefaultDocumentIsExact) {
  auto text = settings::settings_to_json(settings::default_settings());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kDefaultDocument);
  EXPECT_EQ(read_ok(kDefaultDocument), settings::default_settings());
}

// Every case on both roads: objects and the positional form, duplicate and unknown keys, the
// number rules, null refusals, enumerations in both forms, the tagged source-order entry with its
// tag anywhere, trailing characters, and the sub-records.
TEST(Settings, ReadersOnBothRoads) {
  check_both<settings::SourceAlias>({
      {R"({})", R"(ok)", R"(ok)"},
      {R"({"kind":"window","monitor_index":2})", R"(ok)", R"(ok)"},
      {R"({"monitor_index":0})", R"(ok)", R"(ok)"},
      {R"({"monitor_index":null})", R"(ok)", R"(ok)"},
      {R"({"monitor_index":-1})", R"(invalid value: integer `-1`, expected usize at line 1 column 19)",
       R"(invalid value: integer `-1`, expected usize)"},
      {R"({"monitor_index":1.0})",
       R"(invalid type: floating point `1.0`, expected usize at line 1 column 20)",
       R"(invalid type: floating point `1.0`, expected usize)"},
      {R"({"monitor_index":"1"})", R"(invalid type: string "1", expected usize at line 1 column 20)",
       R"(invalid type: string "1", expected usize)"},
      {R"({"nickname":null})", R"(invalid type: null, expected a string at line 1 column 16)",
       R"(invalid type: null, expected a string)"},
      {R"(["id","window"])", R"(ok)", R"(ok)"},
      {R"(["a","window",null,null,null,null,"n","x"])", R"(trailing characters at line 1 column 39)",
       R"(invalid length 8, expected fewer elements in array)"},
      {R"({"Kind":"window"})", R"(ok)", R"(ok)"},
      {R"("x")", R"(invalid type: string "x", expected struct SourceAlias at line 1 column 3)",
       R"(invalid type: string "x", expected struct SourceAlias)"},
  });
  check_both<settings::AccountAlias>({
      {R"({"tags":null})", R"(invalid type: null, expected a sequence at line 1 column 12)",
       R"(invalid type: null, expected a sequence)"},
      {R"({"tags":[]})", R"(ok)", R"(ok)"},
      {R"({"tags":["a",1]})", R"(invalid type: integer `1`, expected a string at line 1 column 14)",
       R"(invalid type: integer `1`, expected a string)"},
  });
  check_both<settings::CapturePreset>({
      {R"({"monitor_indices":[0,2]})", R"(ok)", R"(ok)"},
      {R"({"name":"a","name":"a"})", R"(duplicate field `name` at line 1 column 18)", R"(ok)"},
  });
  check_both<settings::SidecarSeen>({
      {R"({"heartbeats":"true"})", R"(invalid type: string "true", expected a boolean at line 1 column 20)",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"heartbeats":null})", R"(invalid type: null, expected a boolean at line 1 column 18)",
       R"(invalid type: null, expected a boolean)"},
      {R"({})", R"(ok)", R"(ok)"},
  });
  check_both<settings::Favorite>({
      {R"({"label":null})", R"(invalid type: null, expected a string at line 1 column 13)",
       R"(invalid type: null, expected a string)"},
      {R"({"keyword":null})", R"(ok)", R"(ok)"},
      {R"({"kind":{"window":null}})", R"(ok)", R"(ok)"},
  });
  check_both<settings::SavedSource>({
      {R"({"monitor_index":-1})", R"(invalid value: integer `-1`, expected usize at line 1 column 19)",
       R"(invalid value: integer `-1`, expected usize)"},
      {R"({"monitor_index":1.5})",
       R"(invalid type: floating point `1.5`, expected usize at line 1 column 20)",
       R"(invalid type: floating point `1.5`, expected usize)"},
      {R"({"monitor_index":18446744073709551615})", R"(ok)", R"(ok)"},
      {R"(["window"])", R"(ok)", R"(ok)"},
      {R"(["monitor","",null,null,null,null,7])", R"(trailing characters at line 1 column 35)",
       R"(invalid length 7, expected fewer elements in array)"},
  });
  check_both<std::vector<settings::SourceOrderEntry>>({
      {R"([])", R"(ok)", R"(ok)"},
      {R"([{"kind":"monitor","device_path":"a"},{"kind":"x"}])",
       R"(unknown variant `x`, expected `monitor` or `window` at line 1 column 49)",
       R"(unknown variant `x`, expected `monitor` or `window`)"},
      {R"(null)", R"(invalid type: null, expected a sequence at line 1 column 4)",
       R"(invalid type: null, expected a sequence)"},
  });
  check_both<settings::SavedKind>({
      {R"("window")", R"(ok)", R"(ok)"},
      {R"({"window":null})", R"(ok)", R"(ok)"},
      {R"({"window":true})", R"(invalid type: boolean `true`, expected unit at line 1 column 14)",
       R"(invalid type: boolean `true`, expected unit)"},
      {R"("Monitor")", R"(unknown variant `Monitor`, expected `monitor` or `window` at line 1 column 9)",
       R"(unknown variant `Monitor`, expected `monitor` or `window`)"},
      {R"("screen")", R"(unknown variant `screen`, expected `monitor` or `window` at line 1 column 8)",
       R"(unknown variant `screen`, expected `monitor` or `window`)"},
      {R"(null)", R"(expected value at line 1 column 1)", R"(invalid type: null, expected string or map)"},
      {R"({})", R"(expected value at line 1 column 2)",
       R"(invalid value: map, expected map with a single key)"},
      {R"([])", R"(expected value at line 1 column 1)", R"(invalid type: sequence, expected string or map)"},
      {R"({"monitor":null,"window":null})", R"(expected value at line 1 column 15)",
       R"(invalid value: map, expected map with a single key)"},
  });
  check_both<settings::Environment>({
      {R"("staging")", R"(ok)", R"(ok)"},
      {R"("prod")", R"(unknown variant `prod`, expected one of `demo`, `live`, `staging` at line 1 column 6)",
       R"(unknown variant `prod`, expected one of `demo`, `live`, `staging`)"},
      {R"({"live":null})", R"(ok)", R"(ok)"},
  });
  check_both<settings::SourceOrderEntry>({
      {R"({"kind":"monitor","device_path":"P","label":{"x":[null]}})", R"(ok)", R"(ok)"},
      {R"({"device_path":"P","kind":"monitor"})", R"(ok)", R"(ok)"},
      {R"({"kind":"Monitor","device_path":"P"})",
       R"(unknown variant `Monitor`, expected `monitor` or `window` at line 1 column 17)",
       R"(unknown variant `Monitor`, expected `monitor` or `window`)"},
      {R"({"kind":"mon"})", R"(unknown variant `mon`, expected `monitor` or `window` at line 1 column 13)",
       R"(unknown variant `mon`, expected `monitor` or `window`)"},
      {R"({"kind":"window","process_name":"a","keyword":""})", R"(ok)", R"(ok)"},
      {R"({"kind":"monitor","device_path":null})",
       R"(invalid type: null, expected a string at line 1 column 37)",
       R"(invalid type: null, expected a string)"},
      {R"({"kind":"window","device_path":"P","process_name":"a"})",
       R"(missing field `keyword` at line 1 column 54)", R"(missing field `keyword`)"},
      {R"({"kind":"window"})", R"(missing field `process_name` at line 1 column 17)",
       R"(missing field `process_name`)"},
      {R"({"device_path":"P"})", R"(missing field `kind` at line 1 column 19)", R"(missing field `kind`)"},
      {R"({"kind":{"window":null}})", R"(invalid type: map, expected variant identifier at line 1 column 8)",
       R"(invalid type: map, expected variant identifier)"},
      {R"({"kind":5})", R"(invalid type: integer `5`, expected variant identifier at line 1 column 9)",
       R"(invalid type: integer `5`, expected variant identifier)"},
      {R"(["monitor","P"])", R"(ok)", R"(ok)"},
      {R"(["window","p"])",
       R"(invalid length 1, expected struct variant SourceOrderEntry::Window with 2 elements at line 1 column 14)",
       R"(invalid length 1, expected struct variant SourceOrderEntry::Window with 2 elements)"},
      {R"(["monitor"])",
       R"(invalid length 0, expected struct variant SourceOrderEntry::Monitor with 1 element at line 1 column 11)",
       R"(invalid length 0, expected struct variant SourceOrderEntry::Monitor with 1 element)"},
      {R"(["monitor","P","Q"])", R"(invalid length 2, expected 1 element in sequence at line 1 column 19)",
       R"(invalid length 2, expected 1 element in sequence)"},
      {R"(["window","a","b","c"])",
       R"(invalid length 3, expected 2 elements in sequence at line 1 column 22)",
       R"(invalid length 3, expected 2 elements in sequence)"},
      {R"([])", R"(missing field `kind` at line 1 column 2)", R"(missing field `kind`)"},
      {R"("monitor")",
       R"(invalid type: string "monitor", expected internally tagged enum SourceOrderEntry at line 1 column 9)",
       R"(invalid type: string "monitor", expected internally tagged enum SourceOrderEntry)"},
      {R"(null)",
       R"(invalid type: null, expected internally tagged enum SourceOrderEntry at line 1 column 4)",
       R"(invalid type: null, expected internally tagged enum SourceOrderEntry)"},
      {R"({"kind":"monitor","kind":"monitor","device_path":"P"})",
       R"(duplicate field `kind` at line 1 column 24)", R"(ok)"},
      {R"({"kind":"monitor","device_path":"P","device_path":"Q"})",
       R"(duplicate field `device_path` at line 1 column 54)", R"(ok)"},
      {R"({"kind":"window","keyword":5,"process_name":6})",
       R"(invalid type: integer `5`, expected a string at line 1 column 46)",
       R"(invalid type: integer `5`, expected a string)"},
      {R"(["window",5])", R"(invalid type: integer `5`, expected a string at line 1 column 12)",
       R"(invalid type: integer `5`, expected a string)"},
  });
  check_both<settings::Settings>({
      {R"({})", R"(ok)", R"(ok)"},
      {R"([])", R"(ok)", R"(ok)"},
      {R"({"x":1})", R"(ok)", R"(ok)"},
      {R"({"lead_in_secs":45,"lead_in_secs":45})", R"(duplicate field `lead_in_secs` at line 1 column 33)",
       R"(ok)"},
      {R"({"lead_in_secs":30.0})", R"(invalid type: floating point `30.0`, expected i64 at line 1 column 20)",
       R"(invalid type: floating point `30.0`, expected i64)"},
      {R"({"lead_in_secs":3e1})", R"(invalid type: floating point `30.0`, expected i64 at line 1 column 19)",
       R"(invalid type: floating point `30.0`, expected i64)"},
      {R"({"lead_in_secs":-0})", R"(invalid type: floating point `-0.0`, expected i64 at line 1 column 18)",
       R"(invalid type: floating point `-0.0`, expected i64)"},
      {R"({"lead_in_secs":"30"})", R"(invalid type: string "30", expected i64 at line 1 column 20)",
       R"(invalid type: string "30", expected i64)"},
      {R"({"lead_in_secs":null})", R"(invalid type: null, expected i64 at line 1 column 20)",
       R"(invalid type: null, expected i64)"},
      {R"({"retention_size_gb":-1})", R"(invalid value: integer `-1`, expected u64 at line 1 column 23)",
       R"(invalid value: integer `-1`, expected u64)"},
      {R"({"lead_in_secs":9223372036854775808})",
       R"(invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35)",
       R"(invalid value: integer `9223372036854775808`, expected i64)"},
      {R"({"lead_in_secs":18446744073709551616})",
       R"(invalid type: floating point `18446744073709552000.0`, expected i64 at line 1 column 36)",
       R"(invalid type: floating point `18446744073709552000.0`, expected i64)"},
      // Large and small floats are shown in full with a decimal point, never with an exponent.
      {R"({"lead_in_secs":1e16})",
       R"(invalid type: floating point `10000000000000000.0`, expected i64 at line 1 column 20)",
       R"(invalid type: floating point `10000000000000000.0`, expected i64)"},
      {R"({"lead_in_secs":1e300})",
       "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected i64 at line 1 column 21",
       "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected i64"},
      {R"({"lead_in_secs":1.5e-7})",
       R"(invalid type: floating point `0.00000015`, expected i64 at line 1 column 22)",
       R"(invalid type: floating point `0.00000015`, expected i64)"},
      {R"({"lead_in_secs":-9223372036854775809})",
       R"(invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 36)",
       R"(invalid type: floating point `-9223372036854776000.0`, expected i64)"},
      {R"({"tag_hotkey":null})", R"(invalid type: null, expected a string at line 1 column 18)",
       R"(invalid type: null, expected a string)"},
      {R"({"favorites":null})", R"(invalid type: null, expected a sequence at line 1 column 17)",
       R"(invalid type: null, expected a sequence)"},
      {R"({"telemetry_enabled":1})", R"(invalid type: integer `1`, expected a boolean at line 1 column 22)",
       R"(invalid type: integer `1`, expected a boolean)"},
      {R"({"telemetry_enabled":"true"})",
       R"(invalid type: string "true", expected a boolean at line 1 column 27)",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"account_mask_mode":"Nicknames"})",
       R"(unknown variant `Nicknames`, expected `all` or `nicknames` at line 1 column 32)",
       R"(unknown variant `Nicknames`, expected `all` or `nicknames`)"},
      {R"({"account_mask_mode":null})", R"(expected value at line 1 column 22)",
       R"(invalid type: null, expected string or map)"},
      {R"({"account_mask_mode":5})", R"(expected value at line 1 column 22)",
       R"(invalid type: integer `5`, expected string or map)"},
      {R"({"account_mask_mode":[]})", R"(expected value at line 1 column 22)",
       R"(invalid type: sequence, expected string or map)"},
      {R"({"account_mask_mode":{}})", R"(expected value at line 1 column 23)",
       R"(invalid value: map, expected map with a single key)"},
      {R"({"account_mask_mode":{"all":true}})",
       R"(invalid type: boolean `true`, expected unit at line 1 column 32)",
       R"(invalid type: boolean `true`, expected unit)"},
      {R"({"telemetry_enabled":1,"lead_in_secs":"x"})",
       R"(invalid type: integer `1`, expected a boolean at line 1 column 22)",
       R"(invalid type: string "x", expected i64)"},
      {R"({}{})", R"(trailing characters at line 1 column 3)", R"(unparsable)"},
      {R"({} x)", R"(trailing characters at line 1 column 4)", R"(unparsable)"},
      {R"("x")", R"(invalid type: string "x", expected struct Settings at line 1 column 3)",
       R"(invalid type: string "x", expected struct Settings)"},
      {R"(null)", R"(invalid type: null, expected struct Settings at line 1 column 4)",
       R"(invalid type: null, expected struct Settings)"},
      {R"(x)", R"(expected value at line 1 column 1)", R"(unparsable)"},
      {R"()", R"(EOF while parsing a value at line 1 column 0)", R"(unparsable)"},
      {R"(  )", R"(EOF while parsing a value at line 1 column 2)", R"(unparsable)"},
      {R"({"account_aliases":["x"]})",
       R"(invalid type: string "x", expected struct AccountAlias at line 1 column 23)",
       R"(invalid type: string "x", expected struct AccountAlias)"},
      {R"({"source_order":[{"kind":"monitor","device_path":"a"},{"kind":"monitor"},{"kind":"window"}]})",
       R"(missing field `device_path` at line 1 column 73)", R"(missing field `device_path`)"},
      {R"({"source_order":[{"kind":"monitor"}]})", R"(missing field `device_path` at line 1 column 36)",
       R"(missing field `device_path`)"},
      {R"({"source_order":[{"kind":"monitor"},{"kind":"window"}]})",
       R"(missing field `device_path` at line 1 column 36)", R"(missing field `device_path`)"},
      {R"({"monitor_order":["a",5]})", R"(invalid type: integer `5`, expected a string at line 1 column 23)",
       R"(invalid type: integer `5`, expected a string)"},
      {R"({"capture_presets":[{"monitor_indices":[0,-2]}]})",
       R"(invalid value: integer `-2`, expected usize at line 1 column 44)",
       R"(invalid value: integer `-2`, expected usize)"},
      {R"({"lead_in_secs":45,})", R"(trailing comma at line 1 column 20)", R"(unparsable)"},
      {R"({"zz":[1,})", R"(expected value at line 1 column 10)", R"(unparsable)"},
  });
}

TEST(Settings, DocumentReadsMembersAndDefaults) {
  settings::Settings s = read_ok("  \r\n\t{\"lead_in_secs\":45}\n");
  settings::Settings want;
  want.lead_in_secs = 45;
  EXPECT_EQ(s, want);
  EXPECT_EQ(settings::settings_from_json("  {\"lead_in_secs\":45}\nx").error().message(),
            "trailing characters at line 2 column 1");

  EXPECT_EQ(read_ok(R"({"Lead_in_secs":45,"LEAD_IN_SECS":1})"), settings::Settings{});
  EXPECT_EQ(read_ok(R"({"lead\u005fin_secs":45})").lead_in_secs, 45);
  EXPECT_EQ(read_ok(R"({"lead_in_secs":-5})").lead_in_secs, -5);
  EXPECT_EQ(read_ok(R"({"retention_size_gb":18446744073709551615})").retention_size_gb,
            18446744073709551615ull);
  EXPECT_EQ(read_ok(R"({"tag_hotkey":""})").tag_hotkey, "");
  EXPECT_EQ(read_ok(R"({"account_mask_mode":"nicknames"})").account_mask_mode,
            settings::AccountMaskMode::Nicknames);
  EXPECT_EQ(read_ok(R"({"account_mask_mode":{"all":null},"mask_accounts":true})").account_mask_mode,
            settings::AccountMaskMode::All);
  EXPECT_EQ(read_ok(R"({"zz":{"a":[[[{"b":null}]]]},"zz":5})"), settings::Settings{});

  // Positional form: the members in document order; fewer keep their defaults.
  settings::Settings pos = read_ok("[10,20]");
  EXPECT_EQ(pos.lead_in_secs, 10);
  EXPECT_EQ(pos.lead_out_secs, 20);
  EXPECT_EQ(pos.max_clip_secs, 600);

  // A legacy monitor order is read as it stands, beside an empty source order.
  settings::Settings legacy = read_ok(R"({"monitor_order":["A","B","A"],"source_order":[]})");
  EXPECT_EQ(legacy.monitor_order, (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_TRUE(legacy.source_order.empty());

  // A key written by a newer version is dropped by the next write.
  auto rewritten = settings::settings_to_json(read_ok(R"({"future_key":[1,2],"lead_in_secs":45})"));
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->find("future_key"), std::string::npos);
  EXPECT_EQ(rewritten->find(R"({"lead_in_secs":45,"lead_out_secs":15,)"), 0u);
}

TEST(Settings, ArrayFormHoldsAtMost33Members) {
  // The default document as an array (its members in document order), then one element too many.
  velto_json::TextReader r(kDefaultDocument);
  auto in_order = r.read_content();
  ASSERT_TRUE(in_order);
  std::string array = "[";
  for (std::size_t i = 0; i < in_order->members().size(); ++i) {
    if (i) array += ',';
    array += velto_json::to_string(in_order->members()[i].value);
  }
  EXPECT_EQ(read_ok(array + "]"), settings::Settings{});
  std::string too_long = array + ",1]";
  EXPECT_EQ(settings::settings_from_json(too_long).error().message(),
            "trailing characters at line 1 column " + std::to_string(too_long.size() - 1));
  auto value = velto_json::parse_value(too_long);
  ASSERT_TRUE(value);
  EXPECT_EQ(settings::read_settings_value(*value).error().message(),
            "invalid length 34, expected fewer elements in array");
}

TEST(Settings, SubRecordsReadAndWrite) {
  auto alias = settings::from_json_text<settings::SourceAlias>(R"(["id-1","window"])");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->id, "id-1");
  EXPECT_EQ(alias->kind, settings::SavedKind::Window);
  EXPECT_EQ(alias->nickname, "");

  auto fav = settings::from_json_text<settings::Favorite>(
      R"({"kind":"window","monitor_index":3,"keyword":null,"Kind":"monitor"})");
  ASSERT_TRUE(fav);
  EXPECT_EQ(fav->kind, settings::SavedKind::Window);
  EXPECT_EQ(fav->monitor_index, 3u);
  EXPECT_EQ(fav->keyword, std::nullopt);

  auto preset = settings::from_json_text<settings::CapturePreset>(R"({"monitor_indices":[0,2]})");
  ASSERT_TRUE(preset);
  EXPECT_EQ(preset->monitor_indices, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_TRUE(preset->window_titles.empty());

  settings::Favorite monitor2;
  monitor2.id = "f1";
  monitor2.label = "Left";
  monitor2.monitor_index = 2;
  EXPECT_EQ(to_json(monitor2),
            R"({"id":"f1","kind":"monitor","label":"Left","monitor_index":2,"monitor_path":null,)"
            R"("process_name":null,"keyword":null})");

  settings::SourceAlias a;
  a.id = "a1";
  a.kind = settings::SavedKind::Window;
  a.process_name = "chrome";
  a.nickname = "Charts";
  EXPECT_EQ(to_json(a),
            R"({"id":"a1","kind":"window","process_name":"chrome","keyword":null,"monitor_index":null,)"
            R"("monitor_path":null,"nickname":"Charts"})");

  settings::Settings s;
  s.source_order = {settings::SourceOrderEntry::monitor("P"), settings::SourceOrderEntry::window("N", "K")};
  auto text = settings::settings_to_json(s);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("source_order":[{"kind":"monitor","device_path":"P"},)"
                       R"({"kind":"window","process_name":"N","keyword":"K"}])"),
            std::string::npos);
  EXPECT_EQ(to_json(settings::SidecarSeen{"ninjatrader", "1.2.0", "t1", std::nullopt, "t2", true}),
            R"({"platform":"ninjatrader","version":"1.2.0","first_seen":"t1","downloaded_version":null,)"
            R"("last_seen":"t2","heartbeats":true})");
  EXPECT_EQ(to_json(settings::AccountAlias{"i", "ACC1", "Main", {"a", "b"}}),
            R"({"id":"i","account":"ACC1","nickname":"Main","tags":["a","b"]})");
  EXPECT_EQ(to_json(settings::CapturePreset{"p", {1, 18446744073709551615ull}, {}}),
            R"({"name":"p","monitor_indices":[1,18446744073709551615],"window_titles":[]})");
  EXPECT_EQ(
      to_json(settings::SavedSource{settings::SavedKind::Window, "Chart", std::nullopt, std::nullopt, "a.exe",
                                    "T"}),
      R"({"kind":"window","label":"Chart","monitor_index":null,"monitor_path":null,"process_name":"a.exe",)"
      R"("title":"T"})");
}

TEST(Settings, NestingBudgetCountsEnteredLevelsOnly) {
  // A skipped value of any depth does not count; a kind object inside a record inside a list
  // inside the document is four levels.
  std::string deep = std::string(R"({"zz":)") + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_EQ(read_ok(deep), settings::Settings{});
  EXPECT_EQ(read_ok(R"({"favorites":[{"kind":{"window":null}}]})").favorites.at(0).kind,
            settings::SavedKind::Window);
}

namespace {

// A rich document: every member away from its default, texts with escapes and non-ASCII, all
// record kinds, optional fields both present and absent.
settings::Settings rich(std::mt19937_64& rng) {
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  auto text = [&]() {
    static const std::vector<std::string> parts = {
        "a", "Ünïcödé", "tab\t", "quote\"", "back\\slash", "nl\n", std::string("\x01", 1),
        "/", "\x7f",    "—…",    "",        "  "};
    std::string s;
    for (std::uint64_t i = 0, n = pick(4); i < n; ++i)
      s += parts[pick(parts.size())];
    return s;
  };
  auto opt_text = [&]() { return pick(2) ? std::optional(text()) : std::nullopt; };
  auto opt_index = [&]() { return pick(2) ? std::optional<std::uint64_t>(rng()) : std::nullopt; };
  auto kind = [&]() { return pick(2) ? settings::SavedKind::Window : settings::SavedKind::Monitor; };
  settings::Settings s;
  s.lead_in_secs = static_cast<std::int64_t>(rng());
  s.lead_out_secs = -static_cast<std::int64_t>(pick(1000));
  s.max_clip_secs = INT64_MIN;
  s.retention_days = INT64_MAX;
  s.retention_size_gb = UINT64_MAX - pick(5);
  s.storage_root = text();
  s.raw_footage_root = text();
  s.final_clips_root = text();
  s.tag_hotkey = text();
  s.tag_window_secs = 0;
  for (std::uint64_t i = 0, n = pick(4); i < n; ++i)
    s.capture_presets.push_back({text(), {rng(), 0}, {text(), text()}});
  s.auto_resume_enabled = pick(2);
  s.auto_rehook_enabled = pick(2);
  for (std::uint64_t i = 0, n = pick(4); i < n; ++i)
    s.resume_sources.push_back({kind(), text(), opt_index(), opt_text(), opt_text(), opt_text()});
  for (std::uint64_t i = 0, n = pick(4); i < n; ++i)
    s.favorites.push_back({text(), kind(), text(), opt_index(), opt_text(), opt_text(), opt_text()});
  for (std::uint64_t i = 0, n = pick(4); i < n; ++i)
    s.source_aliases.push_back({text(), kind(), opt_text(), opt_text(), opt_index(), opt_text(), text()});
  for (std::uint64_t i = 0, n = pick(4); i < n; ++i)
    s.account_aliases.push_back({text(), text(), text(), {text()}});
  for (std::uint64_t i = 0, n = pick(4); i < n; ++i)
    s.sidecars_seen.push_back({text(), text(), text(), opt_text(), text(), pick(2) == 1});
  s.monitor_order = {text(), text()};
  for (std::uint64_t i = 0, n = pick(5); i < n; ++i)
    s.source_order.push_back(pick(2) ? settings::SourceOrderEntry::monitor(text())
                                     : settings::SourceOrderEntry::window(text(), text()));
  s.auto_send_crash_reports = pick(2);
  s.telemetry_enabled = pick(2);
  s.telemetry_notice_shown = pick(2);
  s.show_new_trade_badge = pick(2);
  s.record_desktop_audio = pick(2);
  s.record_microphone = pick(2);
  s.microphone_device_id = text();
  s.audio_desktop_muted = pick(2);
  s.audio_mic_muted = pick(2);
  s.mask_accounts = pick(2);
  s.account_mask_mode = pick(2) ? settings::AccountMaskMode::Nicknames : settings::AccountMaskMode::All;
  s.last_whats_new_version = text();
  s.setup_offered_platforms = {text()};
  return s;
}

}  // namespace

TEST(Settings, WriteThenReadGivesTheSameDocument) {
  std::mt19937_64 rng(20240501);
  for (int i = 0; i < 50; ++i) {
    settings::Settings s = rich(rng);
    auto text = settings::settings_to_json(s);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find_first_of("\n\r\t"), std::string::npos);
    auto back = settings::settings_from_json(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s);
    auto value = velto_json::parse_value(*text);
    ASSERT_TRUE(value);
    auto from_value = settings::read_settings_value(*value);
    ASSERT_TRUE(from_value) << from_value.error().message();
    EXPECT_EQ(*from_value, s);
    EXPECT_EQ(settings::settings_to_json(*back), text);
  }
}

TEST(Settings, RetentionPolicy) {
  struct Case {
    std::int64_t days;
    std::uint64_t gb;
    std::int64_t max_age_secs;
    std::uint64_t cap;
  } cases[] = {
      {7, 200, 604'800, 214'748'364'800ull},
      {0, 0, 86'400, 1'073'741'824ull},
      {1, 1, 86'400, 1'073'741'824ull},
      {-5, 1, 86'400, 1'073'741'824ull},
      {30, 17'179'869'183ull, 2'592'000, 18'446'744'072'635'809'792ull},
      {30, 17'179'869'184ull, 2'592'000, UINT64_MAX},
      {30, UINT64_MAX, 2'592'000, UINT64_MAX},
      {106'751'991'167, 1, 106'751'991'167 * 86'400, 1'073'741'824ull},
      {INT64_MAX, 1, 106'751'991'167 * 86'400, 1'073'741'824ull},
  };
  for (const auto& c : cases) {
    settings::Settings s;
    s.retention_days = c.days;
    s.retention_size_gb = c.gb;
    auto p = settings::retention_policy(s);
    EXPECT_EQ(p.max_age, std::chrono::seconds(c.max_age_secs)) << c.days;
    EXPECT_EQ(p.size_cap_bytes, c.cap) << c.gb;
  }
}

TEST(Settings, LegacyMonitorOrderBecomesMonitorEntries) {
  std::vector<std::string> legacy = {"A", "", "A"};
  auto entries = settings::source_order_from_monitor_order(legacy);
  EXPECT_EQ(entries, (std::vector<settings::SourceOrderEntry>{settings::SourceOrderEntry::monitor("A"),
                                                              settings::SourceOrderEntry::monitor(""),
                                                              settings::SourceOrderEntry::monitor("A")}));
  EXPECT_EQ(legacy.size(), 3u);
  EXPECT_TRUE(settings::source_order_from_monitor_order({}).empty());
}
