#include "velto_isobmff/reader.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "bytes.hpp"

namespace velto_isobmff {

using detail::ByteReader;
using velto_base::Error;
using velto_base::fail;
using velto_base::Result;
using velto_base::Status;

namespace {

// Boxes read into memory (movie, fragments, event messages) stay below this; nothing that a
// recorder or a cutter writes comes near it.
constexpr std::uint64_t kMaxBoxInMemory = 256ull << 20;
// "wave" boxes inside an audio sample entry, one in another; writers use one.
constexpr int kMaxWaveDepth = 8;

using Bytes = std::span<const std::uint8_t>;
using ChildFn = std::function<Status(FourCC type, Bytes body)>;

std::string larger_child_text(FourCC parent) {
  return fmt::format("{} box contains a box with a larger size than it", parent.str());
}

// Goes through the boxes inside `payload`, checking each declared size against what the parent
// holds. A size of 0 runs to the end of the parent; a tail too short for a box header is ignored
// (some writers pad containers with zeros).
Status for_each_child(Bytes payload, FourCC parent, const ChildFn& fn) {
  std::size_t pos = 0;
  while (payload.size() - pos >= 8) {
    ByteReader r(payload.subspan(pos));
    std::uint64_t size = r.u32();
    FourCC type = r.fourcc();
    std::uint64_t header = 8;
    if (size == 1) {
      if (r.remaining() < 8) return fail(larger_child_text(parent));
      size = r.u64();
      header = 16;
      if (size < 16) {
        return fail(fmt::format("box {} inside {} declares a 64-bit size of {} bytes, below 16", type.str(),
                                parent.str(), size));
      }
    } else if (size == 0) {
      size = payload.size() - pos;
    } else if (size < 8) {
      return fail(fmt::format("box {} inside {} declares an invalid size of {} bytes", type.str(),
                              parent.str(), size));
    }
    if (size > payload.size() - pos) return fail(larger_child_text(parent));
    VELTO_TRY(fn(type, payload.subspan(pos + header, static_cast<std::size_t>(size - header))));
    pos += static_cast<std::size_t>(size);
  }
  return {};
}

std::unexpected<Error> too_short(FourCC type) {
  return fail(fmt::format("{} box is too short", type.str()));
}

Status check_version(FourCC type, std::uint8_t version, std::uint8_t max) {
  if (version > max) return fail(fmt::format("{} box has unsupported version {}", type.str(), version));
  return {};
}

// A table of `count` entries of `entry_size` bytes must fit in what is left of its box.
Status check_table(FourCC type, const ByteReader& r, std::uint64_t count, std::uint64_t entry_size) {
  if (r.overrun()) return too_short(type);
  if (count > r.remaining() / entry_size) {
    return fail(fmt::format("{} box declares {} entries but holds only {}", type.str(), count,
                            r.remaining() / entry_size));
  }
  return {};
}

std::unexpected<Error> missing(FourCC parent, FourCC child) {
  return fail(fmt::format("{} box has no {} box", parent.str(), child.str()));
}

// ---- sample descriptions ----

Result<AvcDecoderConfig> parse_avcc(Bytes body) {
  ByteReader r(body);
  AvcDecoderConfig c;
  c.version = r.u8();
  c.profile = r.u8();
  c.compatibility = r.u8();
  c.level = r.u8();
  c.length_size = static_cast<std::uint8_t>((r.u8() & 3) + 1);
  unsigned n_sps = r.u8() & 0x1F;
  for (unsigned i = 0; i < n_sps && !r.overrun(); ++i) {
    auto len = r.u16();
    auto b = r.bytes(len);
    c.sps.emplace_back(b.begin(), b.end());
  }
  unsigned n_pps = r.u8();
  for (unsigned i = 0; i < n_pps && !r.overrun(); ++i) {
    auto len = r.u16();
    auto b = r.bytes(len);
    c.pps.emplace_back(b.begin(), b.end());
  }
  if (r.overrun()) return too_short("avcC");
  return c;
}

Result<AvcSampleEntry> parse_avc1(Bytes body) {
  ByteReader r(body);
  r.skip(24);
  AvcSampleEntry e;
  e.width = r.u16();
  e.height = r.u16();
  r.skip(50);
  if (r.overrun()) return too_short("avc1");
  VELTO_TRY(for_each_child(r.rest(), "avc1", [&](FourCC type, Bytes b) -> Status {
    if (type == FourCC("avcC") && !e.config) e.config = VELTO_TRY(parse_avcc(b));
    return {};
  }));
  return e;
}

// A descriptor of ISO/IEC 14496-1: a tag and a length of up to four 7-bit groups.
struct Descriptor {
  std::uint8_t tag;
  Bytes body;
};

Result<Descriptor> next_descriptor(ByteReader& r) {
  Descriptor d{r.u8(), {}};
  std::uint32_t len = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint8_t b = r.u8();
    len = (len << 7) | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  if (r.overrun() || len > r.remaining()) return fail("esds box holds a descriptor larger than the box");
  d.body = r.bytes(len);
  return d;
}

// Reads bits from the front of a byte span, most significant first.
class BitReader {
 public:
  explicit BitReader(Bytes b) : b_(b) {}
  bool has(std::size_t n) const { return pos_ + n <= b_.size() * 8; }
  std::uint32_t take(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos_)
      v = (v << 1) | ((b_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
    return v;
  }

 private:
  Bytes b_;
  std::size_t pos_ = 0;
};

Result<AudioSpecificConfig> parse_asc(Bytes body) {
  BitReader bits(body);
  AudioSpecificConfig a;
  if (!bits.has(5)) return fail("AudioSpecificConfig is too short");
  std::uint32_t aot = bits.take(5);
  if (aot == 31) {
    if (!bits.has(6)) return fail("AudioSpecificConfig is too short");
    aot = 32 + bits.take(6);
  }
  a.object_type = static_cast<std::uint8_t>(aot);
  if (!bits.has(4)) return fail("AudioSpecificConfig is too short");
  a.freq_index = static_cast<std::uint8_t>(bits.take(4));
  if (a.freq_index == 15) {
    if (!bits.has(24)) return fail("AudioSpecificConfig is too short");
    a.explicit_frequency = bits.take(24);
  }
  if (!bits.has(4)) return fail("AudioSpecificConfig is too short");
  a.channel_config = static_cast<std::uint8_t>(bits.take(4));
  return a;
}

Result<EsDescriptor> parse_esds(Bytes body) {
  ByteReader r(body);
  VELTO_TRY(check_version("esds", r.u8(), 0));
  r.skip(3);
  EsDescriptor es;
  while (r.remaining() > 0) {
    auto d = VELTO_TRY(next_descriptor(r));
    if (d.tag != 0x03) continue;  // ES_Descriptor
    ByteReader er(d.body);
    er.skip(2);  // ES_ID
    std::uint8_t flags = er.u8();
    if (flags & 0x80) er.skip(2);        // dependsOn_ES_ID
    if (flags & 0x40) er.skip(er.u8());  // URL
    if (flags & 0x20) er.skip(2);        // OCR_ES_Id
    if (er.overrun()) return fail("esds box holds a short ES descriptor");
    while (er.remaining() > 0) {
      auto dc = VELTO_TRY(next_descriptor(er));
      if (dc.tag != 0x04) continue;  // DecoderConfigDescriptor
      ByteReader cr(dc.body);
      es.object_type_indication = cr.u8();
      es.stream_type = static_cast<std::uint8_t>(cr.u8() >> 2);
      es.buffer_size = cr.u24();
      es.max_bitrate = cr.u32();
      es.avg_bitrate = cr.u32();
      if (cr.overrun()) return fail("esds box holds a short decoder configuration");
      while (cr.remaining() > 0) {
        auto dsi = VELTO_TRY(next_descriptor(cr));
        if (dsi.tag == 0x05 && !es.audio_config) es.audio_config = VELTO_TRY(parse_asc(dsi.body));
      }
      break;
    }
    break;
  }
  return es;
}

Result<Mp4aSampleEntry> parse_mp4a(Bytes body) {
  ByteReader r(body);
  r.skip(8);
  std::uint16_t version = r.u16();
  r.skip(6);
  Mp4aSampleEntry e;
  e.channel_count = r.u16();
  e.sample_size = r.u16();
  r.skip(4);
  e.sample_rate = r.u32() >> 16;
  if (version == 1) r.skip(16);  // QuickTime sound description v1
  if (version == 2) r.skip(36);
  if (r.overrun()) return too_short("mp4a");
  // QuickTime wraps the esds in a "wave" box, which may hold another: each level is a call, so the
  // depth is bounded before a crafted file can use up the stack.
  int depth = 0;
  std::function<Status(FourCC, Bytes)> child = [&](FourCC type, Bytes b) -> Status {
    if (type == FourCC("esds") && !e.esds) e.esds = VELTO_TRY(parse_esds(b));
    if (type == FourCC("wave")) {
      if (depth == kMaxWaveDepth)
        return fail(fmt::format("wave boxes nested deeper than {} levels", kMaxWaveDepth));
      ++depth;
      Status inner = for_each_child(b, "wave", child);
      --depth;
      return inner;
    }
    return {};
  };
  VELTO_TRY(for_each_child(r.rest(), "mp4a", child));
  return e;
}

}  // namespace

// Fills a Reader from the boxes; a friend of Reader and Track.
struct ReaderAccess {
  Reader& reader;

