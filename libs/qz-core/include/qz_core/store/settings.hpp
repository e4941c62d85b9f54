#pragma once

// The settings row: the whole settings document as one JSON text under the key 'app' of the
// settings table, and every per-key operation on it. Each change is one read-modify-write inside
// a single hold of the store lock, so concurrent changes never lose one another. Nothing is
// cached: every operation reads, parses, changes, serialises and writes the whole document.
//
// A stored value that cannot be used (not text, not UTF-8, or text that does not parse) is
// copied to a row of its own, key "app.corrupt-YYYYMMDD-HHMMSS" (UTC), before a write replaces
// it; the replacement starts from the defaults with telemetry off.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz_core/settings/settings.hpp"
#include "qz_core/store/store.hpp"

namespace qz_core::store {

// The document to use when the stored settings cannot be read: the defaults with telemetry off,
// so a consent that was given once is never assumed. Callers that fall back on a failed
// load_settings use this rather than default_settings().
settings::Settings fallback_settings();

// The stored document, missing keys taking their defaults. No row gives the defaults; a value
// that is not UTF-8 text, or a failing read, gives fallback_settings(); text that does not parse
// is the JSON reader's error. A legacy monitor_order stands in for an empty source_order (in the
// answer only; the row is not rewritten).
Result<settings::Settings> load_settings(Store& store);

// Saves the caller's document with its ten store-owned keys (resume_sources, source_aliases,
// account_aliases, sidecars_seen, monitor_order, source_order, mask_accounts,
// account_mask_mode, last_whats_new_version, setup_offered_platforms) replaced by the stored
// ones, or by their defaults when nothing usable is stored. A failing read writes nothing.
Status save_settings(Store& store, const settings::Settings& settings);

// Writes the row 'app'. The caller holds the store lock.
Status write_settings_json(Connection& conn, std::string_view json);

// ---- Accounts and first-run marks ----

// Sets both values on every call.
Status set_account_mask(Store& store, bool mask, settings::AccountMaskMode mode);
// The account's tags become `tags` trimmed, blank ones dropped, and de-duplicated by their
// lower-case form (the first spelling stays). The alias keeps its id and nickname and moves to
// the end; an alias left with neither tags nor a nickname is removed.
Status set_account_tags(Store& store, std::string_view account, std::vector<std::string> tags);
// Stores the alias with its nickname trimmed and the account's stored tags (the tags given are
// ignored), under its id or a new one when that is blank, at the end of the list. A blank
// nickname on an account without tags removes its alias.
Status set_account_alias(Store& store, settings::AccountAlias alias);
Result<std::vector<settings::AccountAlias>> load_account_aliases(Store& store);
// Stored as given, untrimmed.
Status set_last_whats_new(Store& store, std::string_view version);
// Puts `kept` back as the marker hotkey while the stored one is still `refused`, so a later save
// that chose another combination is left alone.
Status replace_refused_hotkey(Store& store, std::string_view refused, std::string_view kept);
// Appends each platform not yet recorded (byte for byte); nothing is removed.
Status add_setup_offered(Store& store, const std::vector<std::string>& platforms);

// ---- Sources ----

// The given entries first, then every stored one not mentioned (the legacy monitor_order when
// source_order is empty); blank and repeated entries are dropped. monitor_order stays as stored.
Status set_source_order(Store& store, std::vector<settings::SourceOrderEntry> entries);
// Empties source_order and monitor_order.
Status clear_source_order(Store& store);
// load_settings' source_order (so the legacy monitor_order when source_order is empty).
Result<std::vector<settings::SourceOrderEntry>> load_source_order(Store& store);
// Stores a copy of the list as it is.
Status set_resume_sources(Store& store, const std::vector<settings::SavedSource>& sources);
// Replaces every alias of the same source with this one (nickname trimmed, a new id when its id
// is blank), appended at the end; a blank nickname only removes.
Status set_source_alias(Store& store, settings::SourceAlias alias);
// Removes every alias with this id; the row is written either way.
Status delete_source_alias(Store& store, std::string_view id);
Result<std::vector<settings::SourceAlias>> load_source_aliases(Store& store);

// One monitor index with the device path it has now.
using MonitorPath = std::pair<std::uint64_t, std::string>;
// Gives every "monitor" favourite and alias with that index and no path the pair's path (the
// first pair of an index wins). True when something was filled in and written; false when nothing
// matched, and then nothing is written.
Result<bool> backfill_monitor_paths(Store& store, const std::vector<MonitorPath>& pairs);

// ---- Sidecar registry ----

// The identification of a sidecar: unless the platform's first entry already has this version,
// every entry of the platform is replaced by one new entry at the end (first_seen now; last_seen,
// heartbeats and downloaded_version carried over from the first entry). An unchanged version
// writes nothing.
Status record_sidecar_seen(Store& store, std::string_view platform, std::string_view version);
// A contact: the platform's first entry gets last_seen now and keeps heartbeats once set; a
// platform without an entry gets one at the end. Always writes.
Status touch_sidecar_seen(Store& store, std::string_view platform, bool heartbeat);
// A finished download: sets downloaded_version in place, or appends an entry. Always writes.
Status set_sidecar_downloaded(Store& store, std::string_view platform, std::string_view version);
// As stored, in stored order.
Result<std::vector<settings::SidecarSeen>> load_sidecars_seen(Store& store);

}  // namespace qz_core::store
