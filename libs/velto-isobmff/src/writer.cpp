#include "velto_isobmff/writer.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "bytes.hpp"
#include "writer_internal.hpp"

namespace velto_isobmff {

using velto_base::fail;
using velto_base::Result;
using velto_base::Status;

namespace detail {

std::array<std::uint8_t, 16> mdat_header(std::uint64_t box_size) {
  std::array<std::uint8_t, 16> h{};
  ByteWriter w;
  if (box_size <= std::numeric_limits<std::uint32_t>::max()) {
    w.u32(static_cast<std::uint32_t>(box_size));
    w.fourcc("mdat");
    w.zeros(8);
  } else {
    w.u32(1);
    w.fourcc("mdat");
    w.u64(box_size);
  }
  std::copy(w.bytes().begin(), w.bytes().end(), h.begin());
  return h;
}

std::vector<std::uint8_t> chunk_offset_box(std::span<const std::uint64_t> offsets) {
  bool wide = std::any_of(offsets.begin(), offsets.end(),
                          [](std::uint64_t o) { return o > std::numeric_limits<std::uint32_t>::max(); });
  ByteWriter w;
  auto box = w.begin_full(wide ? FourCC("co64") : FourCC("stco"), 0, 0);
  w.u32(static_cast<std::uint32_t>(offsets.size()));
  for (auto o : offsets) {
    if (wide) {
      w.u64(o);
    } else {
      w.u32(static_cast<std::uint32_t>(o));
    }
  }
  w.end(box);
  return std::move(w.bytes());
}

Result<std::vector<std::uint8_t>> place_movie(
    std::uint64_t movie_at, const std::function<Result<std::vector<std::uint8_t>>(std::uint64_t)>& build) {
  // The box's size depends on the offsets only through their width (32 or 64 bits), and wider
  // offsets only push the media further: the size settles by the third try.
  std::uint64_t size = 0;
  for (int tries = 0; tries < 3; ++tries) {
    auto movie = VELTO_TRY(build(movie_at + size + kMdatHeaderSpace));
    if (movie.size() == size) return movie;
    size = movie.size();
  }
  return fail("the movie box's size does not settle");
}

}  // namespace detail

namespace {

using detail::ByteWriter;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

struct Run {
  std::uint32_t count;
  std::uint32_t value;
};

struct TrackState {
  std::uint32_t id = 0;
  TrackConfig config;
  bool video = false;
  std::vector<std::uint8_t> decoder_config;  // avcC record, or the AudioSpecificConfig

  std::vector<std::uint32_t> sizes;
  std::vector<Run> durations;  // stts runs
  std::vector<Run> offsets;    // ctts runs (values as signed 32-bit)
  bool any_offset = false;
  bool any_negative_offset = false;
  std::vector<std::uint32_t> sync;  // 1-based numbers of sync samples
  std::uint64_t total_duration = 0;
  std::uint32_t max_size = 0;