  // ---- sample tables ----

  static Status parse_stsd(Bytes body, Track& t) {
    ByteReader r(body);
    VELTO_TRY(check_version("stsd", r.u8(), 1));
    r.skip(3);
    std::uint32_t count = r.u32();
    VELTO_TRY(check_table("stsd", r, count, 8));
    std::uint32_t seen = 0;
    return for_each_child(r.rest(), "stsd", [&](FourCC type, Bytes b) -> Status {
      if (seen++ >= count) return {};
      if (type == FourCC("avc1") && !t.avc_) t.avc_ = VELTO_TRY(parse_avc1(b));
      if (type == FourCC("mp4a") && !t.mp4a_) t.mp4a_ = VELTO_TRY(parse_mp4a(b));
      return {};
    });
  }

  static Status parse_stts(Bytes body, detail::SampleTables& st) {
    ByteReader r(body);
    VELTO_TRY(check_version("stts", r.u8(), 0));
    r.skip(3);
    std::uint32_t count = r.u32();
    VELTO_TRY(check_table("stts", r, count, 8));
    std::uint64_t sample = 0;
    unsigned __int128 time = 0;
    st.time_runs.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t n = r.u32();
      std::uint32_t delta = r.u32();
      if (n == 0) continue;
      constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
      st.time_runs.push_back({sample, n, delta, time > kMax ? kMax : static_cast<std::uint64_t>(time)});
      sample += n;
      time += static_cast<unsigned __int128>(n) * delta;
    }
    st.timed_samples = sample;
    return {};
  }

