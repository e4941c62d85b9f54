// Screen capture on a Wayland desktop: one ScreenCast portal session per captured item
// (screencast_gdbus.cpp), whose PipeWire stream delivers the frames in shared memory. The
// compositor sends a frame only when the output changes, so the newest buffer is held and handed
// again once a second while nothing changes, as a still X11 screen is grabbed again. A stream that
// the desktop ends (the portal closes the session, the compositor goes) ends the capture as
// `ended`, for the recorder to start a new session with the stored grant.

#include <pipewire/pipewire.h>
#include <poll.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/utils/result.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "backends.hpp"
#include "capture/log_target.hpp"
#include "capture/loop_linux.hpp"
#include "capture/screencast.hpp"
#include "capture/wayland_outputs.hpp"
#include "velto_log/log.hpp"

namespace capture_layer {

using velto_base::Error;
using velto_base::Result;
using velto_base::Status;

namespace {

using namespace std::chrono_literals;
using detail::Clock;
using detail::EventfdQuit;
using detail::FramePacer;

// The portal's chooser waits for the user.
constexpr std::chrono::milliseconds kGrantBound = 120s;
// From the portal's grant to the first negotiated format.
constexpr std::chrono::milliseconds kNegotiationBound = 5s;
// The portal's Closed signal is looked for at least this often.
constexpr int kPortalPollMs = 250;

// Choosers come one at a time, in the order the sources were launched.
std::mutex conversation_mutex;

Status check_screencast_options(const CaptureOptions& options) {
  return detail::check_shared_options(options, "the screen cast");
}

// The portal's cursor mode for the option: the pointer drawn into the frames where the portal can,
// left out when asked.
Result<std::uint32_t> cursor_mode(CursorSetting cursor, std::uint32_t offered) {
  switch (cursor) {
    case CursorSetting::WithoutCursor:
      return (offered & detail::kCursorHidden) != 0 ? detail::kCursorHidden : 0u;
    case CursorSetting::WithCursor:
      if ((offered & detail::kCursorEmbedded) == 0)
        return velto_base::fail(capture_session_error(CaptureSessionErrorKind::CursorConfigUnsupported));
      return detail::kCursorEmbedded;
    case CursorSetting::Default:
      break;
  }
  return (offered & detail::kCursorEmbedded) != 0 ? detail::kCursorEmbedded : 0u;
}

void pipewire_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// What a capture asks the portal for, and under which key its grant is kept.
struct Target {
  std::uint32_t source_type = detail::kSourceMonitor;
  std::string key;    // "monitor:HEADLESS-2"
  std::string label;  // the output's name, for the user
  std::optional<std::string> output;
};

Result<Target> target_of(const CaptureItem& item, const detail::PortalOffer& offer,
                         const std::vector<detail::WaylandOutput>& outputs) {
  Target t;
  if (item.kind == CaptureItem::Kind::Window) {
    if ((offer.source_types & detail::kSourceWindow) == 0)
      return velto_base::fail(
          capture_session_error(CaptureSessionErrorKind::ItemUnavailable, detail::kNoWindowSourcesText));
    if (item.handle != detail::kChosenWindowHandle)
      return velto_base::fail(
          capture_session_error(CaptureSessionErrorKind::ItemUnavailable,
                                fmt::format("window {} is not a portal window", item.handle)));
    t.source_type = detail::kSourceWindow;
    t.key = "window:chosen";
    t.label = "the chosen window";
    return t;
  }
  if ((offer.source_types & detail::kSourceMonitor) == 0)
    return velto_base::fail(capture_session_error(CaptureSessionErrorKind::Unsupported,
                                                  "the desktop's screen sharing offers no monitors"));
  for (const auto& o : outputs) {
    if (static_cast<std::int64_t>(o.global) != item.handle) continue;
    t.output = o.name.empty() ? std::nullopt : std::optional(o.name);
    t.label = o.name.empty() ? fmt::format("output {}", o.global) : o.name;
    t.key = "monitor:" + (o.name.empty() ? std::to_string(o.global) : o.name);
    return t;
  }
  return velto_base::fail(capture_session_error(CaptureSessionErrorKind::ItemUnavailable,
                                                fmt::format("monitor {} is not connected", item.handle)));
}

bool refused(const Error& e) {
  return e.code() == static_cast<int>(detail::PortalFailure::Refused);
}

// The portal conversation with the stored grant; a grant the portal does not take is dropped and
// the user asked once more.
Result<std::unique_ptr<detail::ScreenCastSession>> granted_session(
    const Target& target, std::uint32_t cursor, const std::shared_ptr<RestoreTokens>& tokens) {
  std::lock_guard lock(conversation_mutex);
  detail::ScreenCastRequest request{
      .source_type = target.source_type, .cursor_mode = cursor, .restore_token = {}};
  if (tokens) request.restore_token = tokens->get(target.key);
  auto session = detail::start_screencast(request, kGrantBound);
  if (!session && request.restore_token && refused(session.error())) {
    VLOG_WARN(kLogTarget, "capture: the desktop did not take the stored grant for {} ({}); asking again",
              target.label, session.error().message());
    tokens->drop(target.key);
    tokens->note_asked_again(target.label);
    request.restore_token.reset();
    session = detail::start_screencast(request, kGrantBound);
  }
  if (!session) {
    return velto_base::fail(capture_session_error(
        CaptureSessionErrorKind::PlatformError,
        fmt::format("screen sharing of {} was not granted: {}", target.label, session.error().message())));
  }
  return session;
}

class PipeWireCaptureSession final : public CaptureSession {
 public:
  static Result<std::unique_ptr<CaptureSession>> open(const CaptureItem& item,
                                                      const CaptureOptions& options) {
    VELTO_TRY(check_screencast_options(options));
    auto offer = detail::portal_offer();
    if (!offer)
      return velto_base::fail(
          capture_session_error(CaptureSessionErrorKind::Unsupported, offer.error().message()));
    auto outputs = detail::wayland_outputs();
    if (!outputs)
      return velto_base::fail(
          capture_session_error(CaptureSessionErrorKind::PlatformError, outputs.error().chain()));
    auto target = VELTO_TRY(target_of(item, *offer, *outputs));
    const auto cursor = VELTO_TRY(cursor_mode(options.cursor, offer->cursor_modes));
    auto quit = VELTO_TRY_CTX(EventfdQuit::create(), "screen cast capture");

    auto portal = VELTO_TRY(granted_session(target, cursor, options.restore_tokens));
    // The user may have shared another output than the one asked for: its grant is kept for that
    // output, and this capture fails rather than record the wrong screen under this source.
    if (target.output) {
      const auto shown = detail::identify_output(*outputs, portal->stream().position, portal->stream().size);
      if (shown && *shown != *target.output) {
        if (options.restore_tokens && portal->restore_token())
          options.restore_tokens->put("monitor:" + *shown, *portal->restore_token());
        return velto_base::fail(capture_session_error(
            CaptureSessionErrorKind::ItemUnavailable,
            fmt::format("the desktop shared {} when {} was asked for; record {} to use that choice", *shown,
                        *target.output, *shown)));
      }
    }
    if (options.restore_tokens && portal->restore_token())
      options.restore_tokens->put(target.key, *portal->restore_token());

    pipewire_init_once();
    auto interval = options.min_update_interval.value_or(FramePacer::kDefaultInterval);
    if (interval < 0ns) interval = 0ns;
    std::unique_ptr<PipeWireCaptureSession> s(
        new PipeWireCaptureSession(std::move(portal), std::move(quit), interval, target.label));
    VELTO_TRY(s->connect());
    return std::unique_ptr<CaptureSession>(std::move(s));
  }

