#include "qz_recorder/audio/writer.hpp"

#include <system_error>

#include <fmt/format.h>

#include "audio/log_target.hpp"
#include "qz_recorder/footage_layout.hpp"
#include "velto_log/log.hpp"

namespace qz_recorder::audio::writer {

namespace fs = std::filesystem;
namespace iso = velto_isobmff;
using velto_base::Result;
using velto_base::Status;

namespace {

constexpr std::uint32_t kRate = mft::kOutputRate;
constexpr std::uint32_t kFrameTicks = mft::kAacFrameSamples;

const iso::FileType& m4a_file_type() {
  static const iso::FileType type{
      .major_brand = "isom", .minor_version = 512, .compatible_brands = {"isom", "mp41"}};
  return type;
}

// AAC LC, 48 kHz, stereo, 128 kbit/s: the AudioSpecificConfig 0x11 0x90 the decoder is given.
iso::TrackConfig aac_track() {
  return iso::TrackConfig{
      .timescale = kRate,
      .language = "und",
      .sample_entry = iso::AacTrackConfig{
          .object_type = 2, .freq_index = 3, .channel_config = 2, .bitrate = mft::kAacBitrate}};
}

// The file type box, the movie timescale and the AAC track, on a new or truncated file.
Result<iso::Writer> start_m4a(const fs::path& path) {
  auto file = iso::OutputFile::create(path);
  if (!file)
    return velto_base::fail(std::move(file.error()).context(fmt::format("create {}", path.string())));
  auto mp4 = VELTO_TRY(iso::Writer::start(std::move(*file), m4a_file_type(), kRate));
  VELTO_TRY(mp4.add_track(aac_track()));
  return mp4;
}

Status write_aac_sample(iso::Writer& mp4, std::span<const std::uint8_t> frame) {
  return mp4.write_sample(1, frame,
                          iso::SampleInfo{.duration = kFrameTicks, .composition_offset = 0, .is_sync = true});
}

}  // namespace

velto_time::Instant sample_instant(velto_time::Instant start, std::uint64_t samples) {
  const unsigned __int128 micros = static_cast<unsigned __int128>(samples) * 1'000'000 / kRate;
  // 2^64 samples are some 12 million years of sound; an instant cannot be that far anyway.
  const auto us = static_cast<std::int64_t>(
      std::min<unsigned __int128>(micros, static_cast<unsigned __int128>(INT64_MAX / 1000)));
  return start.plus(std::chrono::microseconds(us));
}

AudioSegmentWriter::AudioSegmentWriter(fs::path source_dir, pipeline::IndexWriter index, std::uint64_t seq,
                                       velto_time::Instant start_time)
    : source_dir_(std::move(source_dir)), index_(std::move(index)), seq_(seq), start_time_(start_time) {}

Result<AudioSegmentWriter> AudioSegmentWriter::open(const fs::path& root, std::string_view session_id,
                                                    std::string_view source_id, std::uint64_t start_seq,
                                                    velto_time::Instant start_time) {
  const auto layout = pipeline::session_layout(root, std::string(session_id));
  fs::path dir = pipeline::source_dir(layout, source_id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return velto_base::fail(velto_base::os_error(ec).context(fmt::format("mkdir {}", dir.string())));
  }
  auto index = VELTO_TRY(pipeline::open_index_writer(dir / "index.jsonl"));
  AudioSegmentWriter writer(std::move(dir), std::move(index), start_seq, start_time);
  VELTO_TRY(writer.open_segment());
  return writer;
}

Status AudioSegmentWriter::open_segment() {
  fs::path path = source_dir_ / pipeline::segment_file_name(seq_, ".m4a");
  auto mp4 = VELTO_TRY(start_m4a(path));
  mp4_ = std::move(mp4);  // a writer still present would be dropped unfinished; rotation leaves none
  segment_path_ = std::move(path);
  samples_in_segment_ = 0;
  frames_in_segment_ = 0;
  open_pending_ = false;
  return {};
}

Status AudioSegmentWriter::write_frame(std::span<const std::uint8_t> frame) {
  if (samples_in_segment_ >= kSegmentSamples) {
    VELTO_TRY(finalize_segment());
    samples_before_ += samples_in_segment_;
    samples_in_segment_ = 0;
    frames_in_segment_ = 0;
    seq_ += 1;
    open_pending_ = true;
  }
  if (open_pending_) VELTO_TRY(open_segment());
  if (!mp4_) return velto_base::fail("audio segment writer not open");
  VELTO_TRY(write_aac_sample(*mp4_, frame));
  frames_in_segment_ += 1;
  samples_in_segment_ += kFrameTicks;
  return {};
}

Status AudioSegmentWriter::finalize_segment() {
  if (!mp4_) return {};
  iso::Writer mp4 = std::move(*mp4_);
  mp4_.reset();
  if (frames_in_segment_ == 0) {
    { iso::Writer closing = std::move(mp4); }  // closes the file, which has no movie box
    std::error_code ec;
    if (!fs::remove(segment_path_, ec) && ec) {
      VLOG_WARN(kLogTarget, "audio writer: could not remove frameless segment {}: {}", segment_path_.string(),
                ec.message());
    }
    return {};
  }
  if (auto done = mp4.finish(); !done) {
    return velto_base::fail(std::move(done.error()).context("finalize audio segment (moov)"));
  }
  // A segment about to be indexed must survive a crash of the machine.
  if (auto synced = iso::sync_to_disk(segment_path_); !synced) {
    return velto_base::fail(std::move(synced.error()).context("finalize audio segment (moov)"));
  }
  const qz_core::footage::Segment segment{
      .seq = seq_,
      .path = segment_path_,
      .start_ts = sample_instant(start_time_, samples_before_),
      .end_ts = sample_instant(start_time_, samples_before_ + samples_in_segment_)};
  if (!index_)
    return velto_base::fail(velto_base::Error("index closed").context("append audio segment index line"));
  if (auto appended = pipeline::append_index_line(*index_, segment); !appended) {
    return velto_base::fail(std::move(appended.error()).context("append audio segment index line"));
  }
  return {};
}

Status AudioSegmentWriter::finish() {
  Status result = finalize_segment();
  open_pending_ = false;
  index_.reset();
  return result;
}

Status write_m4a(std::span<const mft::Chunk> frames, const fs::path& path) {
  auto mp4 = VELTO_TRY(start_m4a(path));
  for (const mft::Chunk& frame : frames) {
    const std::span<const std::uint8_t> bytes =
        frame ? std::span<const std::uint8_t>(*frame) : std::span<const std::uint8_t>{};
    VELTO_TRY(write_aac_sample(mp4, bytes));
  }
  return mp4.finish();
}

}  // namespace qz_recorder::audio::writer