  static Status parse_ctts(Bytes body, detail::SampleTables& st) {
    ByteReader r(body);
    VELTO_TRY(check_version("ctts", r.u8(), 1));
    r.skip(3);
    std::uint32_t count = r.u32();
    VELTO_TRY(check_table("ctts", r, count, 8));
    st.has_offsets = true;
    std::uint64_t sample = 0;
    st.offset_runs.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t n = r.u32();
      auto offset = static_cast<std::int32_t>(r.u32());
      if (n == 0) continue;
      st.offset_runs.push_back({sample, n, offset});
      sample += n;
    }
    st.offset_samples = sample;
    return {};
  }

  static Status parse_stss(Bytes body, detail::SampleTables& st) {
    ByteReader r(body);
    VELTO_TRY(check_version("stss", r.u8(), 0));
    r.skip(3);
    std::uint32_t count = r.u32();
    VELTO_TRY(check_table("stss", r, count, 4));
    st.has_sync_table = true;
    st.sync.resize(count);
    for (auto& s : st.sync)
      s = r.u32();
    std::sort(st.sync.begin(), st.sync.end());
    return {};
  }

  struct RawChunkRun {
    std::uint32_t first_chunk;
    std::uint32_t samples_per_chunk;
  };

  static Result<std::vector<RawChunkRun>> parse_stsc(Bytes body) {
    ByteReader r(body);
    VELTO_TRY(check_version("stsc", r.u8(), 0));
    r.skip(3);
    std::uint32_t count = r.u32();
    VELTO_TRY(check_table("stsc", r, count, 12));
    std::vector<RawChunkRun> runs(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      runs[i].first_chunk = r.u32();
      runs[i].samples_per_chunk = r.u32();
      r.skip(4);  // sample_description_index
      if (i == 0 && runs[i].first_chunk != 1) return fail("stsc box does not start at chunk 1");
      if (i > 0 && runs[i].first_chunk <= runs[i - 1].first_chunk) {
        return fail("stsc box entries are not in chunk order");
      }
    }
    return runs;
  }

