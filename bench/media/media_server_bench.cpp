// The media server answering a 300 MB clip (a 600 s clip at 4 Mbit/s) as a player reads it:
// "Range: bytes=0-" to the end, as a player asks before it knows the file (seeking/0), and two
// feeds played and sought at once, each seek an open-ended range the player drops after a few
// MB (seeking/1). The process's resident memory grows by a chunk per answer, not by the file nor
// by the answers dropped. Against the anchor, the same reads from a plain server on a loopback TCP
// socket: a thread per connection, a pread/send loop with a buffer of the same size, read by the
// same client. Where they are not alike: the anchor has no HTTP head of its own, no scope check,
// no event loop and a thread per answer; both run in this process, the client included. A third
// figure shows what the memory counter reads for a server that holds what it sends: the same
// loop, the file read into memory before it is sent.
//
//   taskset -c 0,1 build/release/bench/media/media_server_bench
//
// The file is made once in a temporary folder (VELTO_BENCH_DIR overrides its parent); its bytes
// are a pattern, as the server reads clips as bytes alone. rss_growth_MB: the peak resident set
// during the reads above the resident set before them (the peak is reset through clear_refs).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "affinity.hpp"
#include "shell/asset_protocol/asset_protocol.hpp"
#include "shell/media_server/media_server.hpp"
#include "velto_testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kClipBytes = 300'000'000;
constexpr std::size_t kChunk = 64 * 1024;

// VmRSS or VmHWM of this process, in kB.
long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Fixture {
  velto_testing::TempDir tmp{velto_testing::bench_parent(), "velto-media-bench"};
  fs::path clip = tmp.path() / "clips" / "t1" / "monitor-1.mp4";
  std::unique_ptr<shell::media_server::MediaServer> server;

  Fixture() {
    fs::create_directories(clip.parent_path());
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>(i * 31 + i / 977);
    std::ofstream out(clip, std::ios::binary);
    for (std::uint64_t left = kClipBytes; left > 0;) {
      const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size()));
      out.write(block.data(), n);
      left -= static_cast<std::uint64_t>(n);
    }
    out.close();
    auto scope = std::make_shared<shell::asset_protocol::Scope>();
    if (!scope->allow_folder(tmp.path() / "clips")) throw std::runtime_error("scope");
    auto started = shell::media_server::MediaServer::start(scope);
    if (!started) throw std::runtime_error(started.error().chain());
    server = std::move(*started);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
    throw std::runtime_error("connect");
  return fd;
}

// Reads an answer's head, then up to `limit` bytes of its body (0: to the end of the connection);
// the body bytes taken.
std::uint64_t take(int fd, std::uint64_t limit) {
  std::vector<char> buf(kChunk);
  std::uint64_t total = 0;
  std::string head;
  bool in_body = false;
  while (limit == 0 || total < limit) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (in_body) {
      total += static_cast<std::uint64_t>(n);
      continue;
    }
    head.append(buf.data(), static_cast<std::size_t>(n));
    if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      in_body = true;
      total += head.size() - end - 4;
    }
  }
  return limit == 0 ? total : std::min(total, limit);
}

// One read of a player: an open-ended range from `from`, of which it takes `limit` bytes and
// drops the rest (0: all of it).
struct Read {
  std::uint64_t from = 0;
  std::uint64_t limit = 0;
};

// A feed played and sought: the player asks for the whole file, takes the first 2 MB (the movie
// box and the first frames) and drops the answer; then each seek asks from a new place to the end
// and is dropped after 4 MB, as the next seek comes; the last read runs to the end. Two feeds
// seek to different places.
constexpr int kSeeks = 24;
std::vector<Read> seek_plan(int feed) {
  std::vector<Read> plan{{0, 2'000'000}};
  const std::uint64_t step = (kClipBytes - 8'000'000) / kSeeks;
  for (int i = 0; i < kSeeks; ++i)
    plan.push_back({static_cast<std::uint64_t>((i * 7 + feed * 5) % kSeeks) * step, 4'000'000});
  plan.push_back({kClipBytes - 20'000'000, 0});
  return plan;
}
std::uint64_t plan_bytes(const std::vector<Read>& plan) {
  std::uint64_t n = 0;
  for (const Read& r : plan)
    n += r.limit ? r.limit : kClipBytes - r.from;
  return n;
}

std::string request_for(const std::string& target, std::uint16_t port, std::uint64_t from) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nRange: bytes=" + std::to_string(from) + "-\r\nConnection: close\r\n\r\n";
}

