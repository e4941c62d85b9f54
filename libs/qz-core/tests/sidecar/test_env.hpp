#pragma once

// A real journal in a temporary folder for the sidecar commands, with a hook into the download
// record and a switch that makes it refuse writes.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qz_core/sidecar/commands.hpp"
#include "qz_core/store/settings.hpp"
#include "qz_core/store/store.hpp"
#include "store/db.hpp"
#include "velto_testing/temp_dir.hpp"

namespace sidecar_testing {

class Journal {
 public:
  Journal() {
    auto opened = qz_core::store::open(dir_ / "app.db");
    if (!opened) throw std::runtime_error(opened.error().chain());
    store_ = std::make_shared<qz_core::store::Store>(std::move(*opened));
  }

  // Runs inside set_sidecar_downloaded, before the store is written.
  std::function<void()> on_download;

  qz_core::sidecar::SidecarStoreOps ops() {
    auto ops = qz_core::sidecar::store_ops(store_);
    auto record = ops.set_sidecar_downloaded;
    ops.set_sidecar_downloaded = [this, record](std::string_view platform, std::string_view version) {
      if (on_download) on_download();
      return record(platform, version);
    };
    return ops;
  }

  void exec(const std::string& sql) {
    auto done = store_->with_lock(
        [&](qz_core::store::Connection& conn) { return qz_core::store::execute(conn, sql); });
    if (!done) throw std::runtime_error(done.error().chain());
  }
  // Every later write fails with SQLite's read-only error.
  void refuse_writes() { exec("PRAGMA query_only = 1"); }
  void set_settings_text(const std::string& text) {
    store_->with_lock([&](qz_core::store::Connection& conn) {
      return qz_core::store::execute(conn, "INSERT OR REPLACE INTO settings (key, value) VALUES ('app', ?1)",
                                     {text});
    });
  }

  qz_core::settings::Settings settings() { return qz_core::store::load_settings(*store_).value(); }
  qz_core::store::Store& store() { return *store_; }

 private:
  velto_testing::TempDir dir_;
  std::shared_ptr<qz_core::store::Store> store_;
};

}  // namespace sidecar_testing
