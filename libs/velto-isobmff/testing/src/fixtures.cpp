#include "velto_isobmff_testing/fixtures.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <x264.h>
}

#include "velto_isobmff/reader.hpp"
#include "velto_isobmff/writer.hpp"

namespace velto_isobmff_testing {

namespace fs = std::filesystem;
namespace iso = velto_isobmff;

namespace {

// The encoders' and demuxer's chatter would bury test output.
const bool quiet_ffmpeg = [] {
  av_log_set_level(AV_LOG_ERROR);
  return true;
}();

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error("fixture: " + what);
}

template <class T>
T check(velto_base::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().chain());
  return std::move(*r);
}
void check(velto_base::Status r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().chain());
}

}  // namespace

H264Stream encode_h264(const H264Options& o) {
  x264_param_t p;
  if (x264_param_default_preset(&p, "veryfast", o.bframes > 0 ? nullptr : "zerolatency") < 0)
    die("x264 preset");
  p.i_width = o.width;
  p.i_height = o.height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<uint32_t>(o.fps);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = static_cast<uint32_t>(o.fps);
  p.i_keyint_max = o.keyint;
  p.i_bframe = o.bframes;
  p.i_threads = 1;
  p.b_repeat_headers = 0;
  p.b_annexb = 0;  // 4-byte NAL lengths instead of start codes
  p.i_log_level = X264_LOG_NONE;
  if (x264_param_apply_profile(&p, "high") < 0) die("x264 profile");
  x264_t* enc = x264_encoder_open(&p);
  if (!enc) die("x264_encoder_open");

  H264Stream out;
  out.width = o.width;
  out.height = o.height;
  x264_nal_t* nals = nullptr;
  int n = 0;
  if (x264_encoder_headers(enc, &nals, &n) < 0) die("x264 headers");
  for (int i = 0; i < n; ++i) {
    std::vector<std::uint8_t> body(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    if (nals[i].i_type == NAL_SPS) out.sps = body;
    if (nals[i].i_type == NAL_PPS) out.pps = body;
  }

  x264_picture_t pic, pic_out;
  if (x264_picture_alloc(&pic, X264_CSP_I420, o.width, o.height) < 0) die("x264 picture");
  auto take = [&](int size) {
    if (size <= 0) return;
    H264Frame f;
    f.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
    f.keyframe = pic_out.b_keyframe != 0;
    f.pts = pic_out.i_pts;
    f.dts = pic_out.i_dts;
    out.frames.push_back(std::move(f));
  };
  for (int i = 0; i < o.frames; ++i) {
    // A square moving over a gradient, so that frames differ and P frames carry data.
    for (int y = 0; y < o.height; ++y) {
      for (int x = 0; x < o.width; ++x) {
        bool square =
            std::abs(x - (i * 3 + o.pattern_seed * 17) % o.width) < 12 && std::abs(y - o.height / 2) < 12;
        pic.img.plane[0][y * pic.img.i_stride[0] + x] =
            square ? 235 : static_cast<uint8_t>((x + y + o.pattern_seed) & 0xFF);
      }
    }
    for (int pl = 1; pl < 3; ++pl) {
      for (int y = 0; y < o.height / 2; ++y) {
        std::memset(pic.img.plane[pl] + y * pic.img.i_stride[pl], 128 + pl * 10,
                    static_cast<size_t>(o.width / 2));
      }
    }
    pic.i_pts = i;
    take(x264_encoder_encode(enc, &nals, &n, &pic, &pic_out));
  }
  while (x264_encoder_delayed_frames(enc) > 0)
    take(x264_encoder_encode(enc, &nals, &n, nullptr, &pic_out));
  x264_picture_clean(&pic);
  x264_encoder_close(enc);
  if (out.sps.empty() || out.pps.empty()) die("x264 gave no SPS or PPS");
  return out;
}

void write_h264_segment(const fs::path& path, const H264Stream& s, std::uint32_t timescale, int fps) {
  auto file = check(iso::OutputFile::create(path), "create");
  auto w =
      check(iso::Writer::start(std::move(file), {"isom", 512, {"isom", "iso2", "avc1", "mp41"}}, timescale),
            "start");
  auto track =
      check(w.add_track({.timescale = timescale,
                         .sample_entry = iso::AvcTrackConfig{.width = static_cast<std::uint16_t>(s.width),
                                                             .height = static_cast<std::uint16_t>(s.height),
                                                             .sps = s.sps,
                                                             .pps = s.pps}}),
            "add track");
  auto d = static_cast<std::uint32_t>(timescale / static_cast<std::uint32_t>(fps));
  for (const auto& f : s.frames) {
    check(w.write_sample(track, f.bytes,
                         {.duration = d,
                          .composition_offset = static_cast<std::int32_t>((f.pts - f.dts) * d),
                          .is_sync = f.keyframe}),
          "write sample");
  }
  check(w.finish(), "finish");
}

AacStream encode_aac(const AacOptions& o) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) die("no aac encoder");
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->sample_rate = o.sample_rate;
  av_channel_layout_default(&ctx->ch_layout, o.channels);
  ctx->bit_rate = o.bitrate;
  ctx->profile = o.main_profile ? FF_PROFILE_AAC_MAIN : FF_PROFILE_AAC_LOW;
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ctx->time_base = AVRational{1, o.sample_rate};
  if (avcodec_open2(ctx, codec, nullptr) < 0) die("open aac encoder");

  AacStream out;
  out.sample_rate = static_cast<std::uint32_t>(o.sample_rate);
  out.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
  if (out.extradata.size() < 2) die("aac encoder gave no AudioSpecificConfig");
  out.config.object_type = static_cast<std::uint8_t>(out.extradata[0] >> 3);
  out.config.freq_index = static_cast<std::uint8_t>(((out.extradata[0] & 7) << 1) | (out.extradata[1] >> 7));
  out.config.channel_config = static_cast<std::uint8_t>((out.extradata[1] >> 3) & 0xF);
  out.config.bitrate = static_cast<std::uint32_t>(o.bitrate);

  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      out.frames.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < o.frames; ++i) {
    frame->nb_samples = ctx->frame_size;
    frame->format = ctx->sample_fmt;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    frame->sample_rate = o.sample_rate;
    if (av_frame_get_buffer(frame, 0) < 0) die("aac frame buffer");
    for (int c = 0; c < o.channels; ++c) {
      auto* data = reinterpret_cast<float*>(frame->data[c]);
      for (int k = 0; k < frame->nb_samples; ++k) {
        double t = static_cast<double>(i * ctx->frame_size + k) / o.sample_rate;
        data[k] = static_cast<float>(0.3 * std::sin(2 * M_PI * o.tone_hz * t));
      }
    }
    frame->pts = static_cast<int64_t>(i) * ctx->frame_size;
    if (avcodec_send_frame(ctx, frame) < 0) die("aac send frame");
    av_frame_unref(frame);
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return out;
}

