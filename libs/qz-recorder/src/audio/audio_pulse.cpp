// The audio endpoints on PulseAudio, through the asynchronous API on a main loop of each caller's
// own: it is iterated without blocking by the capture loop, so the loop still sees its stop flag
// every 10 ms. The desktop mix is the monitor of the default sink; a microphone is a source that is
// not a monitor. Record streams are pinned to their source (PA_STREAM_DONT_MOVE): when it goes the
// stream fails instead of being moved silently to another device.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "qz_recorder/audio/capture.hpp"
#include "qz_recorder/audio/devices.hpp"

namespace qz_recorder::audio::capture {

namespace {

using velto_base::Result;
using velto_base::Status;
using Clock = std::chrono::steady_clock;

// No call on the server waits longer than this; the capture start gives up after 10 s anyway.
constexpr std::chrono::seconds kServerWait{5};

velto_base::Error pa_error(int code, std::string context) {
  return velto_base::Error(pa_strerror(code), code, velto_base::ErrorDomain::PulseAudio)
      .context(std::move(context));
}

bool is_monitor(const pa_source_info& s) {
  return s.monitor_of_sink != PA_INVALID_INDEX;
}
// Present and enabled: not a monitor, and its active port (if it has ports) is not unplugged.
bool is_capture_endpoint(const pa_source_info& s) {
  return !is_monitor(s) && !(s.active_port != nullptr && s.active_port->available == PA_PORT_AVAILABLE_NO);
}

struct SourceFacts {
  std::string name;
  std::optional<std::string> description;
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool monitor = false;
  bool capture = false;
};

SourceFacts facts_of(const pa_source_info& s) {
  SourceFacts f;
  f.name = s.name ? s.name : "";
  if (s.description) f.description = s.description;
  f.spec = s.sample_spec;
  f.map = s.channel_map;
  f.monitor = is_monitor(s);
  f.capture = is_capture_endpoint(s);
  return f;
}

// One context on one main loop, used by one thread.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open() {
    std::unique_ptr<Connection> c(new Connection());
    c->loop_ = pa_mainloop_new();
    if (!c->loop_) return velto_base::fail(velto_base::Error("out of memory").context("pa_mainloop_new"));
    c->context_ = pa_context_new(pa_mainloop_get_api(c->loop_), "Velto");
    if (!c->context_) return velto_base::fail(velto_base::Error("out of memory").context("pa_context_new"));
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return velto_base::fail(pa_error(pa_context_errno(c->context_), "pa_context_connect"));
    const bool settled = c->iterate_until(
        [&] {
          const pa_context_state_t s = pa_context_get_state(c->context_);
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        Clock::now() + kServerWait);
    if (!settled) return velto_base::fail(velto_base::Error("timed out").context("pa_context_connect"));
    if (pa_context_get_state(c->context_) != PA_CONTEXT_READY)
      return velto_base::fail(pa_error(pa_context_errno(c->context_), "pa_context_connect"));
    return c;
  }

  ~Connection() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_context* context() const { return context_; }
  bool good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }
  int last_error() const { return pa_context_errno(context_); }

