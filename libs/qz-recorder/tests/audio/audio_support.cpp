#include "audio_support.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <stdexcept>

#include "qz_core/footage/index.hpp"
#include "qz_recorder/audio/devices.hpp"

extern char** environ;

namespace audio_support {

std::vector<std::int16_t> stereo_tone(double hz, double seconds, double amplitude, std::uint32_t rate) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<std::int16_t> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double v = amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate);
    out[2 * i] = out[2 * i + 1] = static_cast<std::int16_t>(std::lrint(v * 32767));
  }
  return out;
}

std::vector<std::uint8_t> as_bytes(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto u = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return out;
}

std::vector<std::int16_t> from_bytes(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  return out;
}

std::vector<float> left_channel(const std::vector<std::int16_t>& stereo) {
  std::vector<float> out(stereo.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(stereo[2 * i]) / 32768.0f;
  return out;
}

double tone_amplitude(const std::vector<float>& x, double hz, std::uint32_t rate) {
  if (x.empty()) return 0;
  const double w = 2 * std::numbers::pi * hz / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

double peak_tone_amplitude(const std::vector<float>& x, double hz, std::uint32_t rate) {
  const std::size_t block = rate / 2;
  if (x.size() <= block) return tone_amplitude(x, hz, rate);
  double peak = 0;
  for (std::size_t at = 0; at + block <= x.size(); at += block / 2) {
    const std::vector<float> part(x.begin() + static_cast<std::ptrdiff_t>(at),
                                  x.begin() + static_cast<std::ptrdiff_t>(at + block));
    peak = std::max(peak, tone_amplitude(part, hz, rate));
  }
  return peak;
}

Decoded decode_audio(const std::filesystem::path& path) {
  Decoded d;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
    d.error = "avformat_open_input failed";
    return d;
  }
  struct Closer {
    AVFormatContext** f;
    ~Closer() { avformat_close_input(f); }
  } closer{&fmt};
  if (avformat_find_stream_info(fmt, nullptr) < 0) {
    d.error = "avformat_find_stream_info failed";
    return d;
  }
  const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) {
    d.error = "no audio stream";
    return d;
  }
  const AVCodecParameters* par = fmt->streams[index]->codecpar;
  d.codec = avcodec_get_name(par->codec_id);
  if (const char* p = avcodec_profile_name(par->codec_id, par->profile)) d.profile = p;
  d.sample_rate = par->sample_rate;
  d.channels = par->ch_layout.nb_channels;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  struct CtxCloser {
    AVCodecContext** c;
    ~CtxCloser() { avcodec_free_context(c); }
  } ctx_closer{&ctx};
  avcodec_parameters_to_context(ctx, par);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    d.error = "avcodec_open2 failed";
    return d;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto take_frames = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      for (int i = 0; i < frame->nb_samples; ++i) {
        float v = 0;
        if (frame->format == AV_SAMPLE_FMT_FLTP || frame->format == AV_SAMPLE_FMT_FLT)
          v = reinterpret_cast<const float*>(
              frame->extended_data[0])[frame->format == AV_SAMPLE_FMT_FLT ? i * frame->ch_layout.nb_channels
                                                                          : i];
        d.left.push_back(v);
      }
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == index) {
      ++d.packets;
      if (avcodec_send_packet(ctx, pkt) < 0) d.error = "a packet failed to decode";
      take_frames();
    }
    av_packet_unref(pkt);
  }
  avcodec_send_packet(ctx, nullptr);
  take_frames();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  return d;
}

std::vector<qz_core::footage::Segment> read_index(const std::filesystem::path& index_path) {
  auto segments = qz_core::footage::read_index(index_path);
  if (!segments) throw std::runtime_error(segments.error().chain());
  return *segments;
}

Child::Child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("could not start " + argv[0]);
  }
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    wait();
  }
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string run(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    throw std::runtime_error("could not start " + argv[0]);
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed: " + out);
  return out;
}

void write_tone_wav(const std::filesystem::path& path, double hz, double seconds, double volume,
                    int channels) {
  run({"sox", "-q", "-n", "-r", "48000", "-c", std::to_string(channels), "-b", "16", path.string(), "synth",
       std::to_string(seconds), "sine", std::to_string(hz), "vol", std::to_string(volume)});
}

std::optional<std::string> pulse_missing() {
  auto devices = qz_recorder::audio::capture::device_enumerator();
  if (!devices) return "no PulseAudio server answers: " + devices.error().chain();
  return std::nullopt;
}

bool services_promised() {
  const char* v = std::getenv("VELTO_TEST_SERVICES");
  return v != nullptr && std::string(v) == "1";
}

namespace {

// A lock file of the run's sound server, shared by every test process of the run.
int lock_run_file(const char* name, bool exclusive) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::filesystem::path dir =
      runtime && *runtime ? runtime : std::filesystem::temp_directory_path().c_str();
  const int fd = ::open((dir / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(std::string("open ") + name + " failed");
  while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      throw std::runtime_error("flock failed");
    }
  }
  return fd;
}

}  // namespace

DefaultSinkLock::DefaultSinkLock(bool exclusive)
    : fd_(lock_run_file("velto-test-default-sink.lock", exclusive)) {}

DefaultSinkLock::~DefaultSinkLock() {
  if (fd_ >= 0) ::close(fd_);
}

SoundStage::SoundStage() : fd_(lock_run_file("velto-test-sound-stage.lock", true)) {}

SoundStage::~SoundStage() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace audio_support
