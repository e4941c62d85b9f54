#include "qz_recorder/audio/capture.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/log_target.hpp"
#include "qz_recorder/audio/format.hpp"
#include "velto_log/log.hpp"
#include "velto_time/time.hpp"

namespace qz_recorder::audio::capture {

using velto_base::Error;
using velto_base::Result;
using velto_base::Status;
using velto_log::field;

namespace {

constexpr std::chrono::milliseconds kPoll{10};
constexpr std::chrono::milliseconds kDeviceBuffer{200};
constexpr std::uint64_t kDiskCheckCycles = 100;
constexpr std::uint32_t kMaxTransientErrors = 3;

// The init result, handed from the capture thread to the starter once.
struct InitSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> result;
  bool ended = false;

  void send(Status s) {
    {
      std::lock_guard lock(mu);
      if (!result) result = std::move(s);
    }
    cv.notify_all();
  }
  void end() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
};

void report(const AudioCaptureSettings& settings, pipeline::PipelineEvent event) {
  if (settings.status_sender) settings.status_sender->send(std::move(event));
}

// Pushes PCM through the encoder and hands every AAC frame to the writer.
Status encode_and_write(CaptureState& state, const std::vector<mft::Chunk>& pcm) {
  for (const mft::Chunk& chunk : pcm) {
    auto frames = VELTO_TRY(state.encoder->process_input(*chunk));
    for (const mft::Chunk& frame : frames) {
      VELTO_TRY(state.writer->write_frame(*frame));
    }
  }
  return {};
}

Result<CaptureState> initialise(const AudioCaptureSettings& settings, const CaptureEnv& env) {
  CaptureState state;
  state.kind = settings.kind;
  state.source_id = settings.source_id;
  const std::optional<std::string> mic =
      settings.kind == AudioKind::Mic ? settings.mic_device_id : std::nullopt;
  state.client = VELTO_TRY(env.open_client ? env.open_client(settings.kind, mic)
                                           : open_capture_client(settings.kind, mic));
  const MixFormat format = state.client->mix_format();
  state.pcm16 = VELTO_TRY(pcm16_of(format));
  state.device_rate = format.rate;
  state.device_channels = format.channels;
  VELTO_TRY(state.client->initialize(kDeviceBuffer));
  VELTO_TRY(state.client->start());
  // Every sample passes through the resampler, also at 48 kHz.
  state.resampler = VELTO_TRY(mft::Transform::new_resampler(state.device_rate));
  state.encoder = VELTO_TRY(mft::Transform::new_aac_encoder());
  auto writer =
      VELTO_TRY(writer::AudioSegmentWriter::open(settings.root, settings.session_id, settings.source_id,
                                                 settings.start_seq, velto_time::Instant::now()));
  state.writer.emplace(std::move(writer));
  return state;
}

enum class DiskVerdict { Go, Stop };

DiskVerdict check_disk(CaptureState& state, const AudioCaptureSettings& settings, const CaptureEnv& env,
                       std::uint64_t warn_threshold) {
  auto free = env.free_bytes ? env.free_bytes(settings.root) : disk::free_bytes(settings.root);
  if (!free) return DiskVerdict::Go;
  if (*free <= settings.min_free_bytes) {
    VLOG_FIELDS(velto_log::Level::Warn, kLogTarget,
                VLOG_FIELD_LIST(field("source_id", settings.source_id), field("free_bytes", *free)),
                "audio: low disk space, stopping capture cleanly");
    report(settings, pipeline::DiskFull{settings.source_id, *free});
    return DiskVerdict::Stop;
  }
  const bool low = *free <= warn_threshold;
  if (low && !state.low_warned) report(settings, pipeline::DiskLow{settings.source_id, *free});
  state.low_warned = low;
  return DiskVerdict::Go;
}

// Counts an error of the loop; answers whether it ends the track: the third without an empty
// drain between them, or a lost device at once.
bool ends_track(CaptureState& state, const Error& error) {
  const std::uint32_t n = state.transient_errors;
  state.transient_errors = n + 1;
  if (n + 1 >= kMaxTransientErrors || is_device_lost(error)) return true;
  VLOG_FIELDS(velto_log::Level::Warn, kLogTarget, VLOG_FIELD_LIST(field("source_id", state.source_id)),
              "audio: transient capture error {}/3: {:#}", n + 1, error);
  return false;
}

// The packet's samples as interleaved stereo 16-bit.
std::vector<std::int16_t> stereo_samples(const CaptureState& state, const Packet& packet) {
  if (packet.silent || packet.data == nullptr)
    return std::vector<std::int16_t>(std::size_t{packet.frames} * 2, 0);
  const std::size_t count = std::size_t{packet.frames} * std::max<std::uint16_t>(state.device_channels, 1);
  std::vector<float> floats;
  if (state.pcm16) {
    std::vector<std::int16_t> raw(count);
    std::memcpy(raw.data(), packet.data, count * sizeof(std::int16_t));
    floats = format::i16_to_float(raw);
  } else {
    floats.resize(count);
    std::memcpy(floats.data(), packet.data, count * sizeof(float));
  }
  return format::to_stereo_i16(floats, state.device_channels);
}

Status device_lost(Error error) {
  return velto_base::fail(std::move(error).context("audio device lost"));
}

// One cycle's drain of the waiting packets. An error that ends the track is returned with the
// reason it ends; one that does not is dropped after counting, and the cycle ends.
Status drain_packets(CaptureState& state) {
  for (;;) {
    auto size = state.client->next_packet_size();
    if (!size) {
      Error e = std::move(size.error()).context("GetNextPacketSize");
      if (ends_track(state, e)) return device_lost(std::move(e));
      return {};
    }
    if (*size == 0) {
      state.transient_errors = 0;
      if (state.kind == AudioKind::Desktop) {
        if (auto filled = fill_silence(state, std::chrono::steady_clock::now()); !filled) {
          return velto_base::fail(std::move(filled.error()).context("silence insertion failed"));
        }
      }
      return {};
    }
    auto packet = state.client->get_buffer();
    if (!packet) {
      Error e = std::move(packet.error()).context("GetBuffer");
      if (ends_track(state, e)) return device_lost(std::move(e));
      return {};
    }
    const std::vector<std::int16_t> samples = stereo_samples(state, *packet);
    const std::uint32_t frames = packet->frames;
    // A failed release is reported only after the samples were handed on.
    Status released = state.client->release_buffer(frames);
    if (auto processed = process_samples(state, samples); !processed) {
      if (ends_track(state, processed.error())) return device_lost(std::move(processed.error()));
      return {};
    }
    state.frames += frames;
    if (!released) {
      Error e = std::move(released.error()).context("ReleaseBuffer");
      if (ends_track(state, e)) return device_lost(std::move(e));
      return {};
    }
  }
}

// The loop; its error is the one that ended the track.
Status run_loop(CaptureState& state, const AudioCaptureSettings& settings, const CaptureEnv& env,
                const std::atomic<bool>& stop_flag) {
  state.started = std::chrono::steady_clock::now();
  state.cycles = 0;
  state.frames = 0;
  state.transient_errors = 0;
  state.low_warned = false;
  const std::uint64_t warn_threshold =
      settings.min_free_bytes > std::numeric_limits<std::uint64_t>::max() / 10
          ? std::numeric_limits<std::uint64_t>::max()
          : settings.min_free_bytes * 10;
  for (;;) {
    if (stop_flag.load(std::memory_order_acquire)) return {};
    std::this_thread::sleep_for(kPoll);
    state.cycles += 1;
    if (state.cycles % kDiskCheckCycles == 0 &&
        check_disk(state, settings, env, warn_threshold) == DiskVerdict::Stop)
      return {};
    if (auto drained = drain_packets(state); !drained) return drained;
  }
}

// The resampler's and the encoder's drains into the writer, then the last segment.
Status finalize(CaptureState& state) {
  auto pcm = VELTO_TRY(state.resampler->drain());
  VELTO_TRY(encode_and_write(state, pcm));
  auto frames = VELTO_TRY(state.encoder->drain());
  for (const mft::Chunk& frame : frames) {
    VELTO_TRY(state.writer->write_frame(*frame));
  }
  auto writer = std::move(*state.writer);
  state.writer.reset();
  return writer.finish();
}

void finish_track(CaptureState& state, const AudioCaptureSettings& settings, const Status& loop) {
  state.client->stop();
  if (auto done = finalize(state); !done) {
    // A writer left unfinished is dropped, its segment incomplete and unindexed.
    state.writer.reset();
    VLOG_FIELDS(velto_log::Level::Error, kLogTarget, VLOG_FIELD_LIST(field("source_id", settings.source_id)),
                "audio: finalize failed: {:#}", done.error());
  }
  VLOG_FIELDS(velto_log::Level::Info, kLogTarget, VLOG_FIELD_LIST(field("source_id", settings.source_id)),
              "audio: capture stopped");
  state.client.reset();
  if (!loop) {
    VLOG_ERROR(kLogTarget, "audio capture {}: {:#}", settings.source_id, loop.error());
    report(settings, pipeline::Stopped{settings.source_id, loop.error().chain()});
  }
}

void capture_thread(const AudioCaptureSettings& settings, const CaptureEnv& env,
                    const std::atomic<bool>& stop_flag, InitSlot& init) {
  auto state = initialise(settings, env);
  if (!state) {
    init.send(std::unexpected(std::move(state.error())));
    return;
  }
  init.send({});
  VLOG_FIELDS(velto_log::Level::Info, kLogTarget,
              VLOG_FIELD_LIST(field("source_id", settings.source_id), field("kind", kind_name(settings.kind)),
                              field("device_rate", state->device_rate),
                              field("device_channels", state->device_channels),
                              field("start_seq", settings.start_seq)),
              "audio: capture started");
  Status loop = run_loop(*state, settings, env, stop_flag);
  finish_track(*state, settings, loop);
}

}  // namespace

