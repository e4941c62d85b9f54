#include <algorithm>

#include "qz_core/store/settings.hpp"
#include "store/settings_rmw.hpp"
#include "velto_base/uuid.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::store {
namespace {

bool is_blank_entry(const settings::SourceOrderEntry& e) {
  if (const auto* m = e.as_monitor()) return detail::is_blank(m->device_path);
  const auto* w = e.as_window();
  return detail::is_blank(w->process_name) || detail::is_blank(w->keyword);
}

// Whether a stored alias names the same capture source as the given one; ids play no part.
bool same_source(const settings::SourceAlias& stored, const settings::SourceAlias& given) {
  if (stored.kind != given.kind) return false;
  if (stored.kind == settings::SavedKind::Window) {
    return stored.process_name == given.process_name && stored.keyword == given.keyword;
  }
  if (stored.monitor_path && given.monitor_path) return *stored.monitor_path == *given.monitor_path;
  return stored.monitor_index == given.monitor_index;
}

// Gives the entry the path when it is a monitor entry of that index that has none yet.
template <class Entry>
bool fill_monitor_path(Entry& e, const MonitorPath& pair) {
  if (e.kind != settings::SavedKind::Monitor || e.monitor_index != pair.first || e.monitor_path) return false;
  e.monitor_path = pair.second;
  return true;
}

}  // namespace

Status set_source_order(Store& store, std::vector<settings::SourceOrderEntry> entries) {
  return detail::as_status(detail::modify_settings(store, [&](settings::Settings& s) {
    std::vector<settings::SourceOrderEntry> existing =
        s.source_order.empty() && !s.monitor_order.empty()
            ? settings::source_order_from_monitor_order(s.monitor_order)
            : std::move(s.source_order);
    std::vector<settings::SourceOrderEntry> result;
    auto take = [&](settings::SourceOrderEntry& e) {
      if (is_blank_entry(e)) return;
      if (std::find(result.begin(), result.end(), e) != result.end()) return;
      result.push_back(std::move(e));
    };
    for (auto& e : entries)
      take(e);
    for (auto& e : existing)
      take(e);
    s.source_order = std::move(result);
    return true;
  }));
}

Status clear_source_order(Store& store) {
  return detail::as_status(detail::modify_settings(store, [](settings::Settings& s) {
    s.source_order.clear();
    s.monitor_order.clear();
    return true;
  }));
}

Result<std::vector<settings::SourceOrderEntry>> load_source_order(Store& store) {
  auto s = VELTO_TRY(load_settings(store));
  return std::move(s.source_order);
}

Status set_resume_sources(Store& store, const std::vector<settings::SavedSource>& sources) {
  return detail::as_status(detail::modify_settings(store, [&](settings::Settings& s) {
    s.resume_sources = sources;
    return true;
  }));
}

Status set_source_alias(Store& store, settings::SourceAlias alias) {
  alias.nickname = std::string(velto_unicode::trim(alias.nickname));
  return detail::as_status(detail::modify_settings(store, [&](settings::Settings& s) {
    std::erase_if(s.source_aliases,
                  [&](const settings::SourceAlias& stored) { return same_source(stored, alias); });
    if (alias.nickname.empty()) return true;
    settings::SourceAlias stored = alias;
    if (detail::is_blank(stored.id)) stored.id = velto_base::uuid_v4();
    s.source_aliases.push_back(std::move(stored));
    return true;
  }));
}

Status delete_source_alias(Store& store, std::string_view id) {
  return detail::as_status(detail::modify_settings(store, [&](settings::Settings& s) {
    std::erase_if(s.source_aliases, [&](const settings::SourceAlias& a) { return a.id == id; });
    return true;
  }));
}

Result<std::vector<settings::SourceAlias>> load_source_aliases(Store& store) {
  auto s = VELTO_TRY(load_settings(store));
  return std::move(s.source_aliases);
}

Result<bool> backfill_monitor_paths(Store& store, const std::vector<MonitorPath>& pairs) {
  return detail::modify_settings(store, [&](settings::Settings& s) {
    bool changed = false;
    for (const auto& pair : pairs) {
      for (auto& f : s.favorites)
        changed = fill_monitor_path(f, pair) || changed;
      for (auto& a : s.source_aliases)
        changed = fill_monitor_path(a, pair) || changed;
    }
    return changed;
  });
}

}  // namespace qz_core::store
