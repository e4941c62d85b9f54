#include "api/server.hpp"

#include <chrono>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "api/answers.hpp"
#include "velto_base/panic.hpp"
#include "velto_log/log.hpp"

namespace qz_core::api::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// What a closing connection still reads and throws away after its answer, so
// that the peer gets the answer rather than a reset.
constexpr std::size_t kLingerBytes = 1 << 20;
// Reads ask for this much; the first read of a request is made under the idle time.
constexpr std::size_t kReadSize = 4096;

using Parser = http::request_parser<http::string_body>;

// The path of a request target, without the query; "/" when empty.
std::string path_of(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto authority = target.find("//") + 2;
    auto slash = target.find('/', authority);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  target = target.substr(0, target.find('?'));
  if (target.empty()) return "/";
  return std::string(target);
}

bool connection_lost(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe;
}

// One connection's deadline: a timer that closes the socket once the instant set last has passed.
// Setting it is a store, not a timer operation, so a request costs no timer work: the watch wakes
// when its timer runs out, and waits on when the deadline has moved later. It never sleeps past
// `cap` (the shortest of the idle and request times), so a deadline set later cannot fall before
// the timer's expiry; the shorter linger wakes it explicitly.
class Deadline {
 public:
  Deadline(tcp::socket& socket, std::chrono::steady_clock::duration cap)
      : socket_(socket), timer_(socket.get_executor()), cap_(cap) {}

  void set(std::chrono::steady_clock::duration d) { at_ = std::chrono::steady_clock::now() + d; }
  // A deadline that may fall before the timer's expiry.
  void set_soon(std::chrono::steady_clock::duration d) {
    set(d);
    timer_.cancel();
  }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

  // Runs on the connection's strand, beside the connection's own task, until stopped or expired.
  static asio::awaitable<void> watch(std::shared_ptr<Deadline> self) {
    while (!self->stopped_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= self->at_) {
        // Pending reads and writes end with operation_aborted.
        beast::error_code ignored;
        self->socket_.close(ignored);
        co_return;
      }
      self->timer_.expires_at(std::min(self->at_, now + self->cap_));
      co_await self->timer_.async_wait(use_tuple);
    }
  }

 private:
  tcp::socket& socket_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration cap_;
  std::chrono::steady_clock::time_point at_ = std::chrono::steady_clock::time_point::max();
  bool stopped_ = false;
};

// Runs the parser over what the buffer holds and reads more only while it needs more, until
// `done`. A request that came in one piece is parsed without a further asynchronous read, each of
// which costs a trip through the executor (and often a thread's wake-up) even when its bytes are
// already here. Errors as Beast's reads give them.
template <class Done>
asio::awaitable<beast::error_code> parse(tcp::socket& stream, beast::flat_buffer& buffer, Parser& parser,
                                         Done done) {
  for (;;) {
    if (done(parser)) co_return beast::error_code{};
    if (buffer.size() > 0) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), use_tuple);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return beast::error_code(http::error::end_of_stream);
      beast::error_code end;
      parser.put_eof(end);
      co_return end ? end : beast::error_code(http::error::partial_message);
    }
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

bool header_done(const Parser& p) {
  return p.is_header_done();
}
bool message_done(const Parser& p) {
  return p.is_done();
}

struct BodyOutcome {
  BodyRead<std::string> body;
  bool connection_gone = false;
};

// Reads the body of a JSON intake: 415 before anything is read for another
// content type, 413 past the limit, 400 when reading fails otherwise.
asio::awaitable<BodyOutcome> read_json_body(tcp::socket& stream, beast::flat_buffer& buffer, Parser& parser) {
  auto& req = parser.get();
  auto type = req.find(http::field::content_type);
  if (type == req.end() ||
      !is_json_content_type(std::string_view(type->value().data(), type->value().size())))
    co_return BodyOutcome{std::unexpected(not_json_rejection())};
  if (auto length = parser.content_length(); length && *length > kBodyLimit)
    co_return BodyOutcome{std::unexpected(too_large_rejection())};

  if (!parser.is_done()) {
    if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), use_tuple);
      if (ec) co_return BodyOutcome{std::unexpected(unreadable_rejection(ec.message())), true};
    }
    parser.body_limit(kBodyLimit);
    beast::error_code ec = co_await parse(stream, buffer, parser, message_done);
    if (ec == http::error::body_limit) co_return BodyOutcome{std::unexpected(too_large_rejection())};
    if (ec) co_return BodyOutcome{std::unexpected(unreadable_rejection(ec.message())), connection_lost(ec)};
  }
  co_return BodyOutcome{std::move(parser.get().body())};
}

