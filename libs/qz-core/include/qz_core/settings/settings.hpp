#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tradovate_connector/environment.hpp"
#include "velto_base/error.hpp"
#include "velto_json/error.hpp"
#include "velto_json/text_reader.hpp"
#include "velto_json/value.hpp"
#include "velto_json/value_reader.hpp"
#include "velto_json/writer.hpp"

namespace qz_core::settings {

// The kind of a saved capture source (and of a footage source's metadata): "monitor" or "window".
enum class SavedKind { Monitor, Window };
std::string_view saved_kind_text(SavedKind k);

// How the interface hides account numbers when mask_accounts is set: "all" or "nicknames".
enum class AccountMaskMode { All, Nicknames };
std::string_view account_mask_mode_text(AccountMaskMode m);

// The Tradovate environment: "demo", "live" or "staging".
using Environment = tradovate_connector::Environment;
using tradovate_connector::environment_text;

// A named set of capture sources, carried in the document as stored.
struct CapturePreset {
  std::string name;
  std::vector<std::uint64_t> monitor_indices;
  std::vector<std::string> window_titles;
  friend bool operator==(const CapturePreset&, const CapturePreset&) = default;
};

// A source that was being recorded, kept so that recording can be resumed.
struct SavedSource {
  SavedKind kind = SavedKind::Monitor;
  std::string label;
  std::optional<std::uint64_t> monitor_index;
  std::optional<std::string> monitor_path;
  std::optional<std::string> process_name;
  std::optional<std::string> title;
  friend bool operator==(const SavedSource&, const SavedSource&) = default;
};

// A capture source the user keeps at hand.
struct Favorite {
  std::string id;
  SavedKind kind = SavedKind::Monitor;
  std::string label;
  std::optional<std::uint64_t> monitor_index;
  std::optional<std::string> monitor_path;
  std::optional<std::string> process_name;
  std::optional<std::string> keyword;
  friend bool operator==(const Favorite&, const Favorite&) = default;
};

// A nickname for a capture source. Note the field order: the window fields come first.
struct SourceAlias {
  std::string id;
  SavedKind kind = SavedKind::Monitor;
  std::optional<std::string> process_name;
  std::optional<std::string> keyword;
  std::optional<std::uint64_t> monitor_index;
  std::optional<std::string> monitor_path;
  std::string nickname;
  friend bool operator==(const SourceAlias&, const SourceAlias&) = default;
};

// Display data of one trading account.
struct AccountAlias {
  std::string id;
  std::string account;
  std::string nickname;
  std::vector<std::string> tags;
  friend bool operator==(const AccountAlias&, const AccountAlias&) = default;
};

// A trading platform whose sidecar has talked to the local API. The instants are RFC 3339 texts,
// kept unparsed.
struct SidecarSeen {
  std::string platform;
  std::string version;
  std::string first_seen;
  std::optional<std::string> downloaded_version;
  std::string last_seen;
  bool heartbeats = false;
  friend bool operator==(const SidecarSeen&, const SidecarSeen&) = default;
};

// One position of the saved order of capture sources; in JSON an object tagged by "kind".
struct SourceOrderEntry {
  struct Monitor {
    std::string device_path;
    friend bool operator==(const Monitor&, const Monitor&) = default;
  };
  struct Window {
    std::string process_name;
    std::string keyword;
    friend bool operator==(const Window&, const Window&) = default;
  };
  std::variant<Monitor, Window> value;

