#include "qz_telemetry/sender/sender.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"

namespace qz_telemetry::sender {

namespace asio = boost::asio;
using velto_json::Member;
using velto_json::Value;

namespace {

constexpr std::string_view kLog = "qz_telemetry::sender";

// A tick taken this much after its time counts as late.
constexpr auto kLateAfter = std::chrono::milliseconds(5);

std::string batch_body(const spool::SpoolBatch& batch) {
  std::string out = "[";
  for (std::size_t i = 0; i < batch.events.size(); ++i) {
    if (i != 0) out += ',';
    out += to_json(batch.events[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::optional<UploadConfig> upload_config() {
  return qz_report::intake::build_upload_config();
}

velto_base::Result<std::shared_ptr<const qz_report::intake::Client>> http_client(
    const qz_report::intake::Transport& transport) {
  auto client = qz_report::intake::make_client(transport, std::chrono::seconds(10));
  if (!client) return velto_base::fail(std::move(client.error()).context("build telemetry http client"));
  return client;
}

void StopRequest::request() {
  std::lock_guard lock(mu_);
  requested_ = true;
  if (wake_) wake_();
}

bool StopRequest::requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

Ticker::Ticker(asio::any_io_executor executor, std::chrono::nanoseconds period,
               std::shared_ptr<StopRequest> stop)
    : timer_(std::move(executor)), period_(period), stop_(std::move(stop)) {
  if (!stop_) return;
  std::lock_guard lock(stop_->mu_);
  // The wake-up runs on the timer's executor, where this ticker is also destroyed; it cancels
  // only while the ticker it was registered by is still there.
  auto alive = std::make_shared<bool>(true);
  stop_->wake_ = [this, executor = timer_.get_executor(), alive] {
    asio::post(executor, [this, alive] {
      if (*alive) timer_.cancel();
    });
  };
  alive_ = alive;
}

Ticker::~Ticker() {
  if (!stop_) return;
  std::lock_guard lock(stop_->mu_);
  stop_->wake_ = nullptr;
  if (alive_) *alive_ = false;
}

asio::awaitable<bool> Ticker::tick() {
  using clock = std::chrono::steady_clock;
  if (stop_ && stop_->requested()) co_return false;
  const clock::time_point due = next_.value_or(clock::now());
  timer_.expires_at(due);
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (stop_ && stop_->requested()) co_return false;
  const clock::time_point now = clock::now();
  next_ = (now > due + kLateAfter ? now : due) + std::chrono::duration_cast<clock::duration>(period_);
  co_return true;
}

namespace {

struct Flush {
  std::shared_ptr<const qz_report::intake::Client> client;
  const std::string& url;
  const tradovate_connector::http::Headers& headers;
  const SenderOptions& options;
};

// One tick's work: a batch read, posted and, once taken, acknowledged.
asio::awaitable<void> flush_once(Flush f) {
  spool::SpoolBatch batch = f.options.spool->read_batch(f.options.batch_size);
  if (batch.consumed == 0) co_return;
  // The spool is not touched while the request is under way: appends only add lines after the
  // batch, and a clear advances the generation.
  std::string body = batch_body(batch);
  auto response = co_await tradovate_connector::http::request_on(
      f.options.blocking, f.client, "POST", f.url, f.headers, std::move(body), f.options.request_limit);
  if (!response) {
    VLOG_DEBUG(kLog, "telemetry: flush deferred: {}", response.error().chain());
    co_return;
  }
  if (qz_report::intake::is_failure_status(response->status)) {
    VLOG_DEBUG(kLog, "telemetry: flush deferred: {}",
               qz_report::intake::status_error(response->status, f.url).chain());
    co_return;
  }
  if (auto acked = f.options.spool->ack(batch.consumed, batch.generation); !acked) {
    VLOG_DEBUG(kLog, "telemetry: flush deferred: {}", acked.error().chain());
    co_return;
  }
  if (!batch.events.empty()) VLOG_DEBUG(kLog, "telemetry: uploaded {} events", batch.events.size());
}

}  // namespace

asio::awaitable<void> sender_loop(UploadConfig config, SenderOptions options) {
  // The events stay in the spool, for a build whose base is fixed.
  if (auto base = qz_report::intake::check_base(config); !base) {
    VLOG_WARN(kLog, "telemetry: uploads disabled: {}", base.error().chain());
    co_return;
  }
  auto client = http_client(options.transport);
  if (!client) {
    VLOG_WARN(kLog, "telemetry: no http client, uploads disabled: {}", client.error().chain());
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  if (!options.blocking) options.blocking = executor;
  const std::string url = config.base_url + "/ingest-events";
  tradovate_connector::http::Headers headers;  // built here, not as a braced temporary (see below)
  headers.emplace_back("x-build-token", config.api_key);
  headers.emplace_back("Content-Type", "application/json");
  Ticker ticker(executor, options.period, options.stop);
  // A named argument: g++ 12 destroys a braced temporary in a co_await operand twice.
  const Flush flush{*client, url, headers, options};
  while (co_await ticker.tick())
    co_await flush_once(flush);
}

asio::awaitable<void> heartbeat_loop(std::function<bool()> recording_active, HeartbeatOptions options) {
  Ticker ticker(co_await asio::this_coro::executor, options.period, options.stop);
  while (co_await ticker.tick()) {
    const bool active = recording_active ? recording_active() : false;
    options.telemetry->track("app_heartbeat", Value::object({Member{"recording_active", Value(active)}}));
  }
}

Tasks::Tasks() = default;
Tasks::~Tasks() = default;
Tasks::Tasks(Tasks&&) noexcept = default;
Tasks& Tasks::operator=(Tasks&&) noexcept = default;

void Tasks::stop() {
  for (const auto& stop : stops_)
    stop->request();
}

Tasks start_tasks(asio::any_io_executor tasks, std::function<bool()> recording_active,
                  std::optional<UploadConfig> config, SenderOptions sender, HeartbeatOptions heartbeat) {
  Tasks out;
  // Each loop on a strand of its own, where its ticker's wake-up is posted.
  auto spawn = [&](auto make_loop, auto& options) {
    if (!options.stop) options.stop = std::make_shared<StopRequest>();
    out.stops_.push_back(options.stop);
    asio::co_spawn(asio::make_strand(tasks), make_loop(), asio::detached);
  };
  if (!config) {
    VLOG_INFO(kLog, "telemetry: no build token; events spool locally only (dev build)");
  } else {
    if (!sender.blocking) sender.blocking = tasks;
    spawn([&] { return sender_loop(std::move(*config), sender); }, sender);
  }
  spawn([&] { return heartbeat_loop(std::move(recording_active), heartbeat); }, heartbeat);
  return out;
}

}  // namespace qz_telemetry::sender