std::string_view kind_name(AudioKind kind) {
  return kind == AudioKind::Desktop ? "Desktop" : "Mic";
}

Result<bool> pcm16_of(const MixFormat& format) {
  if (format.tag == kFormatPcm && format.bits == 16) return true;
  if (format.tag == kFormatFloat && format.bits == 32) return false;
  return velto_base::fail(fmt::format("unsupported mix format (tag {}, {}-bit)", format.tag, format.bits));
}

Status process_samples(CaptureState& state, std::span<const std::int16_t> stereo) {
  if (stereo.empty()) return {};
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(stereo.data()),
                                            stereo.size_bytes());
  auto pcm = VELTO_TRY(state.resampler->process_input(bytes));
  return encode_and_write(state, pcm);
}

std::uint64_t silence_gap(std::chrono::nanoseconds elapsed, std::uint32_t device_rate, std::uint64_t frames) {
  const double expected_f = std::chrono::duration<double>(elapsed).count() * device_rate;
  std::uint64_t expected = 0;
  if (!(expected_f > 0)) {
    expected = 0;  // negative or NaN
  } else if (expected_f >= 18446744073709551615.0) {
    expected = std::numeric_limits<std::uint64_t>::max();
  } else {
    expected = static_cast<std::uint64_t>(expected_f);
  }
  const std::uint64_t gap = expected > frames ? expected - frames : 0;
  if (gap == 0 || gap < device_rate / 10) return 0;
  return gap;
}

