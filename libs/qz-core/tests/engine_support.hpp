#pragma once

// Helpers shared by the clip-job, retro and recovery tests: a footage tree of real H.264 and AAC
// segments laid out as the recorder lays them out, a real journal, and readers of its rows.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qz_core/footage/scan.hpp"
#include "qz_core/footage/segment.hpp"
#include "qz_core/orchestrator/orchestrator.hpp"
#include "qz_core/store/settings.hpp"
#include "qz_core/store/store.hpp"
#include "store/db.hpp"
#include "velto_base/uuid.hpp"
#include "velto_isobmff_testing/fixtures.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_time/time.hpp"

namespace engine_support {

namespace fs = std::filesystem;
using velto_time::Instant;

// An instant on the test day 2026-03-14 (UTC), from "10:00:04" or "10:00:04.5".
inline Instant at(std::string_view time_of_day) {
  auto r = velto_time::parse_rfc3339("2026-03-14T" + std::string(time_of_day) + "Z");
  if (!r) throw std::runtime_error("bad test time");
  return r->utc;
}

inline Instant plus(Instant t, double secs) {
  return t.plus(std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1e9)));
}

// A tiny H.264 stream (4 frames at 1 fps: one video segment of 4 s) and 4 s of AAC, made once.
inline const velto_isobmff_testing::H264Stream& video_stream() {
  static const auto stream =
      velto_isobmff_testing::encode_h264({.width = 64, .height = 48, .fps = 1, .frames = 4});
  return stream;
}
inline const velto_isobmff_testing::AacStream& audio_stream() {
  static const auto stream = velto_isobmff_testing::encode_aac({.frames = 188});  // 4.01 s
  return stream;
}

// Footage under `root` ("sessions/<session>/<source folder>/"), written like the recorder writes
// it: seg_NNNNNN files, index.jsonl lines, source.json.
class FootageTree {
 public:
  explicit FootageTree(fs::path sessions_root) : root_(std::move(sessions_root)) {}

  const fs::path& root() const { return root_; }

  // The folder of a source in a session, named as the recorder names it.
  fs::path folder(std::string_view session, std::string_view source_id) const {
    return root_ / session / qz_core::orchestrator::file_safe_source_id(source_id);
  }
  fs::path index(std::string_view session, std::string_view source_id) const {
    return folder(session, source_id) / "index.jsonl";
  }

  // Segments of 4 s each from `first` on; audio for ids beginning "audio-".
  fs::path add(std::string_view session, std::string_view source_id, Instant first, int count,
               std::uint64_t first_seq = 1) {
    fs::path dir = folder(session, source_id);
    fs::create_directories(dir);
    const bool audio = source_id.starts_with("audio-");
    std::ofstream index(dir / "index.jsonl", std::ios::app);
    for (int i = 0; i < count; ++i) {
      std::uint64_t seq = first_seq + static_cast<std::uint64_t>(i);
      fs::path seg = dir / fmt::format("seg_{:06}{}", seq, audio ? ".m4a" : ".mp4");
      if (audio) {
        velto_isobmff_testing::write_aac_segment(seg, audio_stream());
      } else {
        velto_isobmff_testing::write_h264_segment(seg, video_stream(), 90000, 1);
      }
      Instant start = plus(first, 4.0 * i);
      index << line(seq, seg, start, plus(start, 4.0)) << "\n";
    }
    return dir / "index.jsonl";
  }

  // One real segment whose index line says [start, end] (the cut stretches it to that span).
  void add_span(std::string_view session, std::string_view source_id, std::uint64_t seq, Instant start,
                Instant end) {
    fs::path dir = folder(session, source_id);
    fs::create_directories(dir);
    const bool audio = source_id.starts_with("audio-");
    fs::path seg = dir / fmt::format("seg_{:06}{}", seq, audio ? ".m4a" : ".mp4");
    if (audio) {
      velto_isobmff_testing::write_aac_segment(seg, audio_stream());
    } else {
      velto_isobmff_testing::write_h264_segment(seg, video_stream(), 90000, 1);
    }
    std::ofstream(dir / "index.jsonl", std::ios::app) << line(seq, seg, start, end) << "\n";
  }

  // Appends one index line by hand (for segments whose file does not matter).
  void add_line(std::string_view session, std::string_view source_id, std::uint64_t seq, Instant start,
                Instant end) {
    fs::path dir = folder(session, source_id);
    fs::create_directories(dir);
    std::ofstream(dir / "index.jsonl", std::ios::app)
        << line(seq, dir / fmt::format("seg_{:06}.mp4", seq), start, end) << "\n";
  }

  void meta(std::string_view session, const qz_core::footage::SourceMeta& meta) {
    auto ok = qz_core::footage::write_source_meta(folder(session, meta.source_id), meta);
    if (!ok) throw std::runtime_error("write source.json");
  }

  qz_core::orchestrator::SessionSource source(std::string_view session, std::string_view source_id) const {
    return {std::string(source_id), index(session, source_id)};
  }

  static std::string line(std::uint64_t seq, const fs::path& path, Instant start, Instant end) {
    return fmt::format(R"({{"seq":{},"path":"{}","start_ts":"{}","end_ts":"{}"}})", seq, path.string(),
                       velto_time::to_rfc3339(start), velto_time::to_rfc3339(end));
  }

 private:
  fs::path root_;
};

inline qz_core::footage::SourceMeta monitor_meta(std::string id, std::uint64_t index, std::string name,
                                                 std::string path) {
  qz_core::footage::SourceMeta m;
  m.source_id = std::move(id);
  m.kind = qz_core::settings::SavedKind::Monitor;
  m.monitor_index = index;
  m.monitor_name = std::move(name);
  m.monitor_path = std::move(path);
  return m;
}