  // Runs the loop until `done` holds or the deadline passes; false on time-out or a loop failure.
  template <class Pred>
  bool iterate_until(Pred done, Clock::time_point deadline) {
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0) return false;
      if (pa_mainloop_poll(loop_) < 0) return false;
      if (pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

  // Dispatches whatever is ready, without waiting.
  bool iterate_now() {
    for (;;) {
      const int n = pa_mainloop_iterate(loop_, 0, nullptr);
      if (n < 0) return false;
      if (n == 0) return true;
    }
  }

  // Waits for an operation whose callback sets `finished`.
  bool run(pa_operation* op, const bool& finished) {
    if (!op) return false;
    const bool ok = iterate_until([&] { return finished || !good(); }, Clock::now() + kServerWait);
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok && finished;
  }

  struct ServerFacts {
    std::optional<std::string> default_sink;
    std::optional<std::string> default_source;
  };
  std::optional<ServerFacts> server_info() {
    struct Out {
      bool finished = false;
      ServerFacts facts;
    } out;
    auto cb = [](pa_context*, const pa_server_info* i, void* userdata) {
      auto* o = static_cast<Out*>(userdata);
      if (i && i->default_sink_name && *i->default_sink_name) o->facts.default_sink = i->default_sink_name;
      if (i && i->default_source_name && *i->default_source_name)
        o->facts.default_source = i->default_source_name;
      o->finished = true;
    };
    if (!run(pa_context_get_server_info(context_, cb, &out), out.finished)) return std::nullopt;
    return out.facts;
  }

  // The monitor source of a sink, none when there is no such sink.
  std::optional<std::string> sink_monitor(const std::string& sink) {
    struct Out {
      bool finished = false;
      std::optional<std::string> monitor;
    } out;
    auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* userdata) {
      auto* o = static_cast<Out*>(userdata);
      if (eol != 0) {
        o->finished = true;
        return;
      }
      if (i && i->monitor_source_name) o->monitor = i->monitor_source_name;
    };
    if (!run(pa_context_get_sink_info_by_name(context_, sink.c_str(), cb, &out), out.finished))
      return std::nullopt;
    return out.monitor;
  }

  std::optional<SourceFacts> source(const std::string& name) {
    struct Out {
      bool finished = false;
      std::optional<SourceFacts> facts;
    } out;
    auto cb = [](pa_context*, const pa_source_info* i, int eol, void* userdata) {
      auto* o = static_cast<Out*>(userdata);
      if (eol != 0) {
        o->finished = true;
        return;
      }
      if (i) o->facts = facts_of(*i);
    };
    if (!run(pa_context_get_source_info_by_name(context_, name.c_str(), cb, &out), out.finished))
      return std::nullopt;
    return out.facts;
  }

  Result<std::vector<SourceFacts>> sources() {
    struct Out {
      bool finished = false;
      bool failed = false;
      std::vector<SourceFacts> list;
    } out;
    auto cb = [](pa_context*, const pa_source_info* i, int eol, void* userdata) {
      auto* o = static_cast<Out*>(userdata);
      if (eol != 0) {
        o->failed = eol < 0;
        o->finished = true;
        return;
      }
      if (i) o->list.push_back(facts_of(*i));
    };
    if (!run(pa_context_get_source_info_list(context_, cb, &out), out.finished) || out.failed)
      return velto_base::fail(pa_error(last_error(), "pa_context_get_source_info_list"));
    return std::move(out.list);
  }

 private:
  Connection() = default;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// ---- Capture ---------------------------------------------------------------------------

class PulseCaptureClient final : public CaptureClient {
 public:
  PulseCaptureClient(std::unique_ptr<Connection> conn, SourceFacts source, std::string stream_name)
      : conn_(std::move(conn)), source_(std::move(source)), stream_name_(std::move(stream_name)) {
    // 16-bit stays as it is; any other format is converted to float by the server.
    spec_.format = source_.spec.format == PA_SAMPLE_S16LE ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
    spec_.rate = source_.spec.rate;
    spec_.channels = source_.spec.channels;
  }