  ~PipeWireCaptureSession() override { (void)stop_capture(); }

  ContentSize content_size() const override { return initial_content_; }
  std::optional<std::int32_t> title_bar_height() const override {
    // A portal window comes without its frame.
    return std::nullopt;
  }
  std::shared_ptr<QuitSignal> quit_signal() const override { return quit_; }

  Status start_capture() override {
    if (started_) return velto_base::fail(capture_session_error(CaptureSessionErrorKind::AlreadyStarted));
    started_ = true;
    pacer_.start(Clock::now());
    return {};
  }

  void run(CaptureEvents& events) override {
    pw_loop_enter(loop_);
    const int loop_fd = pw_loop_get_fd(loop_);
    for (;;) {
      pw_loop_iterate(loop_, 0);
      if (portal_->poll_closed()) mark_ended("the desktop's portal closed the screen cast");
      const auto now = Clock::now();
      if (ended_ && !end_reported_) {
        end_reported_ = true;
        events.ended(end_reason_);
      } else if (started_ && !ended_ && held_ != nullptr && pacer_.due(now)) {
        pacer_.delivered(now);
        events.frame_arrived(*this);
      }
      int timeout = kPortalPollMs;
      if (ended_ && !end_reported_) {
        timeout = 0;
      } else if (started_ && !ended_ && held_ != nullptr) {
        timeout = std::min(timeout, detail::wait_ms(Clock::now(), pacer_.due_at()));
      }
      pollfd fds[2] = {{quit_->fd(), POLLIN, 0}, {loop_fd, POLLIN, 0}};
      const int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) {
        VLOG_ERROR(kLogTarget, "capture: poll failed ({}); ending the capture",
                   velto_base::errno_text(errno));
        if (!end_reported_) {
          ended_ = end_reported_ = true;
          events.ended("the capture's event loop failed");
        }
        break;
      }
      if (n > 0 && (fds[0].revents & POLLIN) != 0) {
        quit_->consume();
        break;
      }
    }
    pw_loop_leave(loop_);
  }