inline qz_core::footage::SourceMeta window_meta(std::string id, std::string process, std::string title) {
  qz_core::footage::SourceMeta m;
  m.source_id = std::move(id);
  m.kind = qz_core::settings::SavedKind::Window;
  m.process_name = std::move(process);
  m.title = std::move(title);
  return m;
}

inline qz_core::Trade trade(Instant entry, Instant exit, std::string instrument = "NQ 06-26") {
  qz_core::Trade t;
  t.id = velto_base::uuid_v4();
  t.instrument = std::move(instrument);
  t.account = "ACCT-1";
  t.direction = qz_core::Direction::Long;
  t.entry_ts = entry;
  t.exit_ts = exit;
  t.size_peak = 1;
  t.entry_avg_price = 100.0;
  t.pnl_points = 2.5;
  return t;
}

// A journal in a folder of its own.
struct Journal {
  velto_testing::TempDir dir;
  qz_core::store::Store store = open(dir.path() / "app.db");

  static qz_core::store::Store open(const fs::path& path) {
    auto s = qz_core::store::open(path);
    if (!s) throw std::runtime_error("open journal: " + s.error().chain());
    return std::move(*s);
  }

  std::optional<std::string> clip_status(std::string_view trade_id) {
    return store.with_lock([&](qz_core::store::Connection& c) {
      auto row = qz_core::store::query_optional(c, "SELECT clip_status FROM trades WHERE id = ?1",
                                                {std::string(trade_id)},
                                                [](const qz_core::store::Statement& s) { return s.text(0); });
      if (!row) throw std::runtime_error(row.error().chain());
      return *row;
    });
  }

  struct StoredClip {
    std::string source_id;
    std::string path;
    std::string start_ts, end_ts;
    std::string label;
    std::optional<std::string> source_label;
    std::string kind;
    bool partial = false;
    bool truncated = false;
    std::optional<std::string> footage_start_ts;
    std::optional<std::string> process_name;
  };

  // The clip rows of a trade by source id.
  // A stored trade's fields as texts: instrument, account, kind, direction, entry_ts, exit_ts, note.
  std::vector<std::optional<std::string>> trade_row(std::string_view trade_id) {
    return store.with_lock([&](qz_core::store::Connection& c) {
      auto row =
          qz_core::store::query_optional(c,
                                         "SELECT instrument, account, kind, direction, entry_ts, exit_ts, "
                                         "note, size_peak FROM trades WHERE id = ?1",
                                         {std::string(trade_id)},
                                         [](const qz_core::store::Statement& s)
                                             -> velto_base::Result<std::vector<std::optional<std::string>>> {
                                           std::vector<std::optional<std::string>> out;
                                           for (int i = 0; i < 7; ++i)
                                             out.push_back(VELTO_TRY(s.optional_text(i)));
                                           out.push_back(std::to_string(VELTO_TRY(s.integer(7))));
                                           return out;
                                         });
      if (!row) throw std::runtime_error(row.error().chain());
      return row->value_or(std::vector<std::optional<std::string>>{});
    });
  }

  std::vector<StoredClip> clips(std::string_view trade_id) {
    return store.with_lock([&](qz_core::store::Connection& c) {
      auto rows = qz_core::store::query_rows(
          c,
          "SELECT source_id, path, start_ts, end_ts, label, source_label, kind, partial, truncated, "
          "footage_start_ts, process_name FROM clips WHERE trade_id = ?1 ORDER BY source_id",
          {std::string(trade_id)}, [](const qz_core::store::Statement& s) -> velto_base::Result<StoredClip> {
            StoredClip r;
            r.source_id = VELTO_TRY(s.text(0));
            r.path = VELTO_TRY(s.text(1));
            r.start_ts = VELTO_TRY(s.text(2));
            r.end_ts = VELTO_TRY(s.text(3));
            r.label = VELTO_TRY(s.text(4));
            r.source_label = VELTO_TRY(s.optional_text(5));
            r.kind = VELTO_TRY(s.text(6));
            r.partial = VELTO_TRY(s.flag(7));
            r.truncated = VELTO_TRY(s.flag(8));
            r.footage_start_ts = VELTO_TRY(s.optional_text(9));
            r.process_name = VELTO_TRY(s.optional_text(10));
            return r;
          });
      if (!rows) throw std::runtime_error(rows.error().chain());
      return *rows;
    });
  }

  // Stores the settings document the clip jobs read.
  void settings(const qz_core::settings::Settings& s) {
    auto json = qz_core::settings::settings_to_json(s);
    if (!json) throw std::runtime_error(json.error().chain());
    store.with_lock([&](qz_core::store::Connection& c) {
      auto r = qz_core::store::write_settings_json(c, *json);
      if (!r) throw std::runtime_error(r.error().chain());
    });
  }

  void exec(std::string_view sql) {
    store.with_lock([&](qz_core::store::Connection& c) {
      auto r = qz_core::store::execute_batch(c, sql);
      if (!r) throw std::runtime_error(r.error().chain());
    });
  }
};

// File names in a folder, sorted; hidden ones included.
inline std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The streams libavformat finds in a file, as "video"/"audio" media types in file order.
inline std::vector<std::string> stream_kinds(const fs::path& file) {
  auto probe = velto_isobmff_testing::probe(file);
  EXPECT_EQ(probe.error, "") << file;
  std::vector<std::string> out;
  for (const auto& s : probe.streams)
    out.push_back(s.media_type);
  return out;
}

}  // namespace engine_support
