#pragma once

// Source metadata and aliases for the footage tests.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "qz_core/footage/source_meta.hpp"
#include "qz_core/settings/settings.hpp"

namespace source_support {

inline qz_core::footage::SourceMeta window_meta(std::optional<std::string> process,
                                                std::optional<std::string> title) {
  qz_core::footage::SourceMeta m;
  m.source_id = "window:42";
  m.kind = qz_core::settings::SavedKind::Window;
  m.process_name = std::move(process);
  m.title = std::move(title);
  return m;
}

inline qz_core::footage::SourceMeta monitor_meta(std::optional<std::string> path,
                                                 std::optional<std::uint64_t> index,
                                                 std::optional<std::string> name = std::nullopt) {
  qz_core::footage::SourceMeta m;
  m.source_id = "monitor-2";
  m.kind = qz_core::settings::SavedKind::Monitor;
  m.monitor_path = std::move(path);
  m.monitor_index = index;
  m.monitor_name = std::move(name);
  return m;
}

inline qz_core::settings::SourceAlias window_alias(std::string id, std::optional<std::string> process,
                                                   std::optional<std::string> keyword,
                                                   std::string nickname = "nick") {
  qz_core::settings::SourceAlias a;
  a.id = std::move(id);
  a.kind = qz_core::settings::SavedKind::Window;
  a.process_name = std::move(process);
  a.keyword = std::move(keyword);
  a.nickname = std::move(nickname);
  return a;
}

inline qz_core::settings::SourceAlias monitor_alias(std::string id, std::optional<std::string> path,
                                                    std::optional<std::uint64_t> index,
                                                    std::string nickname = "nick") {
  qz_core::settings::SourceAlias a;
  a.id = std::move(id);
  a.kind = qz_core::settings::SavedKind::Monitor;
  a.monitor_path = std::move(path);
  a.monitor_index = index;
  a.nickname = std::move(nickname);
  return a;
}

}  // namespace source_support
