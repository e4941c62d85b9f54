#include "qz_core/clip/audio.hpp"

#include <array>
#include <limits>
#include <optional>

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
using velto_time::Instant;

namespace {

Result<std::uint8_t> with_context(Result<std::uint8_t> r, const char* context) {
  if (!r) return fail(std::move(r.error()).context(context));
  return *r;
}
Result<std::uint8_t> aac_profile(const SegmentTrack& t) {
  return with_context(t.audio_object_type(), "missing AAC profile");
}
Result<std::uint8_t> aac_freq_index(const SegmentTrack& t) {
  return with_context(t.sampling_frequency_index(), "missing AAC freq index");
}
Result<std::uint8_t> aac_chan_conf(const SegmentTrack& t) {
  return with_context(t.channel_configuration(), "missing AAC channel config");
}

struct ClipAudioConfig {
  std::uint8_t profile = 0;
  std::uint8_t freq_index = 0;
  std::uint8_t chan_conf = 0;
  std::uint32_t timescale = 0;
  std::uint32_t bitrate = 0;
};

// The reference configuration of the first usable segment's audio track.
Result<ClipAudioConfig> audio_reference_of(const SegmentTrack& track) {
  ClipAudioConfig ref;
  ref.profile = VELTO_TRY(aac_profile(track));
  ref.freq_index = VELTO_TRY(aac_freq_index(track));
  ref.chan_conf = VELTO_TRY(aac_chan_conf(track));
  ref.bitrate = track.bitrate();
  ref.timescale = track.timescale();
  return ref;
}

// The object type may change between segments; what a decoder is set up with may not.
Status check_uniform(const footage::Segment& seg, const SegmentTrack& track, const ClipAudioConfig& ref) {
  std::uint8_t freq = VELTO_TRY(aac_freq_index(track));
  std::uint8_t chan = VELTO_TRY(aac_chan_conf(track));
  if (freq != ref.freq_index || chan != ref.chan_conf || track.timescale() != ref.timescale)
    return fail(
        fmt::format("non-uniform AAC config across segments (seq {}, {})", seg.seq, seg.path.string()));
  return {};
}

// `ticks` of a track at `timescale` as whole microseconds (rounded down), or none when that would
// not fit an instant's offset.
std::optional<std::int64_t> ticks_to_micros(std::uint64_t ticks, std::uint32_t timescale) {
  unsigned __int128 us = static_cast<unsigned __int128>(ticks) * 1'000'000 / timescale;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  if (us > static_cast<unsigned __int128>(kMax)) return std::nullopt;
  return static_cast<std::int64_t>(us);
}

iso::AacConfig aac_config(const ClipAudioConfig& c) {
  return {.object_type = c.profile,
          .freq_index = c.freq_index,
          .channel_config = c.chan_conf,
          .bitrate = c.bitrate};
}

}  // namespace