// Reads and drops a body the handler ignores, when it fits the limit.
asio::awaitable<bool> discard_body(tcp::socket& stream, beast::flat_buffer& buffer, Parser& parser) {
  if (parser.is_done()) co_return true;
  if (auto length = parser.content_length(); length && *length > kBodyLimit) co_return false;
  parser.body_limit(kBodyLimit);
  beast::error_code ec = co_await parse(stream, buffer, parser, message_done);
  co_return !ec;
}

template <class T, class Decode, class Handle>
auto intake(ApiState& state, const Headers& headers, const BodyRead<std::string>& raw, Decode decode,
            Handle handle) {
  if (!raw) return handle(state, headers, BodyRead<T>(std::unexpected(raw.error())));
  auto decoded = decode(*raw);
  if (!decoded)
    return handle(state, headers, BodyRead<T>(std::unexpected(decode_rejection(decoded.error()))));
  return handle(state, headers, BodyRead<T>(std::move(*decoded)));
}

// How an answer goes out: the HTTP version it answers, whether only the head is sent (a HEAD
// request), and whether the connection stays open.
struct AnswerOptions {
  unsigned version = 11;
  bool head_only = false;
  bool keep_alive = false;
};

asio::awaitable<void> write_answer(tcp::socket& stream, const Answer& answer, AnswerOptions options,
                                   beast::error_code& ec) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), options.version};
  res.keep_alive(options.keep_alive);
  if (!answer.allow.empty()) res.set(http::field::allow, answer.allow);
  if (!answer.body.empty()) res.set(http::field::content_type, "application/json");
  res.body() = answer.body;
  res.prepare_payload();
  if (options.head_only) {
    http::response_serializer<http::string_body> sr{res};
    auto [e, n] = co_await http::async_write_header(stream, sr, use_tuple);
    ec = e;
  } else {
    auto [e, n] = co_await http::async_write(stream, res, use_tuple);
    ec = e;
  }
}

