#pragma once

// A journal for the settings tests: a clock the test moves, and the row 'app' read and written
// beside the store.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "qz_core/store/settings.hpp"
#include "store/test_util.hpp"

namespace store_test {

namespace settings = qz_core::settings;
using qz_core::settings::Settings;

struct SettingsJournal {
  velto_testing::TempDir dir;
  std::filesystem::path path = dir / "app.db";
  std::shared_ptr<std::atomic<std::int64_t>> clock_secs =
      std::make_shared<std::atomic<std::int64_t>>(kNow.secs);
  store::Store store = open();
  RawDb db{path};

  store::Store open() {
    auto options = pinned_options();
    options.clock = [c = clock_secs] { return at(c->load()); };
    auto s = store::open(path, options);
    if (!s) throw std::runtime_error(s.error().chain());
    return std::move(*s);
  }

  void set_clock(std::int64_t secs) { clock_secs->store(secs); }

  // The value of the row 'app' as text, or none without a row.
  std::optional<std::string> row() {
    auto rows = db.rows("SELECT value FROM settings WHERE key = 'app'");
    if (rows.empty()) return std::nullopt;
    return rows[0][0];
  }

  void put(const std::string& text) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.raw(), "INSERT OR REPLACE INTO settings (key, value) VALUES ('app', ?1)", -1,
                           &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error("prepare put");
    }
    sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error("step put");
  }
  void put(const settings::Settings& s) { put(*settings::settings_to_json(s)); }

  // The stored document as parsed from the row, without the legacy upgrade.
  settings::Settings stored() {
    auto text = row();
    if (!text) throw std::runtime_error("no settings row");
    auto s = settings::settings_from_json(*text);
    if (!s) throw std::runtime_error("stored settings do not parse: " + s.error().chain());
    return *s;
  }

  // Every row of the settings table but 'app', as key and value.
  std::vector<std::vector<std::string>> other_rows() {
    return db.rows("SELECT key, value FROM settings WHERE key <> 'app' ORDER BY key");
  }
};

}  // namespace store_test