  Result<CapturedImage> try_get_next_frame() override {
    if (ended_) return velto_base::fail("the screen cast has ended");
    if (held_ == nullptr) return velto_base::fail("no frame yet");
    const spa_data& d = held_->buffer->datas[0];
    const std::uint32_t stride =
        d.chunk->stride > 0 ? static_cast<std::uint32_t>(d.chunk->stride) : format_.width * 4;
    const std::size_t bytes = std::size_t{stride} * format_.height;
    if (stride < format_.width * 4 || d.chunk->offset + bytes > d.maxsize)
      return velto_base::fail(fmt::format("the buffer holds no {}x{} image", format_.width, format_.height));
    // A buffer that came since the last hand-over keeps its arrival time; one handed again gets
    // the time it is handed again.
    auto taken = fresh_ ? arrived_ : Clock::now();
    fresh_ = false;
    std::int64_t ts = detail::ticks_100ns(taken);
    if (ts <= last_timestamp_) ts = last_timestamp_ + 1;
    last_timestamp_ = ts;
    CapturedImage image;
    image.surface = Surface{.bytes = {static_cast<const std::uint8_t*>(d.data) + d.chunk->offset, bytes},
                            .width = format_.width,
                            .height = format_.height,
                            .row_pitch = stride,
                            .color_format = kBgra8};
    image.timestamp = ts;
    image.content = {format_.width, format_.height};
    return image;
  }

  // Buffers always come at the stream's current format: nothing to re-create.
  Status recreate(ContentSize size) override {
    if (size.width == 0 || size.height == 0)
      return velto_base::fail(fmt::format("cannot capture at {}x{}", size.width, size.height));
    return {};
  }