// Ends our side, then drains what the peer still sends for a short while before
// closing.
asio::awaitable<void> linger_close(tcp::socket& stream, Deadline& deadline,
                                   std::chrono::milliseconds linger) {
  beast::error_code ec;
  stream.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 8192> scratch;
  std::size_t drained = 0;
  deadline.set_soon(linger);
  while (drained < kLingerBytes) {
    auto [e, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (e) break;
    drained += n;
  }
  stream.close(ec);
}

// Serves the requests of one connection until it closes, under its deadline.
asio::awaitable<void> serve_requests(tcp::socket& stream, Deadline& deadline, ApiState& state,
                                     IntakeTurns& intake_turns) {
  const ConnectionTimeouts& times = state.timeouts;
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // The limit is applied once the route and the token are known (see
    // read_json_body).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());

    // Between requests the connection may stay idle; once the next one starts to arrive, one
    // deadline covers reading it, handling it and writing the answer.
    if (buffer.size() == 0) {
      deadline.set(times.idle);
      auto [first_ec, got] = co_await stream.async_read_some(buffer.prepare(kReadSize), use_tuple);
      if (first_ec) co_return;
      buffer.commit(got);
    }
    deadline.set(times.request);
    beast::error_code ec = co_await parse(stream, buffer, parser, header_done);
    if (ec) {
      if (!connection_lost(ec)) {
        beast::error_code ignored;
        // Named, not a temporary: g++ 12 frees a temporary with a non-trivial destructor inside a
        // co_await expression twice.
        const Answer bad_request{400, {}, {}};
        // Named like the answer above.
        const AnswerOptions closing{.version = 11, .head_only = false, .keep_alive = false};
        co_await write_answer(stream, bad_request, closing, ignored);
        co_await linger_close(stream, deadline, times.linger);
      }
      co_return;
    }

    auto started = std::chrono::steady_clock::now();
    auto& req = parser.get();
    const Headers& headers = req;
    std::string method(req.method_string());
    std::string path = path_of(std::string_view(req.target().data(), req.target().size()));
    bool head = req.method() == http::verb::head;

    Answer answer;
    bool body_failed = false;
    RouteMatch match = match_route(path, method);
    if (!match.route) {
      answer = Answer{404, {}, {}};
    } else if (!match.method_allowed) {
      answer = Answer{405, {}, std::string(match.allow)};
    } else if (*match.route == Route::Health) {
      // The body is ignored; with a token that passes it is read off only so that the connection
      // can stay open. Without one nothing is read and the connection closes after the answer.
      if (bearer_ok(headers, state.token)) body_failed = !co_await discard_body(stream, buffer, parser);
      answer = health(state, headers);
    } else {
      BodyRead<std::string> raw = std::unexpected(unreadable_rejection("not read"));
      // Nothing of a request is looked at, its body included, before its token
      // passes.
      if (bearer_ok(headers, state.token)) {
        BodyOutcome read = co_await read_json_body(stream, buffer, parser);
        if (read.connection_gone) co_return;
        raw = std::move(read.body);
        body_failed = !raw;
      }
      // A fill is decoded, checked and logged before its turn, beside the other intakes; only
      // what it changes in the engine and the journal waits for the turn.
      const Route route = *match.route;
      if (route == Route::Fills) {
        auto admitted = intake<Fill>(state, headers, raw, decode_fill, admit_fill);
        if (auto* early = std::get_if<Answer>(&admitted))
          answer = std::move(*early);
        else {
          // Named, not a temporary (see the bad request above).
          IntakeTurns::Work work = std::move(std::get<Fill>(admitted));
          answer = co_await intake_turns.take(state, work);
        }
      } else {
        IntakeTurns::Work work = IntakeTurns::Job([&]() -> Answer {
          if (route == Route::Position)
            return intake<PositionBody>(state, headers, raw, decode_position, post_position);
          return intake<TagBody>(state, headers, raw, decode_tag, post_tag);
        });
        answer = co_await intake_turns.take(state, work);
      }
    }

    auto elapsed = std::chrono::steady_clock::now() - started;
    log_request(
        method, path, answer.status,
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));

    // A connection with body bytes left unread cannot carry another request.
    bool keep_alive = req.keep_alive() && parser.is_done() && !body_failed;
    const AnswerOptions options{.version = req.version(), .head_only = head, .keep_alive = keep_alive};
    co_await write_answer(stream, answer, options, ec);
    if (ec) co_return;
    if (!keep_alive) {
      co_await linger_close(stream, deadline, times.linger);
      co_return;
    }
  }
}

}  // namespace

IntakeTurns::~IntakeTurns() {
  // No worker runs any more: a dropped resumption hands its coroutine to the stopped runtime, which
  // destroys it with the rest of its work.
  for (Waiter* w = head_; w != nullptr;) {
    Waiter* after = w->next;
    Wake dropped = std::move(w->wake);
    w = after;
  }
}

asio::awaitable<Answer> IntakeTurns::take(ApiState& state, Work& work) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  Waiter self(std::move(work), std::move(executor));
  bool wait;
  {
    std::lock_guard lock(mu_);
    wait = std::exchange(running_, true);
    if (wait) {
      (tail_ != nullptr ? tail_->next : head_) = &self;
      tail_ = &self;
    }
  }
  if (wait) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &self](auto handler) {
          Wake wake = [handler = std::move(handler)]() mutable { std::move(handler)(); };
          std::unique_lock lock(mu_);
          if (!self.answered && !self.leads) {
            self.wake = std::move(wake);
            return;
          }
          // Answered, or handed the turn, before it could sleep.
          lock.unlock();
          resume(self.executor, std::move(wake));
        },
        asio::use_awaitable);
    if (!self.leads) {
      if (self.thrown) std::rethrow_exception(self.thrown);
      co_return std::move(self.answer);
    }
  }

  // The turn: this intake and every one waiting now, in their order.
  {
    std::lock_guard lock(mu_);
    self.next = std::exchange(head_, nullptr);
    tail_ = nullptr;
  }
  run_turn(state, &self);
  end_turn(self);
  if (self.thrown) std::rethrow_exception(self.thrown);
  co_return std::move(self.answer);
}