  static Status parse_stsz(Bytes body, detail::SampleTables& st) {
    ByteReader r(body);
    VELTO_TRY(check_version("stsz", r.u8(), 0));
    r.skip(3);
    st.common_size = r.u32();
    st.size_count = r.u32();
    if (r.overrun()) return too_short("stsz");
    if (st.common_size != 0) return {};
    VELTO_TRY(check_table("stsz", r, st.size_count, 4));
    st.sizes.resize(st.size_count);
    st.size_prefix.resize(std::size_t{st.size_count} + 1);
    for (std::uint32_t i = 0; i < st.size_count; ++i) {
      st.sizes[i] = r.u32();
      st.size_prefix[i + 1] = st.size_prefix[i] + st.sizes[i];
    }
    return {};
  }

  static Status parse_chunk_offsets(FourCC type, Bytes body, detail::SampleTables& st) {
    bool wide = type == FourCC("co64");
    ByteReader r(body);
    VELTO_TRY(check_version(type, r.u8(), 0));
    r.skip(3);
    std::uint32_t count = r.u32();
    VELTO_TRY(check_table(type, r, count, wide ? 8 : 4));
    st.chunk_offsets.resize(count);
    for (auto& o : st.chunk_offsets)
      o = wide ? r.u64() : r.u32();
    return {};
  }

  static Status parse_stbl(Bytes body, Track& t) {
    detail::SampleTables& st = t.tables_;
    bool stsd = false, stts = false, stsz = false, stco = false;
    std::optional<std::vector<RawChunkRun>> stsc;
    VELTO_TRY(for_each_child(body, "stbl", [&](FourCC type, Bytes b) -> Status {
      if (type == FourCC("stsd") && !stsd) {
        stsd = true;
        return parse_stsd(b, t);
      }
      if (type == FourCC("stts") && !stts) {
        stts = true;
        return parse_stts(b, st);
      }
      if (type == FourCC("ctts") && !st.has_offsets) return parse_ctts(b, st);
      if (type == FourCC("stss") && !st.has_sync_table) return parse_stss(b, st);
      if (type == FourCC("stsc") && !stsc) {
        stsc = VELTO_TRY(parse_stsc(b));
        return {};
      }
      if (type == FourCC("stsz") && !stsz) {
        stsz = true;
        return parse_stsz(b, st);
      }
      if ((type == FourCC("stco") || type == FourCC("co64")) && !stco) {
        stco = true;
        return parse_chunk_offsets(type, b, st);
      }
      return {};
    }));
    if (!stsd) return missing("stbl", "stsd");
    if (!stts) return missing("stbl", "stts");
    if (!stsc) return missing("stbl", "stsc");
    if (!stsz) return missing("stbl", "stsz");
    if (!stco) return missing("stbl", "stco");

    // Chunk runs with their chunk ranges and first samples; a run that starts past the last chunk
    // describes nothing.
    auto chunks = static_cast<std::uint32_t>(st.chunk_offsets.size());
    std::uint64_t sample = 0;
    for (std::size_t i = 0; i < stsc->size(); ++i) {
      const auto& run = (*stsc)[i];
      if (run.first_chunk > chunks) break;
      std::uint32_t last = i + 1 < stsc->size() ? std::min((*stsc)[i + 1].first_chunk - 1, chunks) : chunks;
      st.chunk_runs.push_back({run.first_chunk, last, run.samples_per_chunk, sample});
      sample += std::uint64_t{last - run.first_chunk + 1} * run.samples_per_chunk;
    }
    t.sample_count_ = st.size_count;
    return {};
  }

  // ---- movie ----

  static Status parse_mdia(Bytes body, Track& t) {
    bool mdhd = false, hdlr = false, stbl = false;
    VELTO_TRY(for_each_child(body, "mdia", [&](FourCC type, Bytes b) -> Status {
      if (type == FourCC("mdhd") && !mdhd) {
        mdhd = true;
        ByteReader r(b);
        std::uint8_t version = r.u8();
        VELTO_TRY(check_version("mdhd", version, 1));
        r.skip(3);
        r.skip(version == 1 ? 16 : 8);
        t.timescale_ = r.u32();
        t.media_duration_ = version == 1 ? r.u64() : r.u32();
        std::uint16_t lang = r.u16();
        if (r.overrun()) return too_short("mdhd");
        for (int shift = 10; shift >= 0; shift -= 5) {
          t.language_.push_back(static_cast<char>(((lang >> shift) & 0x1F) + 0x60));
        }
      } else if (type == FourCC("hdlr") && !hdlr) {
        hdlr = true;
        ByteReader r(b);
        r.skip(8);
        t.handler_type_ = r.fourcc();
        if (r.overrun()) return too_short("hdlr");
      } else if (type == FourCC("minf") && !stbl) {
        return for_each_child(b, "minf", [&](FourCC ct, Bytes cb) -> Status {
          if (ct != FourCC("stbl") || stbl) return {};
          stbl = true;
          return parse_stbl(cb, t);
        });
      }
      return {};
    }));
    if (!mdhd) return missing("mdia", "mdhd");
    if (!hdlr) return missing("mdia", "hdlr");
    if (!stbl) return missing("minf", "stbl");
    return {};
  }

