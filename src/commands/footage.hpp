#pragma once

// The footage tools of the timeline, storage and library views: the sessions of a day with what
// keeps each from being deleted, deleting a session or a trade's clips, the bytes on disk, a clip
// cut after the fact from recorded footage, and the trade list saved as CSV.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/arguments.hpp"
#include "commands/door.hpp"
#include "core/core_handle.hpp"
#include "qz_core/footage/scan.hpp"
#include "qz_core/settings/settings.hpp"
#include "qz_core/store/list.hpp"
#include "rehook/events.hpp"
#include "velto_base/error.hpp"
#include "velto_json/writer.hpp"
#include "velto_time/time.hpp"

namespace app::commands {

// What the footage commands reach: the core handle's journal, engine, recorder, clip timing and
// the two folders, and the page's event sink ("clip-added").
struct FootageContext {
  core::CoreHandle core;
  rehook::EventSink events;
};

inline constexpr std::string_view kRecordingBlocked = "Recording right now — stop the recording first.";
inline constexpr std::string_view kOpenTradeBlocked = "An open trade still needs this footage.";

// What may not be deleted at one instant: the session being recorded, and footage last written at
// or after the cutoff (an open position's clip may still need it).
struct FootageGuard {
  std::optional<std::string> active_session;
  std::optional<velto_time::Instant> cutoff;
  friend bool operator==(const FootageGuard&, const FootageGuard&) = default;
};

// Engine lock (with the clip timing read inside it), both released, then the recorder's lock;
// never another order. Never fails.
FootageGuard footage_needed_since(const core::CoreHandle& core);

// Whether a page's text may name a session folder: not blank, no '/', '\' or ':', no "..", not
// absolute, and a version-4 UUID as every session id is (so "." and stray names are refused too).
bool valid_session_id(std::string_view id);

// Per session id, the newest last-write time of its video segment files (".mp4"); sound files do
// not count, so a session with sound only is absent. A sessions root that cannot be listed gives
// an empty map.
std::map<std::string, velto_time::Instant> latest_footage_per_session(
    const std::filesystem::path& sessions_root);

// One row of the session list.
struct SessionItem {
  std::string session_id;
  std::string start_ts;  // RFC 3339, "+00:00"
  std::string end_ts;
  std::uint64_t source_count = 0;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> blocked;
  friend bool operator==(const SessionItem&, const SessionItem&) = default;
};

void write_json(velto_json::Writer& w, const SessionItem& item);

// The row of one session of the footage grouping. `blocked`: recording outranks an open trade; the
// open-trade rule holds when the map has the session and its newest time is at or after the cutoff.
SessionItem session_item(const qz_core::footage::FootageSession& summary,
                         const std::filesystem::path& sessions_root,
                         const std::map<std::string, velto_time::Instant>& newest,
                         const std::optional<std::string>& active_session,
                         const std::optional<velto_time::Instant>& cutoff);

// The disk work of list_sessions: the sessions with footage in [from, until), ascending by id.
velto_base::Result<std::vector<SessionItem>> list_sessions_blocking(
    const std::filesystem::path& sessions_root, velto_time::Instant from, velto_time::Instant until,
    std::span<const qz_core::settings::SourceAlias> aliases, const FootageGuard& guard);

// The disk work of delete_session, for an id valid_session_id accepted: the guard's two rules
// checked again, then the folder removed without following links. A missing folder is success.
velto_base::Status delete_session_blocking(const std::filesystem::path& sessions_root,
                                           std::string_view session_id, const FootageGuard& guard);

// The temporary file an export is written to beside `dest`: the file name's extension replaced by
// "csv.tmp", or ".csv.tmp" appended when it has none ("trades" and "trades.csv" both give
// "trades.csv.tmp").
std::filesystem::path export_temp_path(const std::filesystem::path& dest);

// One CSV line (LF included) of the 25 columns.
void append_csv_row(std::string& out, const qz_core::store::TradeExportRecord& r);
// The header line (LF included).
void append_csv_header(std::string& out);

// The library's trades for the filter, newest first, with their notes, written to `dest` through a
// temporary file renamed over it. Answers the number of trades written. Everything is read before
// any file is touched.
velto_base::Result<std::uint64_t> export_trades_csv(qz_core::store::Store& store,
                                                    const qz_core::store::ClipFilter& filter,
                                                    const std::filesystem::path& dest);

// The checks of a retro clip in their order, the footage of the day for the start instant, the cut.
// Answers the new tagged moment's id.
velto_base::Result<std::string> generate_retro_clip(const FootageContext& ctx, const RetroClipRequest& req);

// Binds list_sessions, delete_session, get_storage_usage, delete_clip, delete_clips,
// generate_retro_clip and export_trades_csv.
void bind_footage_commands(Door& door, std::shared_ptr<const FootageContext> ctx);

}  // namespace app::commands