  std::vector<std::uint64_t> chunk_offsets;
  std::vector<std::uint32_t> chunk_samples;
  std::uint64_t chunk_duration = 0;  // of the open chunk
};

void push_run(std::vector<Run>& runs, std::uint32_t value) {
  if (!runs.empty() && runs.back().value == value && runs.back().count < kU32Max) {
    ++runs.back().count;
  } else {
    runs.push_back({1, value});
  }
}

// The language code packed as three 5-bit letters.
Result<std::uint16_t> packed_language(const std::string& lang) {
  if (lang.size() != 3) return fail(fmt::format("language {:?} is not three lower-case letters", lang));
  std::uint16_t v = 0;
  for (char c : lang) {
    if (c < 'a' || c > 'z') return fail(fmt::format("language {:?} is not three lower-case letters", lang));
    v = static_cast<std::uint16_t>((v << 5) | (c - 0x60));
  }
  return v;
}

std::uint64_t rescale(std::uint64_t v, std::uint32_t from, std::uint32_t to) {
  if (from == 0) return 0;
  unsigned __int128 r = (static_cast<unsigned __int128>(v) * to + from / 2) / from;
  return r > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(r);
}

void write_matrix(ByteWriter& w) {
  static constexpr std::uint32_t kIdentity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (auto v : kIdentity)
    w.u32(v);
}

std::uint16_t channel_count(std::uint8_t channel_config) {
  return channel_config == 7 ? 8 : channel_config;
}

void write_avc1(ByteWriter& w, const TrackState& t) {
  const auto& c = std::get<AvcTrackConfig>(t.config.sample_entry);
  auto entry = w.begin("avc1");
  w.zeros(6);
  w.u16(1);  // data_reference_index
  w.zeros(16);
  w.u16(c.width);
  w.u16(c.height);
  w.u32(0x00480000);  // 72 dpi
  w.u32(0x00480000);
  w.u32(0);
  w.u16(1);     // frame_count
  w.zeros(32);  // compressorname
  w.u16(0x0018);
  w.u16(0xFFFF);
  auto avcc = w.begin("avcC");
  w.bytes(t.decoder_config);
  w.end(avcc);
  w.end(entry);
}

// A descriptor of ISO/IEC 14496-1 with a one-byte length (all of ours are short).
void descriptor(ByteWriter& w, std::uint8_t tag, const std::vector<std::uint8_t>& body) {
  w.u8(tag);
  w.u8(static_cast<std::uint8_t>(body.size()));
  w.bytes(body);
}

void write_mp4a(ByteWriter& w, const TrackState& t) {
  const auto& c = std::get<AacTrackConfig>(t.config.sample_entry);
  auto entry = w.begin("mp4a");
  w.zeros(6);
  w.u16(1);  // data_reference_index
  w.zeros(8);
  w.u16(channel_count(c.channel_config));
  w.u16(16);  // samplesize
  w.u16(0);
  w.u16(0);
  std::uint32_t rate = sampling_frequency(c.freq_index);
  w.u32(rate <= 0xFFFF ? rate << 16 : 0);

  ByteWriter dsi;
  dsi.bytes(t.decoder_config);
  ByteWriter dcd;
  dcd.u8(0x40);  // objectTypeIndication: ISO/IEC 14496-3 audio
  dcd.u8(0x15);  // streamType audio (5), upStream 0, reserved 1
  dcd.u24(std::min<std::uint32_t>(t.max_size, 0xFFFFFF));
  dcd.u32(c.bitrate);  // maxBitrate
  dcd.u32(c.bitrate);  // avgBitrate
  descriptor(dcd, 0x05, dsi.bytes());
  ByteWriter es;
  es.u16(0);  // ES_ID
  es.u8(0);   // no dependence, URL or OCR stream
  descriptor(es, 0x04, dcd.bytes());
  descriptor(es, 0x06, {0x02});  // SLConfigDescriptor, predefined for MP4 files

  auto esds = w.begin_full("esds", 0, 0);
  descriptor(w, 0x03, es.bytes());
  w.end(esds);
  w.end(entry);
}

void write_run_table(ByteWriter& w, FourCC type, std::uint8_t version, const std::vector<Run>& runs) {
  auto box = w.begin_full(type, version, 0);
  w.u32(static_cast<std::uint32_t>(runs.size()));
  for (const auto& r : runs) {
    w.u32(r.count);
    w.u32(r.value);
  }
  w.end(box);
}

void write_stbl(ByteWriter& w, const TrackState& t, std::uint64_t shift) {
  auto stbl = w.begin("stbl");

  auto stsd = w.begin_full("stsd", 0, 0);
  w.u32(1);
  if (t.video) {
    write_avc1(w, t);
  } else {
    write_mp4a(w, t);
  }
  w.end(stsd);

  write_run_table(w, "stts", 0, t.durations);
  if (t.any_offset) write_run_table(w, "ctts", t.any_negative_offset ? 1 : 0, t.offsets);
  // Video always lists its sync samples; audio only when some sample is not one.
  if (t.video || t.sync.size() != t.sizes.size()) {
    auto stss = w.begin_full("stss", 0, 0);
    w.u32(static_cast<std::uint32_t>(t.sync.size()));
    for (auto n : t.sync)
      w.u32(n);
    w.end(stss);
  }

  // Sample-to-chunk: one entry per change in samples per chunk.
  auto stsc = w.begin_full("stsc", 0, 0);
  std::size_t count_at = w.size();
  w.u32(0);
  std::uint32_t entries = 0;
  for (std::size_t i = 0; i < t.chunk_samples.size(); ++i) {
    if (i == 0 || t.chunk_samples[i] != t.chunk_samples[i - 1]) {
      w.u32(static_cast<std::uint32_t>(i + 1));
      w.u32(t.chunk_samples[i]);
      w.u32(1);
      ++entries;
    }
  }
  w.put_u32(count_at, entries);
  w.end(stsc);

  auto stsz = w.begin_full("stsz", 0, 0);
  w.u32(0);  // sizes listed one by one
  w.u32(static_cast<std::uint32_t>(t.sizes.size()));
  for (auto s : t.sizes)
    w.u32(s);
  w.end(stsz);

  std::vector<std::uint64_t> offsets = t.chunk_offsets;
  for (auto& o : offsets)
    o += shift;
  w.bytes(detail::chunk_offset_box(offsets));
  w.end(stbl);
}

void write_trak(ByteWriter& w, const TrackState& t, std::uint32_t movie_timescale, std::uint16_t language,
                std::uint64_t shift) {
  auto trak = w.begin("trak");
  std::uint64_t movie_duration = rescale(t.total_duration, t.config.timescale, movie_timescale);

  bool tk_long = movie_duration > kU32Max;
  auto tkhd = w.begin_full("tkhd", tk_long ? 1 : 0, 0x000003);  // enabled, in movie
  if (tk_long) {
    w.u64(0);
    w.u64(0);
    w.u32(t.id);
    w.u32(0);
    w.u64(movie_duration);
  } else {
    w.u32(0);
    w.u32(0);
    w.u32(t.id);
    w.u32(0);
    w.u32(static_cast<std::uint32_t>(movie_duration));
  }
  w.zeros(8);
  w.u16(0);                     // layer
  w.u16(0);                     // alternate_group
  w.u16(t.video ? 0 : 0x0100);  // volume
  w.u16(0);
  write_matrix(w);
  if (t.video) {
    const auto& c = std::get<AvcTrackConfig>(t.config.sample_entry);
    w.u32(std::uint32_t{c.width} << 16);
    w.u32(std::uint32_t{c.height} << 16);
  } else {
    w.u32(0);
    w.u32(0);
  }
  w.end(tkhd);

  auto mdia = w.begin("mdia");
  bool md_long = t.total_duration > kU32Max;
  auto mdhd = w.begin_full("mdhd", md_long ? 1 : 0, 0);
  if (md_long) {
    w.u64(0);
    w.u64(0);
    w.u32(t.config.timescale);
    w.u64(t.total_duration);
  } else {
    w.u32(0);
    w.u32(0);
    w.u32(t.config.timescale);
    w.u32(static_cast<std::uint32_t>(t.total_duration));
  }
  w.u16(language);
  w.u16(0);
  w.end(mdhd);

  auto hdlr = w.begin_full("hdlr", 0, 0);
  w.u32(0);
  w.fourcc(t.video ? FourCC("vide") : FourCC("soun"));
  w.zeros(12);
  w.text(t.video ? "VideoHandler" : "SoundHandler");
  w.u8(0);
  w.end(hdlr);

  auto minf = w.begin("minf");
  if (t.video) {
    auto vmhd = w.begin_full("vmhd", 0, 1);
    w.zeros(8);
    w.end(vmhd);
  } else {
    auto smhd = w.begin_full("smhd", 0, 0);
    w.zeros(4);
    w.end(smhd);
  }
  auto dinf = w.begin("dinf");
  auto dref = w.begin_full("dref", 0, 0);
  w.u32(1);
  auto url = w.begin_full("url ", 0, 1);  // media in this file
  w.end(url);
  w.end(dref);
  w.end(dinf);
  write_stbl(w, t, shift);
  w.end(minf);
  w.end(mdia);
  w.end(trak);
}

// The movie box with every track's tables; chunk offsets in the tracks are counted from
// `shift` bytes before where they point.
Result<std::vector<std::uint8_t>> movie_box(const std::vector<TrackState>& tracks,
                                            std::uint32_t movie_timescale, std::uint64_t shift) {
  ByteWriter w;
  auto moov = w.begin("moov");
  std::uint64_t duration = 0;
  for (const auto& t : tracks) {
    duration = std::max(duration, rescale(t.total_duration, t.config.timescale, movie_timescale));
  }
  bool long_form = duration > kU32Max;
  auto mvhd = w.begin_full("mvhd", long_form ? 1 : 0, 0);
  if (long_form) {
    w.u64(0);
    w.u64(0);
    w.u32(movie_timescale);
    w.u64(duration);
  } else {
    w.u32(0);  // creation and modification times stay 0: the same input gives the same bytes
    w.u32(0);
    w.u32(movie_timescale);
    w.u32(static_cast<std::uint32_t>(duration));
  }
  w.u32(0x00010000);  // rate 1.0
  w.u16(0x0100);      // volume 1.0
  w.zeros(10);
  write_matrix(w);
  w.zeros(24);
  w.u32(static_cast<std::uint32_t>(tracks.size() + 1));  // next_track_ID
  w.end(mvhd);
  for (const auto& t : tracks) {
    write_trak(w, t, movie_timescale, *packed_language(t.config.language), shift);
  }
  if (w.size() > kU32Max) return fail("movie box larger than 4 GiB");
  w.end(moov);
  return std::move(w.bytes());
}

}  // namespace

struct Writer::State {
  OutputFile file;
  std::uint32_t movie_timescale = 0;
  std::uint64_t mdat_start = 0;
  std::vector<TrackState> tracks;
  std::uint32_t last_track = 0;  // track of the sample recorded last, 0 before the first
  bool finished = false;
  bool failed = false;