  static Result<Track> parse_trak(Bytes body) {
    Track t;
    bool tkhd = false, mdia = false;
    std::uint32_t tk_width = 0, tk_height = 0;
    VELTO_TRY(for_each_child(body, "trak", [&](FourCC type, Bytes b) -> Status {
      if (type == FourCC("tkhd") && !tkhd) {
        tkhd = true;
        ByteReader r(b);
        std::uint8_t version = r.u8();
        VELTO_TRY(check_version("tkhd", version, 1));
        r.skip(3);
        r.skip(version == 1 ? 16 : 8);
        t.track_id_ = r.u32();
        r.skip(4);
        r.skip(version == 1 ? 8 : 4);
        r.skip(8 + 8 + 36);  // reserved, layer, group, volume, reserved, matrix
        tk_width = r.u32();
        tk_height = r.u32();
        if (r.overrun()) return too_short("tkhd");
      } else if (type == FourCC("mdia") && !mdia) {
        mdia = true;
        return parse_mdia(b, t);
      }
      return {};
    }));
    if (!tkhd) return missing("trak", "tkhd");
    if (!mdia) return missing("trak", "mdia");
    if (t.avc_) {
      t.width_ = t.avc_->width;
      t.height_ = t.avc_->height;
    } else {
      t.width_ = static_cast<std::uint16_t>(tk_width >> 16);
      t.height_ = static_cast<std::uint16_t>(tk_height >> 16);
    }
    return t;
  }

  Status parse_moov(Bytes body) {
    bool mvhd = false;
    std::map<std::uint32_t, Track> tracks;
    std::vector<TrackExtends> trex;
    std::uint32_t timescale = 0;
    std::uint64_t duration = 0;
    VELTO_TRY(for_each_child(body, "moov", [&](FourCC type, Bytes b) -> Status {
      if (type == FourCC("mvhd") && !mvhd) {
        mvhd = true;
        ByteReader r(b);
        std::uint8_t version = r.u8();
        VELTO_TRY(check_version("mvhd", version, 1));
        r.skip(3);
        r.skip(version == 1 ? 16 : 8);
        timescale = r.u32();
        duration = version == 1 ? r.u64() : r.u32();
        if (r.overrun()) return too_short("mvhd");
      } else if (type == FourCC("trak")) {
        auto t = VELTO_TRY(parse_trak(b));
        std::uint32_t id = t.track_id_;
        if (!tracks.emplace(id, std::move(t)).second) return fail(fmt::format("duplicate track id {}", id));
      } else if (type == FourCC("mvex")) {
        return for_each_child(b, "mvex", [&](FourCC ct, Bytes cb) -> Status {
          if (ct != FourCC("trex")) return {};
          ByteReader r(cb);
          VELTO_TRY(check_version("trex", r.u8(), 0));
          r.skip(3);
          TrackExtends x;
          x.track_id = r.u32();
          x.default_sample_description_index = r.u32();
          x.default_sample_duration = r.u32();
          x.default_sample_size = r.u32();
          x.default_sample_flags = r.u32();
          if (r.overrun()) return too_short("trex");
          trex.push_back(x);
          return {};
        });
      }
      return {};
    }));
    if (!mvhd) return missing("moov", "mvhd");
    reader.movie_timescale_ = timescale;
    reader.movie_duration_ = duration;
    reader.tracks_ = std::move(tracks);
    reader.trex_ = std::move(trex);
    return {};
  }

  // ---- fragments and event messages ----