void IntakeTurns::end_turn(Waiter& leader) {
  // A waiter that has not slept yet goes on by itself once it sees its mark, and its frame may
  // then be gone: after the lock only those that sleep are touched, and they stay until woken.
  Waiter* woken = nullptr;
  Waiter** woken_end = &woken;
  auto wake_later = [&](Waiter& w) {
    if (!w.wake) return;
    *woken_end = &w;
    woken_end = &w.next_woken;
  };
  {
    std::lock_guard lock(mu_);
    for (Waiter* w = leader.next; w != nullptr; w = w->next) {
      w->answered = true;
      wake_later(*w);
    }
    if (head_ == nullptr) {
      running_ = false;
    } else {
      Waiter* next = head_;
      head_ = next->next;
      if (head_ == nullptr) tail_ = nullptr;
      next->leads = true;
      wake_later(*next);
    }
    *woken_end = nullptr;
  }
  while (woken != nullptr) {
    Waiter* w = std::exchange(woken, woken->next_woken);
    resume(w->executor, std::move(w->wake));
  }
}

void IntakeTurns::resume(asio::any_io_executor executor, Wake wake) {
  asio::post(std::move(executor), std::move(wake));
}

void IntakeTurns::run_turn(ApiState& state, Waiter* first) {
  std::vector<Fill> fills;
  for (Waiter* w = first; w != nullptr;) {
    // Fills that follow one another are stored as one group; any other intake runs alone, in its
    // place.
    const bool is_fill = std::holds_alternative<Fill>(w->work);
    Waiter* end = w->next;
    while (is_fill && end != nullptr && std::holds_alternative<Fill>(end->work))
      end = end->next;
    try {
      if (!is_fill) {
        w->answer = std::get<Job>(w->work)();
      } else {
        fills.clear();
        for (Waiter* f = w; f != end; f = f->next)
          fills.push_back(std::move(std::get<Fill>(f->work)));
        std::vector<Answer> answers = store_fills(state, fills);
        Waiter* to = w;
        for (Answer& answer : answers) {
          to->answer = std::move(answer);
          to = to->next;
        }
      }
    } catch (...) {
      // It ends the connections it would have answered, as it would have on their own; the rest
      // of the turn goes on.
      for (Waiter* x = w; x != end; x = x->next)
        x->thrown = std::current_exception();
    }
    w = end;
  }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ApiState> state,
                                       IntakeTurns& intake_turns) {
  const ConnectionTimeouts& times = state->timeouts;
  auto deadline = std::make_shared<Deadline>(socket, std::min(times.idle, times.request));
  asio::co_spawn(socket.get_executor(), Deadline::watch(deadline), asio::detached);
  struct StopWatch {
    Deadline& d;
    ~StopWatch() { d.stop(); }
  } stop_watch{*deadline};
  co_await serve_requests(socket, *deadline, *state, intake_turns);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::any_io_executor workers,
                                  std::shared_ptr<ApiState> state, IntakeTurns& intake_turns) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(workers), use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      VLOG_WARN(kTarget, "accepting a connection failed: {}", ec.message());
      // Out of descriptors, say: wait a little rather than spin.
      asio::steady_timer pause(acceptor.get_executor(), 100ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    asio::co_spawn(socket.get_executor(), serve_connection(std::move(socket), state, intake_turns),
                   velto_base::task_panic_reporter());
  }
}

}  // namespace qz_core::api::detail