// Each feed's reads, one connection per read, the feeds at once; the body bytes taken.
std::uint64_t play(std::uint16_t port, const std::string& target,
                   const std::vector<std::vector<Read>>& feeds) {
  std::vector<std::uint64_t> got(feeds.size());
  std::vector<std::thread> players;
  for (std::size_t i = 0; i < feeds.size(); ++i) {
    players.emplace_back([&, i] {
      for (const Read& r : feeds[i]) {
        const int fd = connect_to(port);
        const std::string request = request_for(target, port, r.from);
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
          throw std::runtime_error("send request");
        got[i] += take(fd, r.limit);
        ::close(fd);
      }
    });
  }
  for (auto& t : players)
    t.join();
  std::uint64_t total = 0;
  for (const auto n : got)
    total += n;
  return total;
}

void report(benchmark::State& state, std::uint64_t bytes, std::uint64_t expected, long growth_kb) {
  if (bytes != expected)
    state.SkipWithError(
        ("got " + std::to_string(bytes) + " of " + std::to_string(expected) + " bytes").c_str());
  state.counters["rss_growth_MB"] = static_cast<double>(growth_kb) / 1024.0;
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(bytes) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

// The feeds each benchmark plays: the whole file once, or two feeds played and sought.
std::vector<std::vector<Read>> feeds_for(int shape) {
  if (shape == 0) return {{{0, 0}}};
  return {seek_plan(0), seek_plan(1)};
}

// Plays the feeds against a server on `port`, `target` its path for the clip; the peak growth of
// resident memory over the iterations.
void run(benchmark::State& state, std::uint16_t port, const std::string& target) {
  const auto feeds = feeds_for(static_cast<int>(state.range(1)));
  std::uint64_t expected = 0;
  for (const auto& f : feeds)
    expected += plan_bytes(f);
  std::uint64_t bytes = 0;
  long growth = 0;
  for (auto _ : state) {
    const long before = status_kb("VmRSS:");
    reset_peak();
    bytes = play(port, target, feeds);
    growth = std::max(growth, status_kb("VmHWM:") - before);
  }
  report(state, bytes, expected, growth);
}

void BM_MediaServer(benchmark::State& state) {
  CpuPin pin(static_cast<int>(state.range(0)));
  Fixture& f = fixture();
  run(state, f.server->port(),
      shell::asset_protocol::url_for_path(f.server->base(), f.clip).substr(f.server->origin().size()));
}

// The anchor: a thread per connection reads the range's first byte from the request and sends
// from there with pread and send, one chunk at a time (or, with `whole`, what is left of the file
// read into memory first).
class PlainServer {
 public:
  PlainServer(const fs::path& clip, bool whole) : clip_(clip), whole_(whole) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(at.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~PlainServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_)
      t.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      connections_.emplace_back([this, peer] { serve(peer); });
    }
  }
  void serve(int peer) const {
    std::string request;
    char c[512];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(peer, c, sizeof c);
      if (n <= 0) break;
      request.append(c, static_cast<std::size_t>(n));
    }
    const auto at = request.find("bytes=");
    off_t offset = at == std::string::npos ? 0 : std::stoll(request.substr(at + 6));
    const int file = ::open(clip_.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(whole_ ? kClipBytes - static_cast<std::uint64_t>(offset) : kChunk);
    const std::string head = "HTTP/1.1 206 Partial Content\r\n\r\n";
    bool open = ::send(peer, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    for (ssize_t n; open && (n = ::pread(file, buf.data(), buf.size(), offset)) > 0; offset += n) {
      for (ssize_t sent = 0; open && sent < n;) {
        const ssize_t w = ::send(peer, buf.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        open = w > 0;
        sent += w;
      }
    }
    ::close(file);
    ::close(peer);
  }

  fs::path clip_;
  bool whole_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

void plain(benchmark::State& state, bool whole) {
  CpuPin pin(static_cast<int>(state.range(0)));
  PlainServer server(fixture().clip, whole);
  run(state, server.port(), "/clip");
}
void BM_PlainSocketCopy(benchmark::State& state) {
  plain(state, false);
}
void BM_WholeFileInMemory(benchmark::State& state) {
  plain(state, true);
}

// The arguments: CPUs to pin to (0 leaves the process alone); 0 for the whole file once, 1 for two
// feeds played and sought. The media server and its anchor run alike.
void both_ways(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{2}, {0, 1}})
      ->ArgNames({"cpus", "seeking"})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->Repetitions(5)
      ->UseRealTime();
}
BENCHMARK(BM_MediaServer)->Apply(both_ways);
BENCHMARK(BM_PlainSocketCopy)->Apply(both_ways);
BENCHMARK(BM_WholeFileInMemory)
    ->ArgsProduct({{2}, {0}})
    ->ArgNames({"cpus", "seeking"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