  static Result<TrackFragment> parse_traf(Bytes body) {
    TrackFragment f;
    bool tfhd = false;
    VELTO_TRY(for_each_child(body, "traf", [&](FourCC type, Bytes b) -> Status {
      ByteReader r(b);
      if (type == FourCC("tfhd") && !tfhd) {
        tfhd = true;
        r.u8();
        std::uint32_t flags = r.u24();
        f.track_id = r.u32();
        if (flags & 0x000001) f.base_data_offset = r.u64();
        if (flags & 0x000002) r.skip(4);  // sample_description_index
        if (flags & 0x000008) f.default_sample_duration = r.u32();
        if (flags & 0x000010) f.default_sample_size = r.u32();
        if (flags & 0x000020) f.default_sample_flags = r.u32();
        if (r.overrun()) return too_short("tfhd");
      } else if (type == FourCC("tfdt") && !f.base_media_decode_time) {
        std::uint8_t version = r.u8();
        VELTO_TRY(check_version("tfdt", version, 1));
        r.skip(3);
        f.base_media_decode_time = version == 1 ? r.u64() : r.u32();
        if (r.overrun()) return too_short("tfdt");
      } else if (type == FourCC("trun")) {
        VELTO_TRY(check_version("trun", r.u8(), 1));
        std::uint32_t flags = r.u24();
        TrackRun run;
        run.sample_count = r.u32();
        if (flags & 0x000001) run.data_offset = static_cast<std::int32_t>(r.u32());
        if (flags & 0x000004) r.skip(4);  // first_sample_flags
        std::uint64_t per_sample =
            4u * (((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) + ((flags >> 11) & 1));
        if (per_sample > 0) VELTO_TRY(check_table("trun", r, run.sample_count, per_sample));
        if (r.overrun()) return too_short("trun");
        f.runs.push_back(run);
      }
      return {};
    }));
    if (!tfhd) return missing("traf", "tfhd");
    return f;
  }

  Status parse_moof(Bytes body, std::uint64_t offset) {
    MovieFragment m;
    m.offset = offset;
    VELTO_TRY(for_each_child(body, "moof", [&](FourCC type, Bytes b) -> Status {
      if (type == FourCC("mfhd")) {
        ByteReader r(b);
        r.skip(4);
        m.sequence_number = r.u32();
        if (r.overrun()) return too_short("mfhd");
      } else if (type == FourCC("traf")) {
        m.track_fragments.push_back(VELTO_TRY(parse_traf(b)));
      }
      return {};
    }));
    reader.fragments_.push_back(std::move(m));
    return {};
  }

  Status parse_emsg(Bytes body) {
    ByteReader r(body);
    EventMessage e;
    e.version = r.u8();
    VELTO_TRY(check_version("emsg", e.version, 1));
    r.skip(3);
    if (e.version == 0) {
      e.scheme_id_uri = r.cstring();
      e.value = r.cstring();
      e.timescale = r.u32();
      e.presentation_time = r.u32();
      e.event_duration = r.u32();
      e.id = r.u32();
    } else {
      e.timescale = r.u32();
      e.presentation_time = r.u64();
      e.event_duration = r.u32();
      e.id = r.u32();
      e.scheme_id_uri = r.cstring();
      e.value = r.cstring();
    }
    if (r.overrun()) return too_short("emsg");
    auto rest = r.rest();
    e.message_data.assign(rest.begin(), rest.end());
    reader.emsgs_.push_back(std::move(e));
    return {};
  }

  Status parse_ftyp(Bytes body) {
    ByteReader r(body);
    FileType ft;
    ft.major_brand = r.fourcc();
    ft.minor_version = r.u32();
    if (r.overrun()) return too_short("ftyp");
    while (r.remaining() >= 4)
      ft.compatible_brands.push_back(r.fourcc());
    reader.file_type_ = std::move(ft);
    return {};
  }

  // ---- the top-level scan ----

  Status scan() {
    InputFile& file = reader.file_;
    const std::uint64_t size = reader.size_;
    bool ftyp = false, moov = false;
    std::uint64_t pos = 0;
    std::vector<std::uint8_t> body;
    while (pos < size) {
      if (size - pos < 8) return fail(fmt::format("truncated box header at offset {}", pos));
      std::uint8_t h[16];
      file.seek(pos);
      VELTO_TRY(file.read_exact({h, 8}));
      ByteReader hr({h, 8});
      std::uint64_t box_size = hr.u32();
      FourCC type = hr.fourcc();
      std::uint64_t header = 8;
      if (box_size == 1) {
        if (size - pos < 16) return fail(fmt::format("truncated box header at offset {}", pos));
        VELTO_TRY(file.read_exact({h + 8, 8}));
        box_size = ByteReader({h + 8, 8}).u64();
        header = 16;
        if (box_size < 16) {
          return fail(fmt::format("box {} at offset {} declares a 64-bit size of {} bytes, below 16",
                                  type.str(), pos, box_size));
        }
      } else if (box_size == 0) {
        break;  // runs to the end of the file; nothing after it is read
      } else if (box_size < 8) {
        return fail(fmt::format("box {} at offset {} declares an invalid size of {} bytes", type.str(), pos,
                                box_size));
      }
      if (box_size > size) return fail("file contains a box with a larger size than it");

      bool read = type == FourCC("ftyp") || type == FourCC("moov") || type == FourCC("moof") ||
                  type == FourCC("emsg");
      if (read) {
        if (box_size > size - pos) {
          return fail(fmt::format("{} box at offset {} runs past the end of the file", type.str(), pos));
        }
        if (box_size - header > kMaxBoxInMemory) {
          return fail(fmt::format("{} box of {} bytes is too large to read", type.str(), box_size));
        }
        body.resize(static_cast<std::size_t>(box_size - header));
        VELTO_TRY(file.read_exact(body));
        if (type == FourCC("ftyp")) {
          VELTO_TRY(parse_ftyp(body));
          ftyp = true;
        } else if (type == FourCC("moov")) {
          VELTO_TRY(parse_moov(body));
          moov = true;
        } else if (type == FourCC("moof")) {
          VELTO_TRY(parse_moof(body, pos));
        } else {
          VELTO_TRY(parse_emsg(body));
        }
      }
      pos += box_size;  // box_size <= size and pos < size, so this cannot overflow
    }
    if (!ftyp) return fail("file has no ftyp box");
    if (!moov) return fail("file has no moov box");
    if (reader.tracks_.contains(0)) return fail("illegal track id 0");

    for (const auto& m : reader.fragments_) {
      for (const auto& f : m.track_fragments) {
        auto it = reader.tracks_.find(f.track_id);
        if (it == reader.tracks_.end()) {
          return fail(fmt::format("track fragment for unknown track id {}", f.track_id));
        }
        Track& t = it->second;
        if (!t.has_fragments_) {
          t.has_fragments_ = true;
          t.sample_count_ = 0;
        }
        for (const auto& run : f.runs) {
          if (run.sample_count > std::numeric_limits<std::uint32_t>::max() - t.sample_count_) {
            return fail(fmt::format("track {} has too many samples in its fragments", f.track_id));
          }
          t.sample_count_ += run.sample_count;
        }
      }
    }
    for (auto& [id, t] : reader.tracks_) {
      for (const auto& x : reader.trex_) {
        if (x.track_id == id) t.default_sample_duration_ = x.default_sample_duration;
      }
    }
    return {};
  }
};

// ---- Track ----

Result<std::span<const std::uint8_t>> Track::first_sps() const {
  if (!avc_) return fail("track has no avc1 sample entry");
  if (!avc_->config) return fail("avc1 sample entry has no avcC box");
  if (avc_->config->sps.empty()) return fail("avcC box holds no SPS");
  return std::span<const std::uint8_t>(avc_->config->sps.front());
}

Result<std::span<const std::uint8_t>> Track::first_pps() const {
  if (!avc_) return fail("track has no avc1 sample entry");
  if (!avc_->config) return fail("avc1 sample entry has no avcC box");
  if (avc_->config->pps.empty()) return fail("avcC box holds no PPS");
  return std::span<const std::uint8_t>(avc_->config->pps.front());
}

Result<const AudioSpecificConfig*> Track::audio_config() const {
  if (!mp4a_) return fail("track has no mp4a sample entry");
  if (!mp4a_->esds) return fail("mp4a sample entry has no esds box");
  if (!mp4a_->esds->audio_config) return fail("esds box has no AudioSpecificConfig");
  return &*mp4a_->esds->audio_config;
}

Result<std::uint8_t> Track::audio_object_type() const {
  auto asc = VELTO_TRY(audio_config());
  // The object types of ISO/IEC 14496-3; 0 is none, 31 the escape, 10, 11 and 18 are reserved.
  std::uint8_t t = asc->object_type;
  if (t == 0 || t == 10 || t == 11 || t == 18 || t == 31 || t > 46) return fail("invalid audio object type");
  return t;
}

Result<std::uint8_t> Track::sampling_frequency_index() const {
  auto asc = VELTO_TRY(audio_config());
  if (asc->freq_index > 12) return fail("invalid sampling frequency index");
  return asc->freq_index;
}

Result<std::uint8_t> Track::channel_configuration() const {
  auto asc = VELTO_TRY(audio_config());
  if (asc->channel_config < 1 || asc->channel_config > 7) return fail("invalid channel configuration");
  return asc->channel_config;
}

std::uint32_t Track::bitrate() const {
  return mp4a_ && mp4a_->esds ? mp4a_->esds->avg_bitrate : 0;
}

// ---- Reader ----

Result<Reader> Reader::open(const std::filesystem::path& path) {
  auto file = InputFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()).context(fmt::format("open {}", path.string())));
  Reader reader(std::move(*file));
  reader.size_ = VELTO_TRY(reader.file_.length());
  VELTO_TRY(ReaderAccess{reader}.scan());
  return reader;
}

