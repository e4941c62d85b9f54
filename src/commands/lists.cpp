#include "commands/lists.hpp"

#include <algorithm>
#include <iterator>

#include "commands/day.hpp"
#include "qz_core/footage/source_meta.hpp"
#include "qz_recorder/footage_layout.hpp"
#include "recorder/source_id.hpp"
#include "velto_unicode/unicode.hpp"

namespace app::commands {

namespace {

namespace settings = qz_core::settings;
namespace monitor_order = qz_core::monitor_order;

std::optional<std::string> nickname_of(const qz_core::footage::SourceMeta& meta,
                                       std::span<const settings::SourceAlias> aliases) {
  if (const auto* alias = qz_core::footage::find_source_alias(meta, aliases)) return alias->nickname;
  return std::nullopt;
}

// One output element for each input element, in order.
template <class Out, class In, class F>
std::vector<Out> map_each(const In& in, F to_out) {
  std::vector<Out> out;
  out.reserve(std::size(in));
  for (const auto& x : in)
    out.push_back(to_out(x));
  return out;
}

const capture_layer::MonitorInfo* live_monitor(std::span<const capture_layer::MonitorInfo> monitors,
                                               std::uint64_t index) {
  const auto it = std::find_if(monitors.begin(), monitors.end(),
                               [&](const capture_layer::MonitorInfo& m) { return m.index == index; });
  return it == monitors.end() ? nullptr : &*it;
}

const capture_layer::WindowInfo* live_window(std::span<const capture_layer::WindowInfo> windows,
                                             std::int64_t hwnd) {
  const auto it = std::find_if(windows.begin(), windows.end(),
                               [&](const capture_layer::WindowInfo& w) { return w.hwnd == hwnd; });
  return it == windows.end() ? nullptr : &*it;
}

}  // namespace

// ---- Rows of the source listings ---------------------------------------------------------

void write_json(velto_json::Writer& w, const MonitorListItem& item) {
  w.begin_object()
      .key("index")
      .unsigned_integer(item.index)
      .key("name")
      .string(item.name)
      .key("width")
      .unsigned_integer(item.width)
      .key("height")
      .unsigned_integer(item.height)
      .key("nickname")
      .string_or_null(item.nickname)
      .key("device_path")
      .string_or_null(item.device_path)
      .key("ordinal")
      .unsigned_integer(item.ordinal)
      .end_object();
}

void write_json(velto_json::Writer& w, const WindowListItem& item) {
  w.begin_object()
      .key("hwnd")
      .integer(item.hwnd)
      .key("title")
      .string(item.title)
      .key("process_name")
      .string(item.process_name)
      .key("width")
      .unsigned_integer(item.width)
      .key("height")
      .unsigned_integer(item.height)
      .key("nickname")
      .string_or_null(item.nickname)
      .end_object();
}

void write_json(velto_json::Writer& w, const SourceOrderItem& item) {
  w.begin_object()
      .key("position")
      .unsigned_integer(item.position)
      .key("source_id")
      .string(item.source_id)
      .key("kind")
      .string(item.is_window ? "window" : "monitor")
      .key("process_name")
      .string_or_null(item.process_name)
      .key("keyword")
      .string_or_null(item.keyword)
      .key("device_path")
      .string_or_null(item.device_path)
      .end_object();
}

MonitorListItem monitor_list_item(const capture_layer::MonitorInfo& monitor, std::size_t ordinal,
                                  std::span<const settings::SourceAlias> aliases) {
  qz_core::footage::SourceMeta meta;
  meta.kind = settings::SavedKind::Monitor;
  meta.source_id = monitor_order::monitor_source_id(monitor.index);
  meta.monitor_index = monitor.index;
  meta.monitor_name = monitor.name;
  meta.monitor_path = monitor.device_path;
  return {monitor.index,       monitor.name, monitor.width, monitor.height, nickname_of(meta, aliases),
          monitor.device_path, ordinal};
}

WindowListItem window_list_item(const capture_layer::WindowInfo& window,
                                std::span<const settings::SourceAlias> aliases) {
  qz_core::footage::SourceMeta meta;
  meta.kind = settings::SavedKind::Window;
  meta.source_id = monitor_order::window_source_id(window.hwnd);
  meta.process_name = window.process_name;
  meta.title = window.title;
  return {window.hwnd,  window.title,  window.process_name,
          window.width, window.height, nickname_of(meta, aliases)};
}

// ---- The transformations -----------------------------------------------------------------

std::vector<std::string> copy_texts(std::span<const std::string> texts) {
  return {texts.begin(), texts.end()};
}

std::vector<std::string> non_audio_ids(std::span<const std::string> ids) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (!recorder::is_audio_source_id(id)) out.push_back(id);
  return out;
}

std::vector<std::string> started_ids(const recorder::LaunchedCaptures& launched) {
  return map_each<std::string>(launched, [](const auto& entry) { return entry.first; });
}

std::vector<qz_core::footage::SessionSource> live_source_entries(std::span<const std::string> ids,
                                                                 const std::filesystem::path& root,
                                                                 const std::string& session_id) {
  const auto layout = qz_recorder::pipeline::session_layout(root, session_id);
  return map_each<qz_core::footage::SessionSource>(ids, [&](const std::string& id) {
    return qz_core::footage::SessionSource{id, qz_recorder::pipeline::index_path(layout, id)};
  });
}

std::vector<std::string> resolved_ids(std::span<const resume::ResolvedSource> resolved) {
  return map_each<std::string>(resolved, [](const resume::ResolvedSource& r) { return r.source_id; });
}