Status fill_silence(CaptureState& state, std::chrono::steady_clock::time_point now) {
  std::uint64_t gap = silence_gap(now - state.started, state.device_rate, state.frames);
  if (gap == 0) return {};
  const std::uint64_t tenth = state.device_rate / 10;
  const std::uint64_t chunk = tenth < 2 ? 1 : tenth;
  const std::vector<std::int16_t> zeros(static_cast<std::size_t>(chunk) * 2, 0);
  while (gap > 0) {
    const std::uint64_t n = std::min(chunk, gap);
    VELTO_TRY(
        process_samples(state, std::span<const std::int16_t>(zeros.data(), static_cast<std::size_t>(n) * 2)));
    gap -= n;
    state.frames += n;
  }
  return {};
}

AudioCaptureHandle::State::~State() {
  // A handle dropped while its track runs stops it; the thread member then joins.
  if (stop_flag) stop_flag->store(true, std::memory_order_release);
}

Result<AudioCaptureHandle> start(AudioCaptureSettings settings) {
  return start(std::move(settings), CaptureEnv{});
}

Result<AudioCaptureHandle> start(AudioCaptureSettings settings, CaptureEnv env) {
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto init = std::make_shared<InitSlot>();
  const std::string source_id = settings.source_id;
  const std::chrono::milliseconds timeout = env.init_timeout;

  auto thread =
      velto_base::spawn_thread(velto_base::ThreadOptions{.name = "audio-capture-" + source_id},
                               [settings = std::move(settings), env = std::move(env), stop_flag, init] {
                                 struct EndMark {
                                   InitSlot& slot;
                                   ~EndMark() { slot.end(); }
                                 } mark{*init};
                                 capture_thread(settings, env, *stop_flag, *init);
                               });
  if (!thread) return velto_base::fail(std::move(thread.error()).context("spawn audio capture thread"));

  std::unique_lock lock(init->mu);
  init->cv.wait_for(lock, timeout, [&] { return init->result.has_value() || init->ended; });
  if (!init->result) {
    lock.unlock();
    stop_flag->store(true, std::memory_order_release);
    thread->detach();
    return velto_base::fail("audio capture init timed out");
  }
  Status result = std::move(*init->result);
  lock.unlock();
  if (!result) {
    thread->join();
    return std::unexpected(std::move(result.error()));
  }
  auto state = std::make_shared<AudioCaptureHandle::State>();
  state->source_id = source_id;
  state->stop_flag = std::move(stop_flag);
  state->thread.emplace(std::move(*thread));
  return AudioCaptureHandle(std::move(state));
}

void stop(const AudioCaptureHandle& handle) {
  AudioCaptureHandle::State& s = *handle.state_;
  s.stop_flag->store(true, std::memory_order_release);
  std::lock_guard lock(s.mu);
  if (s.thread) {
    velto_base::Thread t = std::move(*s.thread);
    s.thread.reset();
    t.join();
  }
}

}  // namespace qz_recorder::audio::capture