const Track* Reader::track(std::uint32_t track_id) const {
  auto it = tracks_.find(track_id);
  return it == tracks_.end() ? nullptr : &it->second;
}

Result<std::optional<SampleEntry>> Reader::sample_entry(std::uint32_t track_id, std::uint32_t index) const {
  const Track* t = track(track_id);
  if (!t) return fail(fmt::format("no track with id {}", track_id));
  const detail::SampleTables& st = t->tables_;
  if (index == 0 || index > st.size_count) return std::nullopt;
  const std::uint64_t s = index - 1;  // 0-based

  // Chunk: the last run starting at or before the sample.
  auto run = std::upper_bound(st.chunk_runs.begin(), st.chunk_runs.end(), s,
                              [](std::uint64_t v, const auto& r) { return v < r.first_sample; });
  if (run == st.chunk_runs.begin()) return std::nullopt;
  --run;
  if (run->samples_per_chunk == 0) return std::nullopt;
  std::uint64_t chunk_in_run = (s - run->first_sample) / run->samples_per_chunk;
  std::uint64_t chunk = run->first_chunk + chunk_in_run;
  if (chunk > run->last_chunk) return std::nullopt;  // beyond the chunk offset table
  std::uint64_t chunk_first = run->first_sample + chunk_in_run * run->samples_per_chunk;

  std::uint32_t size = st.common_size != 0 ? st.common_size : st.sizes[s];
  unsigned __int128 in_chunk = st.common_size != 0
                                   ? static_cast<unsigned __int128>(s - chunk_first) * st.common_size
                                   : st.size_prefix[s] - st.size_prefix[chunk_first];
  unsigned __int128 offset = st.chunk_offsets[chunk - 1] + in_chunk;
  if (offset + size > size_) {
    return fail(fmt::format("sample {} of track {} lies outside the file", index, track_id));
  }

  SampleEntry out;
  out.offset = static_cast<std::uint64_t>(offset);
  out.size = size;
  auto trun = std::upper_bound(st.time_runs.begin(), st.time_runs.end(), s,
                               [](std::uint64_t v, const auto& r) { return v < r.first_sample; });
  if (s >= st.timed_samples || trun == st.time_runs.begin()) {
    return fail(fmt::format("stts box does not cover sample {} of track {}", index, track_id));
  }
  --trun;
  unsigned __int128 start =
      trun->first_time + static_cast<unsigned __int128>(s - trun->first_sample) * trun->delta;
  if (start > std::numeric_limits<std::uint64_t>::max()) {
    return fail(fmt::format("decode time of sample {} of track {} is out of range", index, track_id));
  }
  out.start_time = static_cast<std::uint64_t>(start);
  out.duration = trun->delta;

  if (st.has_offsets) {
    auto orun = std::upper_bound(st.offset_runs.begin(), st.offset_runs.end(), s,
                                 [](std::uint64_t v, const auto& r) { return v < r.first_sample; });
    if (s >= st.offset_samples || orun == st.offset_runs.begin()) {
      return fail(fmt::format("ctts box does not cover sample {} of track {}", index, track_id));
    }
    out.rendering_offset = std::prev(orun)->offset;
  }
  out.is_sync = !st.has_sync_table || std::binary_search(st.sync.begin(), st.sync.end(), index);
  return out;
}

Result<std::optional<Sample>> Reader::read_sample(std::uint32_t track_id, std::uint32_t index) {
  auto entry = VELTO_TRY(sample_entry(track_id, index));
  if (!entry) return std::nullopt;
  Sample out;
  out.start_time = entry->start_time;
  out.duration = entry->duration;
  out.rendering_offset = entry->rendering_offset;
  out.is_sync = entry->is_sync;
  out.bytes.resize(entry->size);
  file_.seek(entry->offset);
  auto read = file_.read_exact(out.bytes);
  if (!read) {
    return std::unexpected(
        std::move(read.error()).context(fmt::format("read sample {} of track {}", index, track_id)));
  }
  return out;
}

}  // namespace velto_isobmff