  // A writer that puts the movie first records the samples as they are planned, at offsets
  // counted from the start of the media; their bytes come after the movie box.
  bool movie_first = false;
  bool movie_written = false;
  std::uint64_t planned_bytes = 0;
  std::vector<Run> order;  // the tracks of the planned samples, in runs
  std::size_t order_at = 0;
  std::uint32_t order_done = 0;        // samples written of the run at order_at
  std::vector<std::uint32_t> written;  // per track, samples written

  explicit State(OutputFile f) : file(std::move(f)) {}

  Status usable() const {
    if (finished) return fail("the MP4 writer is already finished");
    if (failed) return fail("the MP4 writer failed earlier");
    return {};
  }
  Status fail_with(Status r) {
    if (!r) failed = true;
    return r;
  }

  Status check_sample(std::uint32_t track_id, std::size_t size) const {
    if (track_id == 0 || track_id > tracks.size()) return fail(fmt::format("no track with id {}", track_id));
    if (tracks[track_id - 1].sizes.size() >= kU32Max) return fail("too many samples in one track");
    if (size > kU32Max) return fail("sample larger than 4 GiB");
    return {};
  }

  // Adds a sample of `size` bytes at `offset` to its track's tables.
  void record(std::uint32_t track_id, std::uint64_t offset, std::uint32_t size, const SampleInfo& info) {
    TrackState& t = tracks[track_id - 1];
    bool new_chunk = t.chunk_offsets.empty() || last_track != track_id ||
                     chunk_is_full(t.chunk_duration, t.config.timescale);
    if (new_chunk) {
      t.chunk_offsets.push_back(offset);
      t.chunk_samples.push_back(0);
      t.chunk_duration = 0;
    }
    ++t.chunk_samples.back();
    t.chunk_duration += info.duration;
    last_track = track_id;

    t.sizes.push_back(size);
    t.max_size = std::max(t.max_size, size);
    push_run(t.durations, info.duration);
    push_run(t.offsets, static_cast<std::uint32_t>(info.composition_offset));
    if (info.composition_offset != 0) t.any_offset = true;
    if (info.composition_offset < 0) t.any_negative_offset = true;
    if (info.is_sync) t.sync.push_back(static_cast<std::uint32_t>(t.sizes.size()));
    t.total_duration += info.duration;
  }