Result<std::optional<Instant>> extract_audio_clip(std::span<const footage::Segment> segments, Instant start,
                                                  Instant end, const std::filesystem::path& output,
                                                  Durability durability) {
  if (segments.empty()) return std::nullopt;
  // Each segment is opened once: the first usable one sets the reference, every later one is
  // checked against it before its frames are copied. The cut goes to a temporary, so a failure on
  // a later segment leaves `output` as it was.
  std::optional<ClipAudioConfig> ref;
  detail::TemporaryFile tmp(detail::cut_temporary(output));
  std::optional<iso::Writer> writer;
  // Kept frames are written back to back, so each one's start time in the cut is the sum of the
  // durations before it; the writer derives exactly that from the durations.
  std::optional<Instant> first;
  for (const auto& seg : segments) {
    auto reader = read_segment(seg.path);
    if (!reader) {
      VLOG_WARN(detail::kLogTarget, "audio clip: skipping unreadable segment {}{}: {}", seg.path.string(),
                ref ? " during copy" : "", reader.error().chain());
      continue;
    }
    auto audio = audio_track(*reader);
    if (!audio) {
      if (!ref)
        VLOG_WARN(detail::kLogTarget, "audio clip: segment has no audio track {}: {}", seg.path.string(),
                  audio.error().chain());
      continue;
    }
    if (!ref) {
      ref = VELTO_TRY(audio_reference_of(*audio->track));
      if (ref->timescale == 0) return fail("reference audio timescale is 0");
      auto file = iso::OutputFile::create(tmp.path(), detail::kCopyBufferSize);
      if (!file) return fail(std::move(file.error()).context("create " + tmp.path().string()));
      writer = VELTO_TRY(iso::Writer::start(std::move(*file), detail::kSoundFileType, ref->timescale));
      VELTO_TRY(writer->add_track(
          {.timescale = ref->timescale, .language = "und", .sample_entry = aac_config(*ref)}));
    } else {
      VELTO_TRY(check_uniform(seg, *audio->track, *ref));
    }
    const std::uint32_t n = audio->track->sample_count();
    reader->set_read_buffer(detail::kCopyBufferSize);
    for (std::uint32_t i = 1; i <= n; ++i) {
      auto sample = VELTO_TRY(reader->read_sample(audio->track_id, i));
      if (!sample) continue;
      auto at_us = ticks_to_micros(sample->start_time, ref->timescale);
      auto len_us = ticks_to_micros(sample->duration, ref->timescale);
      if (!at_us || !len_us) {
        return fail(
            fmt::format("audio sample {} of {} lies too far from the segment start", i, seg.path.string()));
      }
      Instant at = seg.start_ts.plus(std::chrono::microseconds(*at_us));
      Instant until = at.plus(std::chrono::microseconds(*len_us));
      if (!(at < end && until > start)) continue;
      if (!first) first = at;
      VELTO_TRY(writer->write_sample(1, *sample));
    }
  }
  if (!first) return std::nullopt;  // the temporary goes with the writer and the guard
  VELTO_TRY(writer->finish());
  if (durability == Durability::Synced) {
    VELTO_TRY(detail::move_into_place(tmp.path(), output));
  } else {
    VELTO_TRY(detail::rename_over(tmp.path(), output));
  }
  tmp.keep();
  return first;
}

namespace detail {

Result<SoundTrack> open_sound(const std::filesystem::path& path) {
  SoundTrack out{.reader = VELTO_TRY(read_segment(path)),
                 .track_id = 0,
                 .timescale = 0,
                 .sample_count = 0,
                 .config = {}};
  out.reader.set_read_buffer(kCopyBufferSize);
  auto audio = VELTO_TRY(audio_track(out.reader));
  const SegmentTrack& at = *audio.track;
  ClipAudioConfig ac;
  ac.timescale = at.timescale();
  ac.bitrate = at.bitrate();
  ac.profile = VELTO_TRY(aac_profile(at));
  ac.freq_index = VELTO_TRY(aac_freq_index(at));
  ac.chan_conf = VELTO_TRY(aac_chan_conf(at));
  out.track_id = audio.track_id;
  out.timescale = ac.timescale;
  out.sample_count = at.sample_count();
  out.config = aac_config(ac);
  return out;
}

Status list_track(const SegmentReader& reader, std::uint32_t from, std::uint32_t count, TrackPlan& plan) {
  for (std::uint32_t i = 1; i <= count; ++i) {
    auto entry = VELTO_TRY(reader.sample_entry(from, i));
    if (!entry) continue;
    plan.add(entry->size, {.duration = entry->duration,
                           .composition_offset = entry->rendering_offset,
                           .is_sync = entry->is_sync});
  }
  return {};
}

namespace {
// Whether `a` ticks at `a_scale` lie before `b` ticks at `b_scale`.
bool earlier(std::uint64_t a, std::uint32_t a_scale, std::uint64_t b, std::uint32_t b_scale) {
  using Wide = unsigned __int128;
  return Wide{a} * b_scale < Wide{b} * a_scale;
}
}  // namespace

Result<std::vector<Run>> plan_interleaved(iso::Writer& writer, std::span<const TrackPlan> tracks) {
  std::vector<std::size_t> next(tracks.size(), 0);
  std::vector<std::uint64_t> at(tracks.size(), 0);  // decode time of each track's next sample
  std::vector<Run> runs;
  for (;;) {
    std::optional<std::size_t> pick;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      if (next[i] == tracks[i].sizes.size()) continue;
      if (!pick || earlier(at[i], tracks[i].timescale, at[*pick], tracks[*pick].timescale)) pick = i;
    }
    if (!pick) return runs;
    const TrackPlan& t = tracks[*pick];
    std::size_t& n = next[*pick];
    Run run{.track = static_cast<std::uint32_t>(*pick + 1), .count = 0};
    std::uint64_t held = 0;
    while (n < t.sizes.size() && (run.count == 0 || !iso::chunk_is_full(held, t.timescale))) {
      VELTO_TRY(writer.plan_sample(run.track, t.sizes[n], t.infos[n]));
      held += t.infos[n].duration;
      at[*pick] += t.infos[n].duration;
      ++n;
      ++run.count;
    }
    runs.push_back(run);
  }
}

