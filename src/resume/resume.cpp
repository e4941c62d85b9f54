#include "resume/resume.hpp"

#include <algorithm>

#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace app::resume {
namespace {

constexpr const char* kLogTarget = "app_lib::resume";
using qz_core::settings::SavedKind;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

ResolvedSource window_source(std::int64_t hwnd, const std::string& label) {
  return {"window:" + std::to_string(hwnd), label, true};
}

ResolvedSource monitor_source(std::uint64_t index, const std::string& label) {
  return {"monitor-" + std::to_string(index), label, false};
}

// A saved monitor without a path: its index when that monitor bears the saved label, else the one
// monitor bearing the label.
std::optional<std::uint64_t> monitor_by_index_or_name(const qz_core::settings::SavedSource& s,
                                                      std::span<const capture_layer::MonitorInfo> monitors) {
  if (!s.monitor_index) return std::nullopt;
  const auto at = std::find_if(monitors.begin(), monitors.end(),
                               [&](const auto& m) { return m.index == *s.monitor_index; });
  if (at != monitors.end() && at->name == s.label) return at->index;
  std::optional<std::uint64_t> named;
  for (const auto& m : monitors) {
    if (m.name != s.label) continue;
    if (named) return std::nullopt;
    named = m.index;
  }
  return named;
}

}  // namespace

std::string normalize_title(std::string_view text) {
  std::string joined;
  std::string piece;
  const auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined.push_back(' ');
    joined += piece;
    piece.clear();
  };
  velto_unicode::for_each_code_point(text, [&](char32_t cp, std::size_t, std::size_t) {
    if (velto_unicode::is_white_space(cp)) {
      flush();
    } else {
      velto_unicode::append_utf8(piece, cp);
    }
  });
  flush();
  return velto_unicode::to_lower(joined);
}

bool titles_match(std::string_view saved, std::string_view live) {
  const auto a = normalize_title(saved);
  const auto b = normalize_title(live);
  return a.starts_with(b) || b.starts_with(a);
}

std::size_t common_prefix_chars(std::string_view a, std::string_view b) {
  std::vector<char32_t> ca, cb;
  velto_unicode::for_each_code_point(a, [&](char32_t cp, std::size_t, std::size_t) { ca.push_back(cp); });
  velto_unicode::for_each_code_point(b, [&](char32_t cp, std::size_t, std::size_t) { cb.push_back(cp); });
  std::size_t n = 0;
  while (n < ca.size() && n < cb.size() && ca[n] == cb[n])
    ++n;
  return n;
}

std::optional<std::int64_t> best_window_match(std::string_view process_name, std::string_view saved_title,
                                              std::span<const capture_layer::WindowInfo> windows,
                                              const TakenHandles& taken) {
  if (process_name.empty()) return std::nullopt;
  const auto saved = normalize_title(saved_title);
  std::optional<std::int64_t> best;
  std::size_t best_score = 0;
  for (const auto& w : windows) {
    if (taken.contains(w.hwnd)) continue;
    if (!ascii_iequal(w.process_name, process_name) || !titles_match(saved_title, w.title)) continue;
    const auto score = common_prefix_chars(saved, normalize_title(w.title));
    if (!best || score > best_score) {
      best = w.hwnd;
      best_score = score;
    }
  }
  return best;
}

PathMatch live_monitor_paths(const std::optional<std::string>& device_path,
                             std::span<const capture_layer::MonitorInfo> monitors) {
  if (!device_path) return {std::nullopt, PathMiss::NoPath};
  const auto first = std::find_if(monitors.begin(), monitors.end(), [&](const auto& m) {
    return m.device_path && *m.device_path == *device_path;
  });
  if (first == monitors.end()) return {std::nullopt, PathMiss::NotFound};
  const auto second = std::find_if(std::next(first), monitors.end(), [&](const auto& m) {
    return m.device_path && *m.device_path == *device_path;
  });
  if (second != monitors.end()) {
    VLOG_FIELDS(velto_log::Level::Warn, kLogTarget, VLOG_FIELD_LIST(velto_log::field("path", *device_path)),
                "monitor identity: duplicate live device path — skipping");
    return {std::nullopt, PathMiss::Ambiguous};
  }
  return {PathFound{first->index}, PathMiss::NotFound};
}