  std::uint64_t planned_samples_left() const {
    std::uint64_t n = 0;
    for (std::size_t i = order_at; i < order.size(); ++i)
      n += order[i].count;
    return n - order_done;
  }
};

Writer::Writer(std::unique_ptr<State> state) : s_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

namespace {
std::vector<std::uint8_t> file_type_box(const FileType& file_type) {
  ByteWriter w;
  auto ftyp = w.begin("ftyp");
  w.fourcc(file_type.major_brand);
  w.u32(file_type.minor_version);
  for (auto b : file_type.compatible_brands)
    w.fourcc(b);
  w.end(ftyp);
  return std::move(w.bytes());
}
}  // namespace

Result<Writer> Writer::start(OutputFile file, const FileType& file_type, std::uint32_t movie_timescale) {
  if (movie_timescale == 0) return fail("movie timescale must not be 0");
  auto s = std::make_unique<State>(std::move(file));
  s->movie_timescale = movie_timescale;
  auto bytes = file_type_box(file_type);
  s->mdat_start = s->file.position() + bytes.size();
  auto header = detail::mdat_header(detail::kMdatHeaderSpace);
  bytes.insert(bytes.end(), header.begin(), header.end());
  VELTO_TRY(s->file.write(bytes));
  return Writer(std::move(s));
}

Result<Writer> Writer::start_movie_first(OutputFile file, const FileType& file_type,
                                         std::uint32_t movie_timescale) {
  if (movie_timescale == 0) return fail("movie timescale must not be 0");
  auto s = std::make_unique<State>(std::move(file));
  s->movie_timescale = movie_timescale;
  s->movie_first = true;
  VELTO_TRY(s->file.write(file_type_box(file_type)));
  return Writer(std::move(s));
}

Result<std::uint32_t> Writer::add_track(const TrackConfig& config) {
  VELTO_TRY(s_->usable());
  if (s_->movie_first && (s_->movie_written || !s_->order.empty()))
    return fail("tracks are added before the first sample is planned");
  if (config.timescale == 0) return fail("track timescale must not be 0");
  VELTO_TRY(packed_language(config.language));
  TrackState t;
  t.id = static_cast<std::uint32_t>(s_->tracks.size() + 1);
  t.config = config;
  if (const auto* avc = std::get_if<AvcTrackConfig>(&config.sample_entry)) {
    t.video = true;
    t.decoder_config = VELTO_TRY(avc_decoder_configuration(avc->sps, avc->pps));
  } else {
    const auto& aac = std::get<AacTrackConfig>(config.sample_entry);
    if (aac.object_type == 0 || aac.object_type > 95) {
      return fail(fmt::format("audio object type {} cannot be written", aac.object_type));
    }
    if (aac.freq_index > 12)
      return fail(fmt::format("sampling frequency index {} is out of range", aac.freq_index));
    if (aac.channel_config < 1 || aac.channel_config > 7) {
      return fail(fmt::format("channel configuration {} is out of range", aac.channel_config));
    }
    t.decoder_config = audio_specific_config(aac.object_type, aac.freq_index, aac.channel_config);
  }
  s_->tracks.push_back(std::move(t));
  s_->written.push_back(0);
  return s_->tracks.back().id;
}

Status Writer::plan_sample(std::uint32_t track_id, std::uint32_t size, const SampleInfo& info) {
  VELTO_TRY(s_->usable());
  if (!s_->movie_first) return fail("this MP4 writer writes its samples as they come");
  if (s_->movie_written) return fail("the movie box is written: no more samples can be planned");
  VELTO_TRY(s_->check_sample(track_id, size));
  s_->record(track_id, s_->planned_bytes, size, info);
  s_->planned_bytes += size;
  if (!s_->order.empty() && s_->order.back().value == track_id && s_->order.back().count < kU32Max) {
    ++s_->order.back().count;
  } else {
    s_->order.push_back({1, track_id});
  }
  return {};
}

Status Writer::write_movie() {
  VELTO_TRY(s_->usable());
  if (!s_->movie_first) return fail("this MP4 writer writes its movie box when it finishes");
  if (s_->movie_written) return fail("the movie box is already written");
  const std::uint64_t movie_at = s_->file.position();
  auto moov = detail::place_movie(
      movie_at, [&](std::uint64_t media_at) { return movie_box(s_->tracks, s_->movie_timescale, media_at); });
  if (!moov) return s_->fail_with(std::unexpected(std::move(moov.error())));
  s_->mdat_start = movie_at + moov->size();
  auto header = detail::mdat_header(detail::kMdatHeaderSpace + s_->planned_bytes);
  moov->insert(moov->end(), header.begin(), header.end());
  VELTO_TRY(s_->fail_with(s_->file.write(*moov)));
  s_->movie_written = true;
  return {};
}

Status Writer::write_sample(std::uint32_t track_id, std::span<const std::uint8_t> bytes,
                            const SampleInfo& info) {
  VELTO_TRY(s_->usable());
  VELTO_TRY(s_->check_sample(track_id, bytes.size()));
  if (s_->movie_first) {
    // The movie box lists every sample already: each must come as planned.
    if (!s_->movie_written) return fail("the movie box is written before the samples");
    if (s_->order_at == s_->order.size()) return fail("more samples than were planned");
    const Run& run = s_->order[s_->order_at];
    const std::uint32_t n = s_->written[track_id - 1];
    if (run.value != track_id || s_->tracks[track_id - 1].sizes[n] != bytes.size()) {
      return fail(fmt::format("sample {} of track {} ({} bytes) is not the one planned", n + 1, track_id,
                              bytes.size()));
    }
    VELTO_TRY(s_->fail_with(s_->file.write(bytes)));
    ++s_->written[track_id - 1];
    if (++s_->order_done == run.count) {
      ++s_->order_at;
      s_->order_done = 0;
    }
    return {};
  }
  std::uint64_t offset = s_->file.position();
  VELTO_TRY(s_->fail_with(s_->file.write(bytes)));
  s_->record(track_id, offset, static_cast<std::uint32_t>(bytes.size()), info);
  return {};
}

Status Writer::write_sample(std::uint32_t track_id, const Sample& sample) {
  return write_sample(track_id, sample.bytes,
                      SampleInfo{.duration = sample.duration,
                                 .composition_offset = sample.rendering_offset,
                                 .is_sync = sample.is_sync});
}

std::uint64_t Writer::media_bytes() const {
  if (s_->movie_first && !s_->movie_written) return 0;
  return s_->file.position() - s_->mdat_start - detail::kMdatHeaderSpace;
}

Status Writer::finish() {
  VELTO_TRY(s_->usable());
  auto done = [&]() -> Status {
    if (s_->movie_first) {
      if (!s_->movie_written) VELTO_TRY(write_movie());
      if (const auto left = s_->planned_samples_left(); left > 0)
        return fail(fmt::format("{} planned samples were not written", left));
      return s_->file.close();
    }
    const std::uint64_t mdat_size = s_->file.position() - s_->mdat_start;
    auto moov = VELTO_TRY(movie_box(s_->tracks, s_->movie_timescale, 0));
    VELTO_TRY(s_->file.write(moov));
    VELTO_TRY(s_->file.write_at(s_->mdat_start, detail::mdat_header(mdat_size)));
    return s_->file.close();
  }();
  if (!done) {
    s_->failed = true;
    return done;
  }
  s_->finished = true;
  return {};
}

}  // namespace velto_isobmff