void write_aac_segment(const fs::path& path, const AacStream& s) {
  auto file = check(iso::OutputFile::create(path), "create");
  auto w =
      check(iso::Writer::start(std::move(file), {"isom", 512, {"isom", "mp41"}}, s.sample_rate), "start");
  auto track = check(w.add_track({.timescale = s.sample_rate, .sample_entry = s.config}), "add track");
  for (const auto& f : s.frames)
    check(w.write_sample(track, f, {.duration = 1024}), "write sample");
  check(w.finish(), "finish");
}

namespace {

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE];
  av_strerror(err, buf, sizeof buf);
  return buf;
}

struct Input {
  AVFormatContext* fmt = nullptr;
  ~Input() {
    if (fmt) avformat_close_input(&fmt);
  }
};

}  // namespace

Probe probe(const fs::path& path) {
  Probe out;
  Input in;
  int rc = avformat_open_input(&in.fmt, path.c_str(), nullptr, nullptr);
  if (rc < 0) {
    out.error = "open: " + av_text(rc);
    return out;
  }
  rc = avformat_find_stream_info(in.fmt, nullptr);
  if (rc < 0) {
    out.error = "stream info: " + av_text(rc);
    return out;
  }
  for (unsigned i = 0; i < in.fmt->nb_streams; ++i) {
    const AVStream* st = in.fmt->streams[i];
    ProbedStream ps;
    ps.codec = avcodec_get_name(st->codecpar->codec_id);
    const char* type = av_get_media_type_string(st->codecpar->codec_type);
    ps.media_type = type ? type : "";
    ps.time_base_num = st->time_base.num;
    ps.time_base_den = st->time_base.den;
    ps.width = st->codecpar->width;
    ps.height = st->codecpar->height;
    ps.sample_rate = st->codecpar->sample_rate;
    ps.channels = st->codecpar->ch_layout.nb_channels;
    out.streams.push_back(ps);
  }
  AVPacket* pkt = av_packet_alloc();
  while ((rc = av_read_frame(in.fmt, pkt)) >= 0) {
    auto& ps = out.streams.at(static_cast<size_t>(pkt->stream_index));
    ps.packets.push_back({.pos = pkt->pos,
                          .size = pkt->size,
                          .pts = pkt->pts,
                          .dts = pkt->dts,
                          .duration = pkt->duration,
                          .keyframe = (pkt->flags & AV_PKT_FLAG_KEY) != 0});
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  if (rc != AVERROR_EOF) out.error = "read: " + av_text(rc);
  return out;
}

namespace {
// Copies every track of `in_path`, one track's samples after the other's, into `out_path`.
void rewrite_tracks_one_after_another(const fs::path& in_path, const fs::path& out_path, bool movie_first) {
  auto in = velto_isobmff::Reader::open(in_path);
  if (!in) throw std::runtime_error("rewrite: " + in.error().chain());
  auto file = velto_isobmff::OutputFile::create(out_path);
  if (!file) throw std::runtime_error("rewrite: " + file.error().chain());
  auto w =
      movie_first
          ? velto_isobmff::Writer::start_movie_first(std::move(*file), in->file_type(), in->movie_timescale())
          : velto_isobmff::Writer::start(std::move(*file), in->file_type(), in->movie_timescale());
  if (!w) throw std::runtime_error("rewrite: " + w.error().chain());
  const auto check = [](const velto_base::Status& s) {
    if (!s) throw std::runtime_error("rewrite: " + s.error().chain());
  };
  for (const auto& [id, t] : in->tracks()) {
    velto_isobmff::TrackConfig config{
        .timescale = t.timescale(), .language = t.language(), .sample_entry = {}};
    if (t.handler_type() == velto_isobmff::FourCC("vide")) {
      auto sps = t.first_sps();
      auto pps = t.first_pps();
      if (!sps || !pps) throw std::runtime_error("rewrite: no parameter sets");
      config.sample_entry = velto_isobmff::AvcTrackConfig{.width = t.width(),
                                                          .height = t.height(),
                                                          .sps = {sps->begin(), sps->end()},
                                                          .pps = {pps->begin(), pps->end()}};
    } else {
      auto type = t.audio_object_type();
      auto freq = t.sampling_frequency_index();
      auto channels = t.channel_configuration();
      if (!type || !freq || !channels) throw std::runtime_error("rewrite: no AAC configuration");
      config.sample_entry = velto_isobmff::AacConfig{
          .object_type = *type, .freq_index = *freq, .channel_config = *channels, .bitrate = t.bitrate()};
    }
    if (auto added = w->add_track(config); !added)
      throw std::runtime_error("rewrite: " + added.error().chain());
  }
  if (movie_first) {
    for (const auto& [id, t] : in->tracks()) {
      for (std::uint32_t i = 1; i <= t.sample_count(); ++i) {
        auto entry = in->sample_entry(id, i);
        if (!entry) throw std::runtime_error("rewrite: " + entry.error().chain());
        if (*entry)
          check(w->plan_sample(id, (*entry)->size,
                               {.duration = (*entry)->duration,
                                .composition_offset = (*entry)->rendering_offset,
                                .is_sync = (*entry)->is_sync}));
      }
    }
    check(w->write_movie());
  }
  for (const auto& [id, t] : in->tracks()) {
    for (std::uint32_t i = 1; i <= t.sample_count(); ++i) {
      auto sample = in->read_sample(id, i);
      if (!sample) throw std::runtime_error("rewrite: " + sample.error().chain());
      if (*sample) check(w->write_sample(id, **sample));
    }
  }
  check(w->finish());
}
}  // namespace

void rewrite_movie_last(const fs::path& in_path, const fs::path& out_path) {
  rewrite_tracks_one_after_another(in_path, out_path, false);
}

void rewrite_tracks_apart(const fs::path& in_path, const fs::path& out_path) {
  rewrite_tracks_one_after_another(in_path, out_path, true);
}

void remux_with_ffmpeg(const fs::path& in_path, const fs::path& out_path) {
  Input in;
  if (avformat_open_input(&in.fmt, in_path.c_str(), nullptr, nullptr) < 0) die("remux open");
  if (avformat_find_stream_info(in.fmt, nullptr) < 0) die("remux stream info");
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, "mp4", out_path.c_str()) < 0) die("remux output");
  for (unsigned i = 0; i < in.fmt->nb_streams; ++i) {
    AVStream* st = avformat_new_stream(out, nullptr);
    avcodec_parameters_copy(st->codecpar, in.fmt->streams[i]->codecpar);
    st->codecpar->codec_tag = 0;
    st->time_base = in.fmt->streams[i]->time_base;
  }
  if (avio_open(&out->pb, out_path.c_str(), AVIO_FLAG_WRITE) < 0) die("remux avio_open");
  if (avformat_write_header(out, nullptr) < 0) die("remux header");
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(in.fmt, pkt) >= 0) {
    av_packet_rescale_ts(pkt, in.fmt->streams[pkt->stream_index]->time_base,
                         out->streams[pkt->stream_index]->time_base);
    pkt->pos = -1;
    if (av_interleaved_write_frame(out, pkt) < 0) die("remux write");
  }
  av_packet_free(&pkt);
  if (av_write_trailer(out) < 0) die("remux trailer");
  avio_closep(&out->pb);
  avformat_free_context(out);
}

DecodeResult decode(const fs::path& path, const std::string& media_type) {
  DecodeResult out;
  Input in;
  int rc = avformat_open_input(&in.fmt, path.c_str(), nullptr, nullptr);
  if (rc < 0 || (rc = avformat_find_stream_info(in.fmt, nullptr)) < 0) {
    out.error = "open: " + av_text(rc);
    return out;
  }
  AVMediaType type = media_type == "video" ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
  int index = av_find_best_stream(in.fmt, type, -1, -1, nullptr, 0);
  if (index < 0) {
    out.error = "no " + media_type + " stream";
    return out;
  }
  const AVCodec* codec = avcodec_find_decoder(in.fmt->streams[index]->codecpar->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, in.fmt->streams[index]->codecpar);
  ctx->err_recognition = AV_EF_EXPLODE;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    out.error = "open decoder";
    avcodec_free_context(&ctx);
    return out;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto receive = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      ++out.frames;
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(in.fmt, pkt) >= 0) {
    if (pkt->stream_index == index) {
      if (avcodec_send_packet(ctx, pkt) < 0) ++out.failed_packets;
      receive();
    }
    av_packet_unref(pkt);
  }
  avcodec_send_packet(ctx, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

}  // namespace velto_isobmff_testing