  ~PulseCaptureClient() override {
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  MixFormat mix_format() const override {
    const bool s16 = spec_.format == PA_SAMPLE_S16LE;
    return MixFormat{.tag = s16 ? kFormatPcm : kFormatFloat,
                     .channels = spec_.channels,
                     .rate = spec_.rate,
                     .bits = static_cast<std::uint16_t>(s16 ? 16 : 32)};
  }

  Status initialize(std::chrono::milliseconds buffer) override {
    if (!pa_sample_spec_valid(&spec_))
      return velto_base::fail(velto_base::Error(fmt::format("invalid sample spec of source {}", source_.name))
                                  .context("pa_stream_new"));
    pa_channel_map map = source_.map;
    if (!pa_channel_map_compatible(&map, &spec_))
      pa_channel_map_init_auto(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(conn_->context(), stream_name_.c_str(), &spec_, &map);
    if (!stream_) return velto_base::fail(pa_error(conn_->last_error(), "pa_stream_new"));
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(
        static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(buffer).count()),
        &spec_));
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec_));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source_.name.c_str(), &attr, flags) < 0)
      return velto_base::fail(pa_error(conn_->last_error(), "pa_stream_connect_record"));
    const bool settled = conn_->iterate_until(
        [&] {
          const pa_stream_state_t s = pa_stream_get_state(stream_);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        Clock::now() + kServerWait);
    if (!settled) return velto_base::fail(velto_base::Error("timed out").context("pa_stream_connect_record"));
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
      return velto_base::fail(pa_error(conn_->last_error(), "pa_stream_connect_record"));
    frame_bytes_ = pa_frame_size(&spec_);
    return {};
  }

  Status start() override { return cork(false, "pa_stream_cork (start)"); }

  void stop() override {
    if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) (void)cork(true, "pa_stream_cork (stop)");
  }

  Result<std::uint32_t> next_packet_size() override {
    VELTO_TRY(check_alive());
    if (pending_frames_ > 0) return pending_frames_;
    // Takes fragments until a whole frame is held or nothing more is waiting.
    for (;;) {
      const void* data = nullptr;
      std::size_t nbytes = 0;
      if (pa_stream_peek(stream_, &data, &nbytes) < 0)
        return velto_base::fail(lost_or(pa_error(conn_->last_error(), "pa_stream_peek")));
      if (nbytes == 0) return std::uint32_t{0};
      if (data == nullptr) {
        // A hole in the stream: that much silence.
        pa_stream_drop(stream_);
        if (nbytes / frame_bytes_ == 0) continue;
        pending_silent_ = true;
        pending_frames_ = static_cast<std::uint32_t>(nbytes / frame_bytes_);
        return pending_frames_;
      }
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      held_.insert(held_.end(), bytes, bytes + nbytes);
      pa_stream_drop(stream_);
      if (held_.size() >= frame_bytes_) {
        pending_silent_ = false;
        pending_frames_ = static_cast<std::uint32_t>(held_.size() / frame_bytes_);
        return pending_frames_;
      }
    }
  }

  Result<Packet> get_buffer() override {
    VELTO_TRY(check_alive());
    if (pending_frames_ == 0) return Packet{};
    if (pending_silent_) return Packet{.data = nullptr, .frames = pending_frames_, .silent = true};
    return Packet{.data = held_.data(), .frames = pending_frames_, .silent = false};
  }

  Status release_buffer(std::uint32_t frames) override {
    frames = std::min(frames, pending_frames_);
    if (!pending_silent_) {
      held_.erase(held_.begin(),
                  held_.begin() + static_cast<std::ptrdiff_t>(std::size_t{frames} * frame_bytes_));
    }
    pending_frames_ -= frames;
    return {};
  }

 private:
  // The stream and the connection are still usable; a failed one is a lost device.
  Status check_alive() {
    if (!conn_->iterate_now() || !conn_->good())
      return velto_base::fail(lost(pa_error(conn_->last_error(), "PulseAudio connection lost")));
    const pa_stream_state_t s = pa_stream_get_state(stream_);
    if (s != PA_STREAM_READY)
      return velto_base::fail(
          lost(pa_error(conn_->last_error(), fmt::format("record stream of {} ended", source_.name))));
    return {};
  }

  static velto_base::Error lost(velto_base::Error e) {
    return std::move(e).with_code(kDeviceInvalidated, velto_base::ErrorDomain::Hresult);
  }
  velto_base::Error lost_or(velto_base::Error e) const {
    const pa_stream_state_t s = pa_stream_get_state(stream_);
    return s == PA_STREAM_READY && conn_->good() ? std::move(e) : lost(std::move(e));
  }

  Status cork(bool corked, const char* step) {
    bool finished = false;
    struct Out {
      bool* finished;
      bool ok = false;
    } out{&finished};
    auto cb = [](pa_stream*, int success, void* userdata) {
      auto* o = static_cast<Out*>(userdata);
      o->ok = success != 0;
      *o->finished = true;
    };
    if (!conn_->run(pa_stream_cork(stream_, corked ? 1 : 0, cb, &out), finished) || !out.ok)
      return velto_base::fail(pa_error(conn_->last_error(), step));
    return {};
  }

  std::unique_ptr<Connection> conn_;
  SourceFacts source_;
  std::string stream_name_;
  pa_sample_spec spec_{};
  pa_stream* stream_ = nullptr;
  std::size_t frame_bytes_ = 1;
  std::vector<std::uint8_t> held_;  // whole frames of copied data, then a part of one
  std::uint32_t pending_frames_ = 0;
  bool pending_silent_ = false;
};