  static SourceOrderEntry monitor(std::string device_path) { return {Monitor{std::move(device_path)}}; }
  static SourceOrderEntry window(std::string process_name, std::string keyword) {
    return {Window{std::move(process_name), std::move(keyword)}};
  }
  const Monitor* as_monitor() const { return std::get_if<Monitor>(&value); }
  const Window* as_window() const { return std::get_if<Window>(&value); }
  friend bool operator==(const SourceOrderEntry&, const SourceOrderEntry&) = default;
};

// The settings document: 33 members in their document order, each holding its default here.
struct Settings {
  std::int64_t lead_in_secs = 30;
  std::int64_t lead_out_secs = 15;
  std::int64_t max_clip_secs = 600;
  std::int64_t retention_days = 7;
  std::uint64_t retention_size_gb = 200;
  std::string storage_root;
  std::string raw_footage_root;
  std::string final_clips_root;
  std::string tag_hotkey = "CmdOrCtrl+Shift+T";  // empty: the marker hotkey is off
  std::int64_t tag_window_secs = 60;
  std::vector<CapturePreset> capture_presets;
  bool auto_resume_enabled = true;
  bool auto_rehook_enabled = true;
  std::vector<SavedSource> resume_sources;
  std::vector<Favorite> favorites;
  std::vector<SourceAlias> source_aliases;
  std::vector<AccountAlias> account_aliases;
  std::vector<SidecarSeen> sidecars_seen;
  std::vector<std::string> monitor_order;  // legacy form of source_order: monitor device paths
  std::vector<SourceOrderEntry> source_order;
  bool auto_send_crash_reports = false;
  bool telemetry_enabled = true;
  bool telemetry_notice_shown = false;
  bool show_new_trade_badge = true;
  bool record_desktop_audio = false;
  bool record_microphone = false;
  std::string microphone_device_id;
  bool audio_desktop_muted = false;
  bool audio_mic_muted = false;
  bool mask_accounts = false;
  AccountMaskMode account_mask_mode = AccountMaskMode::All;
  std::string last_whats_new_version;
  std::vector<std::string> setup_offered_platforms;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The raw-footage pruning limits; an absent limit switches its rule off.
struct RetentionPolicy {
  std::optional<std::chrono::seconds> max_age;
  std::optional<std::uint64_t> size_cap_bytes;
  friend bool operator==(const RetentionPolicy&, const RetentionPolicy&) = default;
};

// ---- Reading -------------------------------------------------------------------------------
//
// Every type above is read by one rule set on two roads: JSON text (the stored document; errors
// end with " at line L column C") and an already parsed value (a command argument; keys met in
// byte order; no position). Sub-records are lenient (every key may be missing, unknown keys are
// skipped, a wrong JSON kind fails), may be given as an array of their values in field order,
// and a list is read whole or not at all.
//
// read_json<T>(reader) reads one T from a velto_json::TextReader or ValueReader, for use inside
// other readers. T is one of: Settings, CapturePreset, SavedSource, Favorite, SourceAlias,
// AccountAlias, SidecarSeen, SourceOrderEntry, SavedKind, AccountMaskMode, Environment, or a
// std::vector of one of the seven record types.
template <class T, class D>
velto_json::ReadResult<T> read_json(D& reader);

// One whole document of T: white space around it, nothing else.
template <class T>
velto_base::Result<T> from_json_text(std::string_view text);
template <class T>
velto_base::Result<T> from_json_value(const velto_json::Value& value);

// ---- Writing -------------------------------------------------------------------------------
//
// Compact, every field in declared order, an absent optional as null.
void write_json(velto_json::Writer& w, const CapturePreset& r);
void write_json(velto_json::Writer& w, const SavedSource& r);
void write_json(velto_json::Writer& w, const Favorite& r);
void write_json(velto_json::Writer& w, const SourceAlias& r);
void write_json(velto_json::Writer& w, const AccountAlias& r);
void write_json(velto_json::Writer& w, const SidecarSeen& r);
void write_json(velto_json::Writer& w, const SourceOrderEntry& r);  // "kind" first
void write_json(velto_json::Writer& w, const Settings& s);
template <class T>
std::string to_json(const T& v) {
  std::string out;
  velto_json::Writer w(out);
  write_json(w, v);
  return out;
}

// The legacy monitor_order as source-order entries: one monitor entry per device path, in order,
// duplicates and empty texts kept.
std::vector<SourceOrderEntry> source_order_from_monitor_order(const std::vector<std::string>& monitor_order);

// A fresh, complete document of defaults.
Settings default_settings();
// The document's compact JSON text (33 members in order, no white space).
velto_base::Result<std::string> settings_to_json(const Settings& s);
// The stored settings text read into a complete Settings; missing members take the defaults.
velto_base::Result<Settings> settings_from_json(std::string_view text);
// The settings argument of set_settings, by the same member rules.
velto_base::Result<Settings> read_settings_value(const velto_json::Value& value);

// max_age: max(retention_days, 1) days (saturating at the longest representable span);
// size_cap_bytes: max(retention_size_gb, 1) * 2^30, or 2^64 - 1 beyond that range.
RetentionPolicy retention_policy(const Settings& s);

}  // namespace qz_core::settings
