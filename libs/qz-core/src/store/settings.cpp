#include <fmt/format.h>

#include "qz_core/store/settings.hpp"
#include "store/db.hpp"
#include "store/log_target.hpp"
#include "store/settings_rmw.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::store {
namespace {

// What the row 'app' holds, when it can be read at all.
struct StoredRow {
  enum Kind { Missing, Text, Unusable } kind = Missing;
  std::string text;  // Text only
};

Result<StoredRow> read_settings_row(Connection& conn) {
  auto stmt = VELTO_TRY(conn.prepare("SELECT value FROM settings WHERE key = 'app'"));
  if (!VELTO_TRY(stmt.step())) return StoredRow{};
  auto text = stmt.raw_text(0);
  if (!text || !velto_unicode::is_valid_utf8(*text)) return StoredRow{StoredRow::Unusable, {}};
  return StoredRow{StoredRow::Text, std::move(*text)};
}

// The document a change starts from. `unusable` names why the stored value could not be used;
// it is empty when the document came from the row or there was no row.
struct BaseDocument {
  std::optional<settings::Settings> stored;
  std::string unusable;
};

Result<BaseDocument> read_base_document(Connection& conn) {
  auto row = VELTO_TRY(read_settings_row(conn));
  switch (row.kind) {
    case StoredRow::Missing:
      return BaseDocument{};
    case StoredRow::Unusable:
      return BaseDocument{std::nullopt, "the stored value is not UTF-8 text"};
    case StoredRow::Text:
      break;
  }
  auto parsed = settings::settings_from_json(row.text);
  if (!parsed) return BaseDocument{std::nullopt, parsed.error().chain()};
  return BaseDocument{std::move(*parsed), {}};
}

// Copies the value of the row 'app' to a row of its own before it is overwritten, so settings
// that a newer build wrote, or a damaged text, can still be recovered by hand.
Result<std::string> back_up_settings_row(Connection& conn, const velto_time::Instant& now) {
  std::string stamp = "app.corrupt-" + velto_time::format_utc(now, "%Y%m%d-%H%M%S");
  for (int n = 1;; ++n) {
    std::string key = n == 1 ? stamp : fmt::format("{}-{}", stamp, n);
    auto copied = VELTO_TRY(execute(conn,
                                    "INSERT OR IGNORE INTO settings (key, value)\n"
                                    "  SELECT ?1, value FROM settings WHERE key = 'app'",
                                    {key}));
    if (copied > 0) return key;
  }
}

// Serialises `doc` and writes it; a value that could not be used is backed up in the same
// transaction, so the two land together or not at all.
Status write_document(Connection& conn, const settings::Settings& doc, const BaseDocument& base,
                      const velto_time::Instant& now) {
  auto json = VELTO_TRY(settings::settings_to_json(doc));
  if (base.unusable.empty()) return write_settings_json(conn, json);

  auto txn = VELTO_TRY(Transaction::begin(conn));
  auto key = VELTO_TRY(back_up_settings_row(conn, now));
  VELTO_TRY(write_settings_json(conn, json));
  VELTO_TRY(txn.commit());
  VLOG_ERROR(kTarget, "store: the stored settings could not be used ({}); kept them as settings row '{}'",
             velto_log::escape_control(base.unusable), key);
  return {};
}

}  // namespace

settings::Settings fallback_settings() {
  settings::Settings s = settings::default_settings();
  s.telemetry_enabled = false;
  return s;
}

Status write_settings_json(Connection& conn, std::string_view json) {
  VELTO_TRY(execute(conn, "INSERT OR REPLACE INTO settings (key, value) VALUES ('app', ?1)", {json}));
  return {};
}

Result<settings::Settings> load_settings(Store& store) {
  return store.with_lock([&](Connection& conn) -> Result<settings::Settings> {
    auto row = read_settings_row(conn);
    if (!row || row->kind == StoredRow::Unusable) return fallback_settings();
    if (row->kind == StoredRow::Missing) return settings::default_settings();
    settings::Settings s = VELTO_TRY(settings::settings_from_json(row->text));
    if (s.source_order.empty() && !s.monitor_order.empty()) {
      s.source_order = settings::source_order_from_monitor_order(s.monitor_order);
    }
    return s;
  });
}

Status save_settings(Store& store, const settings::Settings& settings) {
  velto_time::Instant now = store.now();
  return store.with_lock([&](Connection& conn) -> Status {
    auto base = VELTO_TRY(read_base_document(conn));
    const settings::Settings owned = base.stored ? std::move(*base.stored) : settings::default_settings();
    settings::Settings doc = settings;
    doc.resume_sources = owned.resume_sources;
    doc.source_aliases = owned.source_aliases;
    doc.account_aliases = owned.account_aliases;
    doc.sidecars_seen = owned.sidecars_seen;
    doc.monitor_order = owned.monitor_order;
    doc.source_order = owned.source_order;
    doc.mask_accounts = owned.mask_accounts;
    doc.account_mask_mode = owned.account_mask_mode;
    doc.last_whats_new_version = owned.last_whats_new_version;
    doc.setup_offered_platforms = owned.setup_offered_platforms;
    return write_document(conn, doc, base, now);
  });
}

namespace detail {

bool is_blank(std::string_view text) {
  return velto_unicode::trim(text).empty();
}

Result<bool> modify_settings(Store& store, const std::function<bool(settings::Settings&)>& change) {
  velto_time::Instant now = store.now();
  return store.with_lock([&](Connection& conn) -> Result<bool> {
    auto base = VELTO_TRY(read_base_document(conn));
    settings::Settings doc = base.stored             ? std::move(*base.stored)
                             : base.unusable.empty() ? settings::default_settings()
                                                     : fallback_settings();
    if (!change(doc)) return false;
    VELTO_TRY(write_document(conn, doc, base, now));
    return true;
  });
}

}  // namespace detail
}  // namespace qz_core::store