NextSample samples_of(SegmentReader& reader, std::uint32_t from, std::uint32_t count) {
  return [&reader, from, count, i = std::uint32_t{1}]() mutable -> Result<MediaSample> {
    while (i <= count) {
      auto sample = VELTO_TRY(reader.read_sample(from, i++));
      if (sample) return std::move(*sample);
    }
    return fail(fmt::format("track {} has fewer samples than were planned", from));
  };
}

Status write_interleaved(iso::Writer& writer, std::span<const Run> runs, std::span<NextSample> sources) {
  for (const Run& run : runs) {
    for (std::uint32_t i = 0; i < run.count; ++i) {
      auto sample = VELTO_TRY(sources[run.track - 1]());
      VELTO_TRY(writer.write_sample(run.track, sample));
    }
  }
  return {};
}

}  // namespace detail

Status mux_audio(const std::filesystem::path& video_clip, const std::filesystem::path& audio_file) {
  auto clip = VELTO_TRY(read_segment(video_clip));
  clip.set_read_buffer(detail::kCopyBufferSize);
  auto video = VELTO_TRY(video_track(clip));
  const SegmentTrack& vt = *video.track;
  auto sps = vt.first_sps();
  if (!sps) return fail(std::move(sps.error()).context("missing SPS"));
  auto pps = vt.first_pps();
  if (!pps) return fail(std::move(pps.error()).context("missing PPS"));

  auto sound = VELTO_TRY(detail::open_sound(audio_file));

  std::filesystem::path tmp_path = video_clip;
  tmp_path.replace_extension("mux.tmp");
  detail::TemporaryFile tmp(tmp_path);
  auto file = iso::OutputFile::create(tmp.path(), detail::kCopyBufferSize);
  if (!file) return fail(std::move(file.error()).context("create " + tmp.path().string()));
  // Every sample is known before the first is written, so the movie box goes first and a player
  // reading the clip from its start has both tracks' tables before their media.
  auto writer =
      VELTO_TRY(iso::Writer::start_movie_first(std::move(*file), detail::kClipFileType, vt.timescale()));
  VELTO_TRY(writer.add_track({.timescale = vt.timescale(),
                              .language = "und",
                              .sample_entry = iso::AvcTrackConfig{.width = vt.width(),
                                                                  .height = vt.height(),
                                                                  .sps = {sps->begin(), sps->end()},
                                                                  .pps = {pps->begin(), pps->end()}}}));
  VELTO_TRY(
      writer.add_track({.timescale = sound.timescale, .language = "und", .sample_entry = sound.config}));

  std::array<detail::TrackPlan, 2> plans{detail::TrackPlan{vt.timescale()},
                                         detail::TrackPlan{sound.timescale}};
  VELTO_TRY(detail::list_track(clip, video.track_id, vt.sample_count(), plans[0]));
  VELTO_TRY(detail::list_track(sound.reader, sound.track_id, sound.sample_count, plans[1]));
  auto runs = VELTO_TRY(detail::plan_interleaved(writer, plans));
  VELTO_TRY(writer.write_movie());
  std::array<detail::NextSample, 2> sources{
      detail::samples_of(clip, video.track_id, vt.sample_count()),
      detail::samples_of(sound.reader, sound.track_id, sound.sample_count)};
  VELTO_TRY(detail::write_interleaved(writer, runs, sources));
  VELTO_TRY(writer.finish());
  // A rename over the clip replaces it in one step, so no moment exists without a clip.
  VELTO_TRY(detail::move_into_place(tmp.path(), video_clip));
  tmp.keep();
  return {};
}

}  // namespace qz_core::clip
