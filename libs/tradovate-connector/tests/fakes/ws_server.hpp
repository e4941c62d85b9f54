#pragma once

// A scriptable stand-in for the platform's WebSockets (trading or market data), ws or wss on
// 127.0.0.1: it records each upgrade request and every frame a client sends, with the time it
// arrived, and sends, pings, closes or drops on the test's word. It can also accept TCP and never
// begin TLS. Everything of the server runs on one thread of its own; the test's calls are posted
// there.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velto_testing/test_ca.hpp"

namespace fakes {

struct ClientFrame {
  std::string text;
  std::chrono::steady_clock::time_point at;
};

// One accepted connection.
class Peer {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // The upgrade request as it came.
  std::string target;
  Headers headers;
  std::chrono::steady_clock::time_point upgraded_at;

  void send(std::string text);  // a text frame
  void send_later(std::chrono::milliseconds delay, std::string text);
  void send_binary(std::string data);
  void ping();
  void close();  // a WebSocket close without payload
  void close(std::uint16_t code, std::string reason);
  // A close frame and, without waiting for the client's answer, the TCP connection closed, as
  // some servers do.
  void close_and_hang_up(std::uint16_t code, std::string reason);
  void drop();  // the TCP connection closed under the client

  std::vector<ClientFrame> frames() const;
  std::vector<std::string> texts() const;
  bool wait_for_frames(std::size_t n, std::chrono::milliseconds limit) const;
  // The first frame that begins with `prefix`, waiting for it up to `limit`.
  std::optional<ClientFrame> wait_for_frame(std::string_view prefix, std::chrono::milliseconds limit) const;
  // Whether the connection is over (any way), waiting up to `limit`.
  bool wait_for_end(std::chrono::milliseconds limit) const;
  // The client's close: true when it carried no payload; none when no close came.
  std::optional<bool> client_close_was_empty() const;

 private:
  friend struct PlatformImpl;
  struct Action {
    enum class Kind { Text, Binary, Ping, Close, CloseAndHangUp, Drop };
    Kind kind = Kind::Text;
    std::string data;
    std::optional<std::pair<std::uint16_t, std::string>> reason;
    std::chrono::milliseconds delay{0};
  };
  void act(Action a);
  template <class Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) const;

  std::function<void(Action)> perform_;  // posts to the server's thread
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ClientFrame> frames_;
  bool ended_ = false;
  std::optional<bool> client_close_empty_;
};

class FakePlatform {
 public:
  FakePlatform();                                          // ws
  explicit FakePlatform(const velto_testing::TestCa& ca);  // wss with the test CA's server certificate
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // "ws://127.0.0.1:{port}/v1/websocket" (or wss).
  std::string url() const;
  std::uint16_t port() const;

  // Called on the server's thread once a connection is upgraded, and for every text frame a
  // client sends (the frame is recorded before). Set them before the client connects.
  void on_connect(std::function<void(Peer&)> handler);
  void on_frame(std::function<void(Peer&, const std::string&)> handler);
  // From now on connections are accepted and then left alone: no TLS, no upgrade.
  void stall(bool on);

  // TCP connections accepted so far, stalled ones included.
  std::size_t accepted() const;
  // The n-th upgraded connection (from 0), waiting for it up to `limit`.
  std::shared_ptr<Peer> peer(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::size_t upgraded() const;

 private:
  explicit FakePlatform(const velto_testing::TestCa* ca);
  std::unique_ptr<struct PlatformImpl> impl_;
};

// "authorize\n1\n\n..." -> 1; none for a text that is not a request.
std::optional<std::uint64_t> request_id(std::string_view frame);
// "md/subscribeQuote\n2\n\n..." -> "md/subscribeQuote".
std::string_view request_endpoint(std::string_view frame);
// What follows the request's blank line.
std::string_view request_body(std::string_view frame);

}  // namespace fakes