Resolution resolve_sources(std::span<const qz_core::settings::SavedSource> saved,
                           std::span<const capture_layer::MonitorInfo> monitors,
                           std::span<const capture_layer::WindowInfo> windows) {
  Resolution out;
  TakenHandles taken;
  for (const auto& s : saved) {
    if (s.kind == SavedKind::Window) {
      const auto hwnd = best_window_match(s.process_name.value_or(""), s.title.value_or(""), windows, taken);
      if (hwnd) {
        taken.insert(*hwnd);
        out.resolved.push_back(window_source(*hwnd, s.label));
      } else {
        out.unresolved.push_back(s.label);
      }
      continue;
    }
    const auto match = live_monitor_paths(s.monitor_path, monitors);
    std::optional<std::uint64_t> index;
    if (match.found) {
      index = match.found->index;
    } else if (match.miss == PathMiss::NoPath) {
      // A saved path is never overruled by the index: only a source without one gets here.
      index = monitor_by_index_or_name(s, monitors);
    }
    if (index) {
      out.resolved.push_back(monitor_source(*index, s.label));
    } else {
      out.unresolved.push_back(s.label);
    }
  }
  return out;
}

Resolution resolve_watch_set(std::span<const qz_core::settings::Favorite> favorites,
                             std::span<const qz_core::settings::SavedSource> saved,
                             std::span<const capture_layer::MonitorInfo> monitors,
                             std::span<const capture_layer::WindowInfo> windows) {
  Resolution out;
  TakenHandles taken;
  const auto among = [](const std::vector<ResolvedSource>& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.source_id == id; });
  };
  for (const auto& f : favorites) {
    if (f.kind == SavedKind::Window) {
      const std::string process = f.process_name.value_or("");
      std::optional<std::int64_t> hwnd;
      if (!process.empty()) {
        const auto keyword = velto_unicode::to_lower(f.keyword.value_or(""));
        for (const auto& w : windows) {
          if (taken.contains(w.hwnd) || !ascii_iequal(w.process_name, process)) continue;
          if (velto_unicode::to_lower(w.title).find(keyword) == std::string::npos) continue;
          hwnd = w.hwnd;
          break;
        }
      }
      if (hwnd) {
        taken.insert(*hwnd);
        out.resolved.push_back(window_source(*hwnd, f.label));
      } else {
        out.unresolved.push_back(f.label);
      }
      continue;
    }
    const auto match = live_monitor_paths(f.monitor_path, monitors);
    std::optional<std::uint64_t> index;
    if (match.found) {
      index = match.found->index;
    } else if (match.miss == PathMiss::NoPath && f.monitor_index &&
               std::any_of(monitors.begin(), monitors.end(),
                           [&](const auto& m) { return m.index == *f.monitor_index; })) {
      index = f.monitor_index;
    }
    if (index && !among(out.resolved, "monitor-" + std::to_string(*index))) {
      out.resolved.push_back(monitor_source(*index, f.label));
    } else {
      out.unresolved.push_back(f.label);
    }
  }
  const auto favourite_ids = out.resolved;
  auto rest = resolve_sources(saved, monitors, windows);
  for (auto& r : rest.resolved) {
    if (!among(favourite_ids, r.source_id)) out.resolved.push_back(std::move(r));
  }
  for (auto& label : rest.unresolved) {
    if (std::find(out.unresolved.begin(), out.unresolved.end(), label) == out.unresolved.end())
      out.unresolved.push_back(std::move(label));
  }
  return out;
}

}  // namespace app::resume