  Status stop_capture() override {
    if (torn_down_) return {};
    torn_down_ = true;
    if (stream_ != nullptr) {
      if (held_ != nullptr) pw_stream_queue_buffer(stream_, held_);
      held_ = nullptr;
      spa_hook_remove(&stream_listener_);
      pw_stream_disconnect(stream_);
      pw_stream_destroy(stream_);
      stream_ = nullptr;
    }
    if (registry_ != nullptr) {
      spa_hook_remove(&registry_listener_);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
      registry_ = nullptr;
    }
    if (core_ != nullptr) {
      spa_hook_remove(&core_listener_);
      pw_core_disconnect(core_);
      core_ = nullptr;
    }
    if (context_ != nullptr) pw_context_destroy(context_);
    context_ = nullptr;
    if (loop_ != nullptr) pw_loop_destroy(loop_);
    loop_ = nullptr;
    if (portal_) portal_->close();
    return {};
  }

 private:
  struct Format {
    std::uint32_t width = 0, height = 0;
    spa_video_format format = SPA_VIDEO_FORMAT_UNKNOWN;
  };

  PipeWireCaptureSession(std::unique_ptr<detail::ScreenCastSession> portal, std::shared_ptr<EventfdQuit> quit,
                         std::chrono::nanoseconds interval, std::string label)
      : portal_(std::move(portal)), quit_(std::move(quit)), pacer_(interval), label_(std::move(label)) {}

