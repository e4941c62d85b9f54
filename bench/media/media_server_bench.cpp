// The media server answering "Range: bytes=0-" for a 300 MB clip (a 600 s clip at 4 Mbit/s), as
// a player asks for it before it knows the file: the whole file goes out, and the process's
// resident memory grows by one chunk, not by the file. Against the anchor, the same bytes sent
// over a loopback TCP socket by a plain pread/send loop with a buffer of the same size, read by
// the same client. Where they are not alike: the anchor has no HTTP head, no scope check and no
// event loop; both run in this process, the client included. A third figure shows what the
// memory counter reads for a server that holds the whole file: the same loop, the file read into
// memory before it is sent.
//
//   taskset -c 0,1 build/release/bench/media/media_server_bench
//
// The file is made once in a temporary folder (VELTO_BENCH_DIR overrides its parent); its bytes
// are a pattern, as the server reads clips as bytes alone. rss_growth_MB: the peak resident set
// during the answer above the resident set before it (the peak is reset through clear_refs).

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

// Reads to the end of the connection; the bytes after the head.
std::uint64_t read_all(int fd) {
  std::vector<char> buf(kChunk);
  std::uint64_t total = 0;
  std::string head;
  bool in_body = false;
  for (;;) {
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
  return total;
}

void report(benchmark::State& state, std::uint64_t bytes, long growth_kb) {
  if (bytes != kClipBytes) state.SkipWithError(("got " + std::to_string(bytes) + " bytes").c_str());
  state.counters["rss_growth_MB"] = static_cast<double>(growth_kb) / 1024.0;
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(bytes) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_MediaServerWholeRange(benchmark::State& state) {
  CpuPin pin(static_cast<int>(state.range(0)));
  Fixture& f = fixture();
  const std::string base = f.server->base();
  const std::string target =
      shell::asset_protocol::url_for_path(base, f.clip).substr(f.server->origin().size());
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.server->port()) +
                              "\r\nRange: bytes=0-\r\nConnection: close\r\n\r\n";
  std::uint64_t bytes = 0;
  long growth = 0;
  for (auto _ : state) {
    const long before = status_kb("VmRSS:");
    reset_peak();
    const int fd = connect_to(f.server->port());
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("send request");
    bytes = read_all(fd);
    ::close(fd);
    growth = std::max(growth, status_kb("VmHWM:") - before);
  }
  report(state, bytes, growth);
}

// The anchor: pread and send on a thread of its own, one chunk at a time (or, with `whole`, the
// file read into memory first).
void plain_copy(benchmark::State& state, bool whole) {
  CpuPin pin(static_cast<int>(state.range(0)));
  Fixture& f = fixture();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
    throw std::runtime_error("listen");
  std::uint64_t bytes = 0;
  long growth = 0;
  for (auto _ : state) {
    const long before = status_kb("VmRSS:");
    reset_peak();
    std::thread sender([&] {
      const int peer = ::accept(listener, nullptr, nullptr);
      const int file = ::open(f.clip.c_str(), O_RDONLY | O_CLOEXEC);
      std::vector<char> buf(whole ? kClipBytes : kChunk);
      const std::string head = "HTTP/1.1 206 Partial Content\r\n\r\n";
      (void)!::write(peer, head.data(), head.size());
      off_t offset = 0;
      for (ssize_t n; (n = ::pread(file, buf.data(), buf.size(), offset)) > 0; offset += n) {
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::write(peer, buf.data() + sent, static_cast<std::size_t>(n - sent));
          if (w <= 0) break;
          sent += w;
        }
      }
      ::close(file);
      ::close(peer);
    });
    const int fd = connect_to(ntohs(at.sin_port));
    bytes = read_all(fd);
    ::close(fd);
    sender.join();
    growth = std::max(growth, status_kb("VmHWM:") - before);
  }
  ::close(listener);
  report(state, bytes, growth);
}

void BM_PlainSocketCopy(benchmark::State& state) {
  plain_copy(state, false);
}
void BM_WholeFileInMemory(benchmark::State& state) {
  plain_copy(state, true);
}

// The argument: CPUs to pin to (0 leaves the process alone).
BENCHMARK(BM_MediaServerWholeRange)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->UseRealTime();
BENCHMARK(BM_PlainSocketCopy)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->UseRealTime();
BENCHMARK(BM_WholeFileInMemory)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