std::vector<rehook::ResumedSource> resumed_sources(std::span<const resume::ResolvedSource> resolved) {
  return map_each<rehook::ResumedSource>(resolved, [](const resume::ResolvedSource& r) {
    return rehook::ResumedSource{r.source_id, r.label, r.is_window ? "window" : "monitor"};
  });
}

std::vector<monitor_order::MonitorPlacement> monitor_descriptors(
    std::span<const capture_layer::MonitorInfo> monitors) {
  return map_each<monitor_order::MonitorPlacement>(monitors, [](const capture_layer::MonitorInfo& m) {
    return monitor_order::MonitorPlacement{m.device_path, m.index, m.x, m.y,
                                           static_cast<std::int32_t>(m.height)};
  });
}

std::vector<monitor_order::WindowCandidate> window_descriptors(
    std::span<const capture_layer::WindowInfo> windows) {
  return map_each<monitor_order::WindowCandidate>(windows, [](const capture_layer::WindowInfo& w) {
    return monitor_order::WindowCandidate{w.process_name, w.title, w.hwnd};
  });
}

std::vector<MonitorListItem> monitor_rows(std::span<const monitor_order::MonitorOrdinal> order,
                                          std::span<const capture_layer::MonitorInfo> monitors,
                                          std::span<const settings::SourceAlias> aliases) {
  std::vector<MonitorListItem> out;
  out.reserve(order.size());
  for (const auto& [index, ordinal] : order)
    if (const auto* m = live_monitor(monitors, index)) out.push_back(monitor_list_item(*m, ordinal, aliases));
  return out;
}

std::vector<WindowListItem> window_rows(std::span<const capture_layer::WindowInfo> windows,
                                        std::span<const settings::SourceAlias> aliases) {
  return map_each<WindowListItem>(
      windows, [&](const capture_layer::WindowInfo& w) { return window_list_item(w, aliases); });
}

std::vector<SourceOrderItem> source_order_rows(std::span<const monitor_order::SourceOrdinal> order,
                                               std::span<const capture_layer::MonitorInfo> monitors,
                                               std::span<const capture_layer::WindowInfo> windows) {
  std::vector<SourceOrderItem> out;
  out.reserve(order.size());
  for (const auto& [id, position] : order) {
    SourceOrderItem item;
    item.position = position;
    item.source_id = id;
    const auto hwnd = recorder::window_handle_of(id);
    if (const auto* w = hwnd ? live_window(windows, *hwnd) : nullptr) {
      item.is_window = true;
      item.process_name = w->process_name;
      item.keyword = w->title;
    } else if (const auto index = recorder::monitor_index_of(id)) {
      if (const auto* m = live_monitor(monitors, *index)) item.device_path = m->device_path;
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<SessionItem> session_rows(std::span<const qz_core::footage::FootageSession> summaries,
                                      const std::filesystem::path& sessions_root,
                                      const std::map<std::string, velto_time::Instant>& newest,
                                      const std::optional<std::string>& active_session,
                                      const std::optional<velto_time::Instant>& cutoff) {
  return map_each<SessionItem>(summaries, [&](const qz_core::footage::FootageSession& s) {
    return session_item(s, sessions_root, newest, active_session, cutoff);
  });
}

std::vector<std::string> day_texts(std::span<const velto_time::CivilDate> days) {
  return map_each<std::string>(days, [](const velto_time::CivilDate& d) { return day_text(d); });
}

std::vector<qz_core::store::MonitorPath> monitor_paths_of_ids(
    std::span<const std::string> ids, std::span<const capture_layer::MonitorInfo> monitors) {
  std::vector<qz_core::store::MonitorPath> out;
  for (const auto& id : ids) {
    const auto n = recorder::monitor_index_of(id);
    if (!n) continue;
    if (const auto* m = live_monitor(monitors, *n); m != nullptr && m->device_path)
      out.emplace_back(*n, *m->device_path);
  }
  return out;
}

std::vector<std::string> failed_relaunch_ids(
    std::span<const std::pair<std::string, velto_base::Error>> failures) {
  std::vector<std::string> ids;
  ids.reserve(failures.size());
  for (const auto& [id, error] : failures)
    ids.push_back(id);
  return ids;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string piece;
  velto_unicode::for_each_code_point(text, [&](char32_t cp, std::size_t at, std::size_t length) {
    if (!velto_unicode::is_white_space(cp)) {
      piece += text.substr(at, length);
    } else if (!piece.empty()) {
      words.push_back(std::move(piece));
      piece.clear();
    }
  });
  if (!piece.empty()) words.push_back(std::move(piece));
  return words;
}

std::u16string wide_text(std::span<const char16_t> buffer) {
  const auto end = std::find(buffer.begin(), buffer.end(), u'\0');
  return {buffer.begin(), end};
}

std::vector<std::string> tradovate_account_names(const velto_json::Value& accounts) {
  std::vector<std::string> names;
  if (!accounts.is_array()) return names;
  const auto is_bool = [](const velto_json::Value* v, bool b) {
    return v != nullptr && v->kind() == velto_json::Value::Kind::Bool && v->as_bool() == b;
  };
  for (const auto& account : accounts.elements()) {
    if (!account.is_object()) continue;
    if (is_bool(account.find("active"), false) || is_bool(account.find("archived"), true)) continue;
    const auto* name = account.find("name");
    if (name != nullptr && name->is_string()) names.push_back(name->as_string());
  }
  return names;
}

}  // namespace app::commands
