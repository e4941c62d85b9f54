#pragma once

// A socket on the real program's test bridge: page calls as the web view sends them, and the
// events the page receives.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include "shell/test_bridge/test_bridge.hpp"
#include "velto_json/value.hpp"

namespace app_test {

struct BridgeEvent {
  std::string name;
  std::string payload;  // JSON text
};

class BridgeClient {
 public:
  BridgeClient(std::uint16_t port, const std::string& token) {
    namespace websocket = boost::beast::websocket;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    boost::beast::get_lowest_layer(ws_).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
    ws_.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(boost::beast::http::field::origin, "http://" + host);
      req.set(boost::beast::http::field::cookie, "velto_bridge=" + token);
    }));
    ws_.handshake(host, "/__bridge");
  }

  // Sends a call without waiting; answers its id.
  int send(const std::string& cmd, const std::string& args_json = "{}") {
    const int id = ++last_id_;
    ws_.text(true);
    ws_.write(boost::asio::buffer(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" +
                                  args_json + "}"));
    return id;
  }

  // The answer of call `id` ("error: " and the text for a refusal), keeping the events that come
  // before it; answers of other calls are kept too, in order of arrival.
  std::string answer(int id, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = answers_.begin(); it != answers_.end(); ++it) {
        if (it->first != id) continue;
        std::string out = it->second;
        answers_.erase(it);
        return out;
      }
      if (!read_frame(deadline)) return "no answer";
    }
  }

  std::string call(const std::string& cmd, const std::string& args_json = "{}",
                   std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return answer(send(cmd, args_json), timeout);
  }

  // The first event named `name` (received earlier or within the time) whose payload holds
  // `part`; it and the events before it are taken out.
  std::optional<BridgeEvent> wait_event(const std::string& name, const std::string& part = "",
                                        std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (std::size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].name != name || events_[i].payload.find(part) == std::string::npos) continue;
        BridgeEvent out = events_[i];
        events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return out;
      }
      if (!read_frame(deadline)) return std::nullopt;
    }
  }

  // Every event received so far, in order.
  const std::vector<BridgeEvent>& events() const { return events_; }
  void clear_events() { events_.clear(); }
  // The order in which answers arrived.
  const std::vector<int>& answer_order() const { return answer_order_; }

 private:
  bool read_frame(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // A blocking read would wait for ever for an event that never comes.
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    bool done = false;
    ws_.async_read(buffer, [&](boost::beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    io_.restart();
    io_.run_for(left);
    if (!done) {
      boost::beast::get_lowest_layer(ws_).cancel();
      io_.restart();
      io_.run();
      return false;
    }
    if (ec) return false;
    const std::string text = boost::beast::buffers_to_string(buffer.data());
    auto frame = velto_json::parse_value(text);
    if (!frame) return true;
    if (const auto* event = frame->find("event")) {
      const auto* payload = frame->find("payload");
      events_.push_back(
          {event->as_string(), payload != nullptr && payload->is_string() ? payload->as_string() : ""});
      return true;
    }
    const auto* got = frame->find("id");
    if (got == nullptr) return true;
    const int id = static_cast<int>(got->as_unsigned());
    answer_order_.push_back(id);
    if (const auto result = shell::test_bridge::result_text(text)) {
      answers_.emplace_back(id, std::string(*result));
    } else if (const auto* error = frame->find("error")) {
      answers_.emplace_back(id, "error: " + error->as_string());
    } else {
      answers_.emplace_back(id, "neither result nor error");
    }
    return true;
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{io_};
  int last_id_ = 0;
  std::vector<std::pair<int, std::string>> answers_;
  std::vector<int> answer_order_;
  std::vector<BridgeEvent> events_;
};

}  // namespace app_test
