#pragma once

// The list transformations the commands share with the resume, recording, watchdog and Tradovate
// code: each one pass over a list into a new one, keeping the input's order; an element a rule
// skips has no output element.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture_layer/display.hpp"
#include "commands/footage.hpp"
#include "qz_core/footage/scan.hpp"
#include "qz_core/monitor_order.hpp"
#include "qz_core/settings/settings.hpp"
#include "qz_core/store/settings.hpp"
#include "recorder/recorder.hpp"
#include "rehook/events.hpp"
#include "resume/resume.hpp"
#include "velto_base/error.hpp"
#include "velto_json/value.hpp"
#include "velto_json/writer.hpp"
#include "velto_time/local_time.hpp"
#include "velto_time/time.hpp"

namespace app::commands {

// ---- Rows of the source listings ---------------------------------------------------------

struct MonitorListItem {
  std::uint64_t index = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> nickname;
  std::optional<std::string> device_path;
  std::size_t ordinal = 0;  // reading order, from 1
  friend bool operator==(const MonitorListItem&, const MonitorListItem&) = default;
};

struct WindowListItem {
  std::int64_t hwnd = 0;
  std::string title;
  std::string process_name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> nickname;
  friend bool operator==(const WindowListItem&, const WindowListItem&) = default;
};

// One place of the record view's source order. A window has its process and its title as the
// keyword; a monitor its device path when a live one has it.
struct SourceOrderItem {
  std::size_t position = 0;
  std::string source_id;
  bool is_window = false;
  std::optional<std::string> process_name;
  std::optional<std::string> keyword;
  std::optional<std::string> device_path;
  friend bool operator==(const SourceOrderItem&, const SourceOrderItem&) = default;
};

// Keys in the answers' order.
void write_json(velto_json::Writer& w, const MonitorListItem& item);
void write_json(velto_json::Writer& w, const WindowListItem& item);
void write_json(velto_json::Writer& w, const SourceOrderItem& item);

// The row of list_monitors for a live monitor at its reading-order ordinal, with the nickname the
// trader gave it.
MonitorListItem monitor_list_item(const capture_layer::MonitorInfo& monitor, std::size_t ordinal,
                                  std::span<const qz_core::settings::SourceAlias> aliases);
// The row of list_windows.
WindowListItem window_list_item(const capture_layer::WindowInfo& window,
                                std::span<const qz_core::settings::SourceAlias> aliases);

// ---- The transformations -----------------------------------------------------------------

// The same texts.
std::vector<std::string> copy_texts(std::span<const std::string> texts);

// The ids that do not start with "audio-".
std::vector<std::string> non_audio_ids(std::span<const std::string> ids);

// The ids of launched captures.
std::vector<std::string> started_ids(const recorder::LaunchedCaptures& launched);

// Per id: the id with the path of its index.jsonl in the session folder <root>/sessions/<session>,
// under the raw-footage root.
std::vector<qz_core::footage::SessionSource> live_source_entries(std::span<const std::string> ids,
                                                                 const std::filesystem::path& root,
                                                                 const std::string& session_id);

// The source ids of resolved saved sources.
std::vector<std::string> resolved_ids(std::span<const resume::ResolvedSource> resolved);

// What auto_resume reports: id, label, kind "window" or "monitor".
std::vector<rehook::ResumedSource> resumed_sources(std::span<const resume::ResolvedSource> resolved);

// The monitors as the ordering sees them: device path, index, top-left corner, height.
std::vector<qz_core::monitor_order::MonitorPlacement> monitor_descriptors(
    std::span<const capture_layer::MonitorInfo> monitors);

// The windows as the ordering sees them: process name, title, handle.
std::vector<qz_core::monitor_order::WindowCandidate> window_descriptors(
    std::span<const capture_layer::WindowInfo> windows);

// A row per (index, ordinal) pair whose index a live monitor has.
std::vector<MonitorListItem> monitor_rows(std::span<const qz_core::monitor_order::MonitorOrdinal> order,
                                          std::span<const capture_layer::MonitorInfo> monitors,
                                          std::span<const qz_core::settings::SourceAlias> aliases);

// A row per window.
std::vector<WindowListItem> window_rows(std::span<const capture_layer::WindowInfo> windows,
                                        std::span<const qz_core::settings::SourceAlias> aliases);

// A row per (source id, position) pair.
std::vector<SourceOrderItem> source_order_rows(std::span<const qz_core::monitor_order::SourceOrdinal> order,
                                               std::span<const capture_layer::MonitorInfo> monitors,
                                               std::span<const capture_layer::WindowInfo> windows);

// session_item of each summary.
std::vector<SessionItem> session_rows(std::span<const qz_core::footage::FootageSession> summaries,
                                      const std::filesystem::path& sessions_root,
                                      const std::map<std::string, velto_time::Instant>& newest,
                                      const std::optional<std::string>& active_session,
                                      const std::optional<velto_time::Instant>& cutoff);

// day_text of each day.
std::vector<std::string> day_texts(std::span<const velto_time::CivilDate> days);

// Per "monitor-{N}" id whose live monitor N has a device path: (N, that path). Other ids, and
// monitors without a path, add nothing.
std::vector<qz_core::store::MonitorPath> monitor_paths_of_ids(
    std::span<const std::string> ids, std::span<const capture_layer::MonitorInfo> monitors);

// The ids of relaunches that failed, from their (id, error) pairs.
std::vector<std::string> failed_relaunch_ids(
    std::span<const std::pair<std::string, velto_base::Error>> failures);

// The pieces between runs of Unicode white space; never an empty piece.
std::vector<std::string> words_of(std::string_view text);

// The UTF-16 units before the first zero unit; all of them when there is none.
std::u16string wide_text(std::span<const char16_t> buffer);

// The names of the Tradovate accounts of an account-list answer: per object, its `name` when that is
// a text, unless `active` is the boolean false or `archived` the boolean true. Anything that is not
// an object, and anything but an array, gives no name.
std::vector<std::string> tradovate_account_names(const velto_json::Value& accounts);

}  // namespace app::commands
