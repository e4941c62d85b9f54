#include "qz_core/clip/video.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <vector>

#include "clip/files.hpp"
#include "clip/sound.hpp"
#include "qz_core/clip/mp4.hpp"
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
std::uint32_t segment_duration(const footage::Segment& seg, std::uint32_t samples, std::uint32_t timescale,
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

// The reference configuration of the first usable segment's video track.
Result<ClipVideoConfig> video_reference_of(const SegmentTrack& track) {
  ClipVideoConfig ref;
  ref.sps = VELTO_TRY(parameter_set(track.first_sps(), "missing SPS"));
  ref.pps = VELTO_TRY(parameter_set(track.first_pps(), "missing PPS"));
  ref.timescale = track.timescale();
  ref.width = track.width();
  ref.height = track.height();
  return ref;
}

// A later segment must match the reference's timescale and parameter sets byte for byte.
Status check_uniform(const footage::Segment& seg, const SegmentTrack& track, const ClipVideoConfig& ref) {
  if (track.timescale() != ref.timescale) {
    return fail(fmt::format("non-uniform timescale across segments (seq {}, {}): {} vs {}", seg.seq,
                            seg.path.string(), track.timescale(), ref.timescale));
  }
  auto sps = VELTO_TRY(parameter_set(track.first_sps(), "missing SPS"));
  auto pps = VELTO_TRY(parameter_set(track.first_pps(), "missing PPS"));
  if (sps != ref.sps || pps != ref.pps) {
    return fail(
        fmt::format("non-uniform AVC config across segments (seq {}, {}); stitched clip may not decode",
                    seg.seq, seg.path.string()));
  }
  return {};
}

// The clip's temporary and its writer, made once the reference is known.
struct ClipOutput {
  detail::TemporaryFile tmp;
  std::optional<iso::Writer> writer;
};

Status start_output(ClipOutput& out, const ClipVideoConfig& ref, const detail::SoundTrack* sound) {
  auto file = iso::OutputFile::create(out.tmp.path(), detail::kCopyBufferSize);
  if (!file) return fail(std::move(file.error()).context("create " + out.tmp.path().string()));
  // A clip with sound puts its movie box first, so that a player reading it from the start has
  // both tracks' tables before their media; a clip of video alone keeps it last.
  out.writer =
      VELTO_TRY(sound ? iso::Writer::start_movie_first(std::move(*file), detail::kClipFileType, ref.timescale)
                      : iso::Writer::start(std::move(*file), detail::kClipFileType, ref.timescale));
  VELTO_TRY(
      out.writer->add_track({.timescale = ref.timescale,
                             .language = "und",
                             .sample_entry = iso::AvcTrackConfig{
                                 .width = ref.width, .height = ref.height, .sps = ref.sps, .pps = ref.pps}}));
  if (sound) {
    VELTO_TRY(out.writer->add_track(
        {.timescale = sound->timescale, .language = "und", .sample_entry = sound->config}));
  }
  return {};
}

// The one duration every sample of the segment's track gets in the clip.
std::uint32_t clip_duration(const footage::Segment& seg, const SegmentReader& reader, std::uint32_t track_id,
                            const ClipVideoConfig& ref) {
  const std::uint32_t default_duration = std::max<std::uint32_t>(ref.timescale / 30, 1);
  const std::uint32_t ceiling = std::max(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(2ull * ref.timescale, kU32Max)), default_duration);
  return segment_duration(seg, reader.track(track_id)->sample_count(), ref.timescale, default_duration,
                          ceiling);
}

Status copy_samples(const footage::Segment& seg, SegmentReader& reader, std::uint32_t track_id,
                    const ClipVideoConfig& ref, iso::Writer& writer) {
  const std::uint32_t n = reader.track(track_id)->sample_count();
  const std::uint32_t d = clip_duration(seg, reader, track_id, ref);
  // The samples lie one after another in the segment: read ahead, they cost a read per buffer.
  reader.set_read_buffer(detail::kCopyBufferSize);
  for (std::uint32_t i = 1; i <= n; ++i) {
    auto sample = VELTO_TRY(reader.read_sample(track_id, i));
    if (!sample) continue;
    VELTO_TRY(writer.write_sample(
        1, sample->bytes,
        {.duration = d, .composition_offset = sample->rendering_offset, .is_sync = sample->is_sync}));
  }
  return {};
}

// What copy_samples() would write, listed without reading a sample.
Status list_samples(const footage::Segment& seg, const SegmentReader& reader, std::uint32_t track_id,
                    const ClipVideoConfig& ref, detail::TrackPlan& plan) {
  const std::uint32_t n = reader.track(track_id)->sample_count();
  const std::uint32_t d = clip_duration(seg, reader, track_id, ref);
  for (std::uint32_t i = 1; i <= n; ++i) {
    auto entry = VELTO_TRY(reader.sample_entry(track_id, i));
    if (!entry) continue;
    plan.add(entry->size,
             {.duration = d, .composition_offset = entry->rendering_offset, .is_sync = entry->is_sync});
  }
  return {};
}

