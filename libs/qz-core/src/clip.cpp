#include "qz_core/clip.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "clip_files.hpp"
#include "qz_core/mp4.hpp"
#include "velto_isobmff/writer.hpp"
#include "velto_log/log.hpp"

namespace qz_core::clip {

namespace iso = velto_isobmff;
using velto_base::fail;
using velto_base::Result;
using velto_base::Status;

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

struct ClipVideoConfig {
  std::vector<std::uint8_t> sps;
  std::vector<std::uint8_t> pps;
  std::uint32_t timescale = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

Result<std::vector<std::uint8_t>> parameter_set(Result<std::span<const std::uint8_t>> r,
                                                const char* context) {
  if (!r) return fail(std::move(r.error()).context(context));
  return std::vector<std::uint8_t>(r->begin(), r->end());
}

// The one duration every sample of a segment gets: the segment's index span spread evenly over
// its samples, rounded half away from zero, held between 1 and the ceiling.
std::uint32_t segment_duration(const Segment& seg, std::uint32_t samples, std::uint32_t timescale,
                               std::uint32_t default_duration, std::uint32_t ceiling) {
  std::int64_t span_ms = velto_time::difference(seg.start_ts, seg.end_ts).count() / 1'000'000;
  if (samples == 0 || span_ms <= 0) return default_duration;
  // span_ms / 1000 * timescale / samples, in exact integer arithmetic.
  auto num = static_cast<unsigned __int128>(span_ms) * timescale;
  auto den = static_cast<unsigned __int128>(1000) * samples;
  unsigned __int128 d = (2 * num + den) / (2 * den);
  d = std::clamp<unsigned __int128>(d, 1, kU32Max);
  return std::min(static_cast<std::uint32_t>(d), ceiling);
}

Result<ClipVideoConfig> find_reference(std::span<const Segment> segments) {
  for (const auto& seg : segments) {
    auto reader = read_segment(seg.path);
    if (!reader) {
      VLOG_WARN(detail::kLogTarget, "clip: skipping unreadable segment {}: {}", seg.path.string(),
                reader.error().chain());
      continue;
    }
    auto video = video_track(*reader);
    if (!video) {
      VLOG_WARN(detail::kLogTarget, "clip: segment has no video track {}: {}", seg.path.string(),
                video.error().chain());
      continue;
    }
    ClipVideoConfig ref;
    ref.sps = VELTO_TRY(parameter_set(video->track->first_sps(), "missing SPS"));
    ref.pps = VELTO_TRY(parameter_set(video->track->first_pps(), "missing PPS"));
    ref.timescale = video->track->timescale();
    ref.width = video->track->width();
    ref.height = video->track->height();
    return ref;
  }
  return fail("no readable segment covers the requested range");
}

Status check_uniform(std::span<const Segment> segments, const ClipVideoConfig& ref) {
  for (const auto& seg : segments) {
    auto reader = read_segment(seg.path);
    if (!reader) continue;
    auto video = video_track(*reader);
    if (!video) continue;
    if (video->track->timescale() != ref.timescale) {
      return fail(fmt::format("non-uniform timescale across segments (seq {}, {}): {} vs {}", seg.seq,
                              seg.path.string(), video->track->timescale(), ref.timescale));
    }
    auto sps = VELTO_TRY(parameter_set(video->track->first_sps(), "missing SPS"));
    auto pps = VELTO_TRY(parameter_set(video->track->first_pps(), "missing PPS"));
    if (sps != ref.sps || pps != ref.pps) {
      return fail(
          fmt::format("non-uniform AVC config across segments (seq {}, {}); stitched clip may not decode",
                      seg.seq, seg.path.string()));
    }
  }
  return {};
}

Status copy_segments(std::span<const Segment> segments, const ClipVideoConfig& ref, iso::Writer& writer) {
  const std::uint32_t default_duration = std::max<std::uint32_t>(ref.timescale / 30, 1);
  const std::uint32_t ceiling = std::max(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(2ull * ref.timescale, kU32Max)), default_duration);
  for (const auto& seg : segments) {
    auto reader = read_segment(seg.path);
    if (!reader) {
      VLOG_WARN(detail::kLogTarget, "clip: skipping unreadable segment {} during copy: {}", seg.path.string(),
                reader.error().chain());
      continue;
    }
    auto video = video_track(*reader);
    if (!video) continue;
    const std::uint32_t n = video->track->sample_count();
    const std::uint32_t d = segment_duration(seg, n, ref.timescale, default_duration, ceiling);
    for (std::uint32_t i = 1; i <= n; ++i) {
      auto sample = VELTO_TRY(reader->read_sample(video->track_id, i));
      if (!sample) continue;
      VELTO_TRY(writer.write_sample(
          1, sample->bytes,
          {.duration = d, .composition_offset = sample->rendering_offset, .is_sync = sample->is_sync}));
    }
  }
  return {};
}

}  // namespace

Status extract_clip(std::span<const Segment> segments, const std::filesystem::path& output) {
  if (segments.empty()) return fail("no segments cover the requested range");
  const ClipVideoConfig ref = VELTO_TRY(find_reference(segments));
  // Caught before any file exists: the avcC header copies bytes 1-3 of the SPS, and durations
  // need ticks to count in.
  if (ref.sps.size() < 4) return fail(fmt::format("reference SPS of {} bytes is too short", ref.sps.size()));
  if (ref.timescale == 0) return fail("reference video timescale is 0");
  VELTO_TRY(check_uniform(segments, ref));

  detail::TemporaryFile tmp(detail::cut_temporary(output));
  auto file = iso::OutputFile::create(tmp.path());
  if (!file) return fail(std::move(file.error()).context("create " + tmp.path().string()));
  auto writer =
      VELTO_TRY(iso::Writer::start(std::move(*file), {"isom", 512, {"isom", "avc1", "mp41"}}, ref.timescale));
  VELTO_TRY(
      writer.add_track({.timescale = ref.timescale,
                        .language = "und",
                        .sample_entry = iso::AvcTrackConfig{
                            .width = ref.width, .height = ref.height, .sps = ref.sps, .pps = ref.pps}}));
  VELTO_TRY(copy_segments(segments, ref, writer));
  VELTO_TRY(writer.finish());
  VELTO_TRY(detail::rename_over(tmp.path(), output));
  tmp.keep();
  return {};
}

}  // namespace qz_core::clip