  Status connect() {
    loop_ = pw_loop_new(nullptr);
    if (loop_ == nullptr) return platform_failure("pw_loop_new");
    context_ = pw_context_new(loop_, nullptr, 0);
    if (context_ == nullptr) return platform_failure("pw_context_new");
    const int fd = portal_->take_pipewire_fd();
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
    if (core_ == nullptr) return platform_failure("pw_context_connect_fd");
    static const pw_core_events core_events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = [](void* self, std::uint32_t id, int, int res, const char* message) {
        if (id == PW_ID_CORE)
          static_cast<PipeWireCaptureSession*>(self)->mark_ended(
              fmt::format("the PipeWire connection failed: {} ({})", message, spa_strerror(res)));
      };
      return e;
    }();
    pw_core_add_listener(core_, &core_listener_, &core_events, this);
    // The portal's node leaving the graph ends the cast, whether or not the portal says so.
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (registry_ == nullptr) return platform_failure("pw_core_get_registry");
    static const pw_registry_events registry_events = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global_remove = [](void* self, std::uint32_t id) {
        auto* s = static_cast<PipeWireCaptureSession*>(self);
        if (id == s->portal_->stream().node) s->mark_ended("the desktop ended the screen cast");
      };
      return e;
    }();
    pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);

    stream_ = pw_stream_new(core_, "velto-screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (stream_ == nullptr) return platform_failure("pw_stream_new");
    static const pw_stream_events stream_events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* self, pw_stream_state old, pw_stream_state state, const char* error) {
        static_cast<PipeWireCaptureSession*>(self)->on_state(old, state, error);
      };
      e.param_changed = [](void* self, std::uint32_t id, const spa_pod* param) {
        static_cast<PipeWireCaptureSession*>(self)->on_param(id, param);
      };
      e.process = [](void* self) { static_cast<PipeWireCaptureSession*>(self)->on_process(); };
      // Buffers go when the producer renegotiates or leaves: a held one must not be read after.
      e.remove_buffer = [](void* self, pw_buffer* buffer) {
        auto* s = static_cast<PipeWireCaptureSession*>(self);
        if (s->held_ == buffer) s->held_ = nullptr;
      };
      return e;
    }();
    pw_stream_add_listener(stream_, &stream_listener_, &stream_events, this);

    std::uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_rectangle def = SPA_RECTANGLE(1920, 1080), min = SPA_RECTANGLE(1, 1),
                        max = SPA_RECTANGLE(16384, 16384);
    const spa_fraction rate = SPA_FRACTION(0, 1), rate_min = SPA_FRACTION(0, 1),
                       rate_max = SPA_FRACTION(1000, 1);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &rate_min, &rate_max)));
    const int connected = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, portal_->stream().node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    if (connected < 0) return platform_failure(fmt::format("pw_stream_connect: {}", spa_strerror(connected)));

    // The size is known once the format is agreed.
    pw_loop_enter(loop_);
    const auto deadline = Clock::now() + kNegotiationBound;
    while (format_.width == 0 && !ended_ && Clock::now() < deadline)
      pw_loop_iterate(loop_, 50);
    pw_loop_leave(loop_);
    if (format_.width == 0) {
      return velto_base::fail(capture_session_error(
          CaptureSessionErrorKind::PlatformError,
          ended_ ? fmt::format("the screen cast of {} ended before its first frame: {}", label_, end_reason_)
                 : fmt::format("the screen cast of {} agreed no format within {} s", label_,
                               std::chrono::duration_cast<std::chrono::seconds>(kNegotiationBound).count())));
    }
    initial_content_ = {format_.width, format_.height};
    VLOG_INFO(kLogTarget, "capture: screen cast of {} at {}x{} ({})", label_, format_.width, format_.height,
              spa_debug_type_find_short_name(spa_type_video_format, format_.format));
    return {};
  }

  Status platform_failure(std::string_view what) {
    return velto_base::fail(
        capture_session_error(CaptureSessionErrorKind::PlatformError,
                              fmt::format("{} failed: {}", what, velto_base::errno_text(errno))));
  }

  void mark_ended(std::string why) {
    if (ended_) return;
    ended_ = true;
    end_reason_ = std::move(why);
    VLOG_INFO(kLogTarget, "capture: the screen cast of {} ended: {}", label_, end_reason_);
  }

  void on_state(pw_stream_state, pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_STREAMING) streamed_ = true;
    if (state == PW_STREAM_STATE_ERROR)
      mark_ended(fmt::format("the stream failed: {}", error != nullptr ? error : "no reason given"));
    if (state == PW_STREAM_STATE_UNCONNECTED && streamed_) mark_ended("the stream was disconnected");
  }

  void on_param(std::uint32_t id, const spa_pod* param) {
    if (param == nullptr || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    format_ = {info.size.width, info.size.height, info.format};
    // Shared memory only: the frames are read by the CPU.
    std::uint8_t storage[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(stream_, params, 2);
  }

  // Keeps the newest whole buffer; the others go back to the compositor at once.
  void on_process() {
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
      if (newest != nullptr) pw_stream_queue_buffer(stream_, newest);
      newest = b;
    }
    if (newest == nullptr) return;
    const spa_buffer* buf = newest->buffer;
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
    const bool corrupted = header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0;
    if (buf->n_datas < 1 || buf->datas[0].data == nullptr || buf->datas[0].chunk->size == 0 || corrupted) {
      pw_stream_queue_buffer(stream_, newest);
      return;
    }
    if (held_ != nullptr) pw_stream_queue_buffer(stream_, held_);
    held_ = newest;
    fresh_ = true;
    arrived_ = Clock::now();
    pacer_.changed();
  }

  std::unique_ptr<detail::ScreenCastSession> portal_;
  std::shared_ptr<EventfdQuit> quit_;
  FramePacer pacer_;
  std::string label_;

  pw_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook registry_listener_{};
  spa_hook core_listener_{};
  spa_hook stream_listener_{};

  Format format_;
  ContentSize initial_content_;
  pw_buffer* held_ = nullptr;
  bool fresh_ = false;
  Clock::time_point arrived_{};
  std::int64_t last_timestamp_ = 0;
  bool started_ = false;
  bool streamed_ = false;
  bool ended_ = false;
  bool end_reported_ = false;
  std::string end_reason_;
  bool torn_down_ = false;
};

}  // namespace

Result<std::unique_ptr<CaptureSession>> detail::open_pipewire_capture(const CaptureItem& item,
                                                                      const CaptureOptions& options) {
  return PipeWireCaptureSession::open(item, options);
}

}  // namespace capture_layer