// The video samples of the listed segments in order, each segment opened again in its turn.
detail::NextSample segment_samples(std::vector<const footage::Segment*> segs) {
  return [segs = std::move(segs), at = std::size_t{0}, reader = std::optional<SegmentReader>{},
          track = std::uint32_t{0}, i = std::uint32_t{1},
          n = std::uint32_t{0}]() mutable -> Result<MediaSample> {
    for (;;) {
      while (reader && i <= n) {
        auto sample = VELTO_TRY(reader->read_sample(track, i++));
        if (sample) return std::move(*sample);
      }
      if (at == segs.size()) return fail("the segments hold fewer samples than were planned");
      const footage::Segment& seg = *segs[at++];
      auto opened = read_segment(seg.path);
      if (!opened)
        return fail(
            std::move(opened.error()).context("segment " + seg.path.string() + " went during the copy"));
      auto video = VELTO_TRY(video_track(*opened));
      track = video.track_id;
      n = video.track->sample_count();
      reader = std::move(*opened);
      reader->set_read_buffer(detail::kCopyBufferSize);
      i = 1;
    }
  };
}

Status cut(std::span<const footage::Segment> segments, const std::filesystem::path& output,
           detail::SoundTrack* sound) {
  if (segments.empty()) return fail("no segments cover the requested range");
  // Each segment is opened once to be checked: the first usable one sets the reference, every
  // later one is checked against it before its samples are copied (or, for a clip with sound,
  // planned, and copied in a second pass once the movie box is out). The clip is written to a
  // temporary, so a cut that fails on a later segment leaves `output` as it was.
  std::optional<ClipVideoConfig> ref;
  ClipOutput out{detail::TemporaryFile(detail::cut_temporary(output)), std::nullopt};
  std::vector<const footage::Segment*> planned;
  detail::TrackPlan video_plan;
  for (const auto& seg : segments) {
    auto reader = read_segment(seg.path);
    if (!reader) {
      VLOG_WARN(detail::kLogTarget, "clip: skipping unreadable segment {}{}: {}", seg.path.string(),
                ref ? " during copy" : "", reader.error().chain());
      continue;
    }
    auto video = video_track(*reader);
    if (!video) {
      if (!ref)
        VLOG_WARN(detail::kLogTarget, "clip: segment has no video track {}: {}", seg.path.string(),
                  video.error().chain());
      continue;
    }
    if (!ref) {
      ref = VELTO_TRY(video_reference_of(*video->track));
      // Caught before any file exists: the avcC header copies bytes 1-3 of the SPS, and durations
      // need ticks to count in.
      if (ref->sps.size() < 4)
        return fail(fmt::format("reference SPS of {} bytes is too short", ref->sps.size()));
      if (ref->timescale == 0) return fail("reference video timescale is 0");
      VELTO_TRY(start_output(out, *ref, sound));
    } else {
      VELTO_TRY(check_uniform(seg, *video->track, *ref));
    }
    if (sound) {
      VELTO_TRY(list_samples(seg, *reader, video->track_id, *ref, video_plan));
      planned.push_back(&seg);
    } else {
      VELTO_TRY(copy_samples(seg, *reader, video->track_id, *ref, *out.writer));
    }
  }
  if (!ref) return fail("no readable segment covers the requested range");
  if (sound) {
    video_plan.timescale = ref->timescale;
    std::array<detail::TrackPlan, 2> plans{std::move(video_plan), detail::TrackPlan{sound->timescale}};
    VELTO_TRY(detail::list_track(sound->reader, sound->track_id, sound->sample_count, plans[1]));
    auto runs = VELTO_TRY(detail::plan_interleaved(*out.writer, plans));
    VELTO_TRY(out.writer->write_movie());
    std::array<detail::NextSample, 2> sources{
        segment_samples(std::move(planned)),
        detail::samples_of(sound->reader, sound->track_id, sound->sample_count)};
    VELTO_TRY(detail::write_interleaved(*out.writer, runs, sources));
  }
  VELTO_TRY(out.writer->finish());
  VELTO_TRY(detail::move_into_place(out.tmp.path(), output));
  out.tmp.keep();
  return {};
}

}  // namespace

Status extract_clip(std::span<const footage::Segment> segments, const std::filesystem::path& output) {
  return cut(segments, output, nullptr);
}

Status extract_clip(std::span<const footage::Segment> segments, const std::filesystem::path& output,
                    const std::filesystem::path& sound) {
  auto track = detail::open_sound(sound);
  if (!track) return fail(std::move(track.error()).context("sound " + sound.string()));
  return cut(segments, output, &*track);
}

}  // namespace qz_core::clip
