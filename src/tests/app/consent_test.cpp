// Telemetry's consent at start, from the stored settings.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "qz_core/store/settings.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;

// Replaces the stored settings document behind the store's back.
void store_raw(const fs::path& db, const std::string& value_sql) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  const std::string sql = "INSERT OR REPLACE INTO settings (key, value) VALUES ('app', " + value_sql + ")";
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(conn);
}

void save_telemetry(qz_core::store::Store& store, bool enabled) {
  auto settings = qz_core::store::load_settings(store);
  ASSERT_TRUE(settings);
  settings->telemetry_enabled = enabled;
  ASSERT_TRUE(qz_core::store::save_settings(store, *settings));
}

TEST(StartConsent, TheStoredChoiceAndNoneWhenTheSettingsCannotBeRead) {
  struct Case {
    const char* name;
    std::function<void(qz_core::store::Store&, const fs::path& db)> prepare;
    bool consent;
  };
  const std::vector<Case> cases = {
      {"nothing stored: the default", [](auto&, const auto&) {}, true},
      {"stored on", [](auto& store, const auto&) { save_telemetry(store, true); }, true},
      {"stored off", [](auto& store, const auto&) { save_telemetry(store, false); }, false},
      {"not JSON", [](auto&, const auto& db) { store_raw(db, R"('{"telemetry_enabled":')"); }, false},
      {"not UTF-8", [](auto&, const auto& db) { store_raw(db, "CAST(x'ff7b7d' AS TEXT)"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velto_testing::TempDir dir;
    auto store = qz_core::store::open(dir / "app.db");
    ASSERT_TRUE(store) << store.error().chain();
    app::core::CoreHandle core;
    core.store = std::make_shared<qz_core::store::Store>(std::move(*store));
    c.prepare(*core.store, dir / "app.db");
    EXPECT_EQ(app::telemetry_consent(core), c.consent);
  }
  // No journal at all.
  EXPECT_FALSE(app::telemetry_consent(app::core::CoreHandle{}));
}

}  // namespace
