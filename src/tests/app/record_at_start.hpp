#pragma once

// A data folder set up to record by itself at start: its settings hold one favourite monitor.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qz_core/settings/settings.hpp"
#include "qz_core/store/settings.hpp"
#include "qz_core/store/store.hpp"

namespace app_test {

// The private data folder `data` whose settings record the RandR monitor `monitor` at start, with
// or without the desktop's sound, never the microphone.
inline void record_at_start(const std::filesystem::path& data, const std::string& monitor,
                            bool desktop_audio) {
  namespace fs = std::filesystem;
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  auto store = qz_core::store::open(data / "app.db");
  ASSERT_TRUE(store) << store.error().chain();
  auto settings = qz_core::settings::default_settings();
  qz_core::settings::Favorite favourite;
  favourite.id = "fav-" + monitor;
  favourite.kind = qz_core::settings::SavedKind::Monitor;
  favourite.label = monitor;
  favourite.monitor_path = "randr-monitor:" + monitor;
  settings.favorites = {favourite};
  settings.record_desktop_audio = desktop_audio;
  settings.record_microphone = false;
  ASSERT_TRUE(qz_core::store::save_settings(*store, settings));
}

}  // namespace app_test
