#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include "velto_unicode/unicode.hpp"

#include "orchestrator/support.hpp"
#include "qz_core/clip/audio.hpp"
#include "qz_core/clip/video.hpp"
#include "qz_core/label.hpp"
#include "qz_core/notify.hpp"
#include "qz_core/orchestrator/orchestrator.hpp"
#include "qz_core/store/settings.hpp"
#include "qz_core/store/store.hpp"
#include "velto_log/log.hpp"

namespace qz_core::orchestrator {

namespace fs = std::filesystem;
using velto_base::Result;
using velto_base::Status;
using velto_time::Instant;

namespace {

constexpr const char* kTarget = "qz_core::orchestrator";

bool is_audio(std::string_view source_id) {
  return source_id.starts_with("audio-");
}

// Hands out the file names of one job: the n-th use of a name (n >= 2) gets "-n"; a numbered name
// that another source already holds moves on to the next number, so no two clips share a file.
class NameCounter {
 public:
  std::string next(const std::string& base) {
    std::size_t& n = uses_[base];
    std::string name;
    do {
      ++n;
      name = n == 1 ? base : fmt::format("{}-{}", base, n);
    } while (taken_.contains(name));
    taken_.insert(name);
    return name;
  }

 private:
  std::map<std::string, std::size_t> uses_;
  std::set<std::string> taken_;
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The unmuted sound tracks, in the order they were waited for.
std::vector<const WaitedSource*> unmuted_tracks(std::span<const WaitedSource> waited,
                                                const settings::Settings& settings) {
  std::vector<const WaitedSource*> tracks;
  for (const WaitedSource& w : waited) {
    if ((w.source_id == "audio-desktop" && !settings.audio_desktop_muted) ||
        (w.source_id == "audio-mic" && !settings.audio_mic_muted))
      tracks.push_back(&w);
  }
  return tracks;
}

// The sound a video clip of [from, end) carries: each track cut to a scratch file in `folder`,
// mixed when there are two. None when no track has sound there. Every scratch file is added to
// `scratch` for the caller to delete once the clip is cut.
std::optional<fs::path> cut_sound(std::span<const WaitedSource* const> tracks, Instant from, Instant end,
                                  const fs::path& folder, const std::string& video_id,
                                  std::vector<fs::path>& scratch) {
  std::vector<fs::path> cut_tracks;
  for (const WaitedSource* track : tracks) {
    std::vector<footage::Segment> segs = detail::overlapping_by_seq(track->segments, from, end);
    fs::path path = folder / fmt::format(".mux-{}-{}.m4a", video_id, file_safe_source_id(track->source_id));
    scratch.push_back(path);
    // Deleted within the job: no sync.
    auto cut = clip::extract_audio_clip(segs, from, end, path, clip::Durability::Scratch);
    if (!cut) {
      VLOG_WARN(kTarget, "export audio: cut failed for {}: {:#}", track->source_id, cut.error());
    } else if (*cut) {
      cut_tracks.push_back(path);
    }
  }
  const fs::path mix = folder / fmt::format(".mux-{}-mix.m4a", video_id);
  scratch.push_back(mix);

  if (cut_tracks.empty()) return std::nullopt;
  if (cut_tracks.size() == 1) return cut_tracks[0];
  const MixdownFn* mixdown = detail::job_mixdown();
  if (!mixdown) {
    VLOG_WARN(kTarget, "export audio: no mixdown registered; baking only the first track");
    return cut_tracks[0];
  }
  if (auto mixed = (*mixdown)(cut_tracks[0], cut_tracks[1], mix); !mixed) {
    VLOG_WARN(kTarget, "export audio: mixdown failed, using first track: {:#}", mixed.error());
    return cut_tracks[0];
  }
  return mix;
}

// Cuts one video clip, with its sound baked in the same pass when there is any. A clip whose
// sound cannot be added is cut again without it.
Status cut_video(std::span<const footage::Segment> segs, const fs::path& path,
                 std::span<const WaitedSource* const> tracks, Instant from, Instant end,
                 const fs::path& folder, std::string_view source_id) {
  if (tracks.empty()) return clip::extract_clip(segs, path);
  std::vector<fs::path> scratch;
  std::optional<fs::path> sound =
      cut_sound(tracks, from, end, folder, file_safe_source_id(source_id), scratch);
  Status cut = sound ? clip::extract_clip(segs, path, *sound) : clip::extract_clip(segs, path);
  if (!cut && sound) {
    VLOG_WARN(kTarget, "export audio: cut with sound failed for {} (cutting it video-only): {:#}",
              path.string(), cut.error());
    cut = clip::extract_clip(segs, path);
  }
  for (const fs::path& p : scratch)
    remove_quietly(p);
  return cut;
}

}  // namespace

namespace detail {

namespace {
std::mutex override_mutex;
bool overridden = false;
const MixdownFn* override_fn = nullptr;
}  // namespace

const MixdownFn* job_mixdown() {
  {
    std::lock_guard lock(override_mutex);
    if (overridden) return override_fn;
  }
  return registered_mixdown();
}

ScopedMixdownOverride::ScopedMixdownOverride(const MixdownFn* fn) {
  std::lock_guard lock(override_mutex);
  overridden = true;
  override_fn = fn;
}

ScopedMixdownOverride::~ScopedMixdownOverride() {
  std::lock_guard lock(override_mutex);
  overridden = false;
  override_fn = nullptr;
}

std::vector<footage::Segment> overlapping_by_seq(std::span<const footage::Segment> segments, Instant start,
                                                 Instant end) {
  std::vector<footage::Segment> out;
  for (const footage::Segment& s : segments) {
    if (s.start_ts < end && s.end_ts > start) out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const footage::Segment& a, const footage::Segment& b) { return a.seq < b.seq; });
  return out;
}

}  // namespace detail

std::string file_safe_source_id(std::string_view source_id) {
  std::string out;
  out.reserve(source_id.size());
  std::size_t pos = 0;
  while (pos < source_id.size()) {
    const unsigned char c = static_cast<unsigned char>(source_id[pos]);
    if (c < 0x80) {
      const bool keep =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      out += keep ? static_cast<char>(c) : '-';
      ++pos;
      continue;
    }
    // One '-' per character: a valid sequence as a whole, each byte of an invalid one alone.
    out += '-';
    auto cp = velto_unicode::decode_at(source_id, pos);
    pos += cp ? cp->length : 1;
  }
  return out;
}

std::string source_id_of_folder(const fs::path& source_folder, std::string_view folder_name) {
  if (auto meta = footage::read_source_meta(source_folder);
      meta && !meta->source_id.empty() && file_safe_source_id(meta->source_id) == folder_name)
    return meta->source_id;
  constexpr std::string_view kWindow = "window-";
  if (folder_name.starts_with(kWindow) && folder_name.size() > kWindow.size() &&
      std::all_of(folder_name.begin() + kWindow.size(), folder_name.end(),
                  [](char c) { return c >= '0' && c <= '9'; }))
    return "window:" + std::string(folder_name.substr(kWindow.size()));
  return std::string(folder_name);
}

Status store_pending(store::Store& store, const Trade& trade) {
  return store::store_pending_trade(store, trade);
}

ResolvedMap resolve_sources(std::span<const SessionSource> sources, store::Store& store) {
  std::vector<settings::SourceAlias> aliases;
  if (auto settings = store::load_settings(store)) aliases = std::move(settings->source_aliases);

  ResolvedMap resolved;
  for (const SessionSource& source : sources) {
    fs::path folder = source.index_path.parent_path();
    if (folder.empty()) continue;
    auto meta = footage::read_source_meta(folder);
    if (!meta) continue;
    resolved.insert_or_assign(
        source.source_id,
        ResolvedSource{footage::source_label(&*meta, aliases, source.source_id), meta->process_name});
  }
  return resolved;
}

Result<std::vector<ClipRow>> run_clip_job(const ClipJobTarget& job, const ClipWindow& window,
                                          std::span<const WaitedSource> waited, const ResolvedMap& resolved) {
  const Trade& trade = job.trade;
  const std::string_view label = job.label;
  const bool tagged = job.tagged;
  const fs::path& clips_root = job.clips_root;
  store::Store& store = job.store;
  const Instant start = window.start, end = window.end;
  const bool truncated = window.truncated;
  const fs::path folder = clips_root / label::clip_stem(trade);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return velto_base::fail(
        velto_base::os_error(ec).context(fmt::format("create clip folder {}", folder.string())));

  std::vector<ClipRow> rows;
  NameCounter names;
  std::optional<std::vector<const WaitedSource*>> sound_tracks;  // read when the first video clip is cut
  for (const WaitedSource& source : waited) {
    std::vector<footage::Segment> segs = detail::overlapping_by_seq(source.segments, start, end);
    if (segs.empty()) continue;

    const ResolvedSource* info = nullptr;
    if (auto it = resolved.find(source.source_id); it != resolved.end()) info = &it->second;
    std::optional<std::string> slug = info ? label::slugify(info->label, 24) : std::nullopt;
    const std::string name = names.next(slug ? *slug : file_safe_source_id(source.source_id));

    fs::path path;
    std::optional<Instant> footage_start;
    if (is_audio(source.source_id)) {
      path = folder / (name + ".m4a");
      auto cut = clip::extract_audio_clip(segs, start, end, path);
      if (!cut) {
        VLOG_ERROR(kTarget, "extract_audio_clip failed for {}: {:#}", source.source_id, cut.error());
        continue;
      }
      if (!*cut) continue;
      footage_start = **cut;
    } else {
      path = folder / (name + ".mp4");
      footage_start = std::min_element(segs.begin(), segs.end(),
                                       [](const footage::Segment& a, const footage::Segment& b) {
                                         return a.start_ts < b.start_ts;
                                       })
                          ->start_ts;
      if (!sound_tracks) {
        settings::Settings settings = store::load_settings(store).value_or(settings::default_settings());
        sound_tracks = unmuted_tracks(waited, settings);
      }
      if (auto cut = cut_video(segs, path, *sound_tracks, *footage_start, end, folder, source.source_id);
          !cut) {
        VLOG_ERROR(kTarget, "extract_clip failed for source {}: {:#}", source.source_id, cut.error());
        continue;
      }
    }

    ClipRow row;
    row.trade_id = trade.id;
    row.source_id = source.source_id;
    row.path = path;
    row.start_ts = start;
    row.end_ts = end;
    row.label = std::string(label);
    if (info) {
      row.source_label = info->label;
      row.process_name = info->process_name;
    }
    row.kind = tagged ? TradeKind::TaggedMoment : TradeKind::Trade;
    row.partial = source.partial;
    row.truncated = truncated;
    row.footage_start_ts = footage_start;
    rows.push_back(std::move(row));
  }

  return rows;
}

void finish_clip_status(store::Store& store, std::string_view trade_id,
                        const Result<std::vector<ClipRow>>& result) {
  std::string_view status = !result           ? clip_status::kFailed
                            : result->empty() ? clip_status::kNoFootage
                                              : clip_status::kReady;
  std::span<const ClipRow> rows;
  if (result) rows = *result;
  if (auto stored = store::store_clip_outcome(store, trade_id, rows, status); !stored) {
    VLOG_WARN(kTarget, "failed to set clip_status={} for {}: {:#}", status, trade_id, stored.error());
    // Clips whose rows cannot be stored fail the job. When even that cannot be written the trade
    // stays 'pending', and the next start re-cuts it.
    if (status != clip_status::kFailed) {
      status = clip_status::kFailed;
      if (auto set = store::set_clip_status(store, trade_id, status); !set)
        VLOG_WARN(kTarget, "failed to set clip_status={} for {}: {:#}", status, trade_id, set.error());
    }
  }
  notify::publish_clip_status(trade_id, status);
}

Result<std::vector<ClipRow>> process_trade(const Trade& trade, const FootageView& view, ClipTiming timing,
                                           const fs::path& clips_root, store::Store& store,
                                           const WaitClock& clock) {
  VELTO_TRY(store_pending(store, trade));
  const std::string label = label::trade_label(trade);

  auto job = [&]() -> Result<std::vector<ClipRow>> {
    ClipWindow window = VELTO_TRY(trade_window(trade, timing));
    std::chrono::nanoseconds settle = VELTO_TRY(settle_time(timing));

    std::vector<WaitedSource> waited;
    for (const auto& [source_id, first_read] : view.segments()) {
      FootageWait w = wait_for_footage(view, source_id, window.end, settle, clock);
      waited.push_back(WaitedSource{source_id, std::move(w.segments), !w.reached});
    }
    const std::vector<SessionSource> sources = view.sources();
    ResolvedMap resolved = resolve_sources(sources, store);
    return run_clip_job(
        {.trade = trade, .label = label, .tagged = false, .clips_root = clips_root, .store = store}, window,
        waited, resolved);
  };
  // A window that cannot be computed fails the job like any other error: 'failed', announced.
  Result<std::vector<ClipRow>> result = job();
  finish_clip_status(store, trade.id, result);
  return result;
}

}  // namespace qz_core::orchestrator