// ---- Devices ---------------------------------------------------------------------------

class PulseDevices final : public DeviceEnumerator {
 public:
  explicit PulseDevices(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}

  std::optional<std::string> default_render_id() override {
    auto server = conn_->server_info();
    if (!server || !server->default_sink) return std::nullopt;
    // A default name without its sink (all sinks gone) is no device.
    if (!conn_->sink_monitor(*server->default_sink)) return std::nullopt;
    return server->default_sink;
  }

  Result<std::vector<CaptureEndpoint>> capture_endpoints() override {
    auto all = VELTO_TRY(conn_->sources());
    std::vector<CaptureEndpoint> out;
    for (SourceFacts& s : all) {
      if (!s.capture) continue;
      out.push_back(CaptureEndpoint{.id = std::move(s.name), .name = std::move(s.description)});
    }
    return out;
  }

  bool capture_endpoint_active(std::string_view id) override {
    if (id.empty()) return false;
    auto s = conn_->source(std::string(id));
    return s && s->capture;
  }

  bool default_capture_present() override {
    auto server = conn_->server_info();
    if (!server || !server->default_source) return false;
    auto s = conn_->source(*server->default_source);
    return s && s->capture;
  }

 private:
  std::unique_ptr<Connection> conn_;
};

}  // namespace

Result<std::unique_ptr<CaptureClient>> open_capture_client(AudioKind kind,
                                                           const std::optional<std::string>& mic_device_id) {
  auto conn = VELTO_TRY(Connection::open());
  std::optional<SourceFacts> source;
  std::string stream_name;
  if (kind == AudioKind::Desktop) {
    auto server = conn->server_info();
    std::optional<std::string> monitor;
    if (server && server->default_sink) monitor = conn->sink_monitor(*server->default_sink);
    if (monitor) source = conn->source(*monitor);
    if (!source) return velto_base::fail("no default render device (desktop audio unavailable)");
    stream_name = "Velto desktop audio";
  } else if (mic_device_id && !mic_device_id->empty()) {
    source = conn->source(*mic_device_id);
    // A monitor is the loopback of an output, never a microphone.
    if (!source || !source->capture) return velto_base::fail("selected microphone is not available");
    stream_name = "Velto microphone";
  } else {
    auto server = conn->server_info();
    if (server && server->default_source) source = conn->source(*server->default_source);
    if (!source || !source->capture) return velto_base::fail("no default microphone available");
    stream_name = "Velto microphone";
  }
  return std::unique_ptr<CaptureClient>(
      new PulseCaptureClient(std::move(conn), std::move(*source), std::move(stream_name)));
}

Result<std::unique_ptr<DeviceEnumerator>> device_enumerator() {
  auto conn = VELTO_TRY(Connection::open());
  return std::unique_ptr<DeviceEnumerator>(new PulseDevices(std::move(conn)));
}

}  // namespace qz_recorder::audio::capture
