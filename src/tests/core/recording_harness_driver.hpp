#pragma once

// The test-only recording harness (src/tests/tools/recording_harness.cpp) driven from a test:
// commands in, answers and events out.

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velto_json/value.hpp"
#include "velto_json/writer.hpp"
#include "velto_testing/child_process.hpp"

namespace app_test {

using namespace std::chrono_literals;

// The harness over a data folder of its own: commands in, answers and events out.
class Harness {
 public:
  explicit Harness(const std::filesystem::path& data) : child_({VELTO_RECORDING_HARNESS, data.string()}) {
    auto ready = next_line(20s);
    if (!ready || ready->find("ready") == nullptr) throw std::runtime_error("harness did not start");
  }

  // The command's answer line ({"answer":...} or {"error":...}); events that come first are kept.
  velto_json::Value command(const std::string& cmd, velto_json::Value args = velto_json::Value::object()) {
    child_.write_line(
        velto_json::to_string(velto_json::Value::object({{"cmd", cmd}, {"args", std::move(args)}})));
    while (true) {
      auto line = next_line(60s);
      if (!line) throw std::runtime_error("no answer to " + cmd);
      if (line->find("answer") || line->find("error")) return *line;
    }
  }
  // A page's call through the command door.
  velto_json::Value invoke(const std::string& name, velto_json::Value args = velto_json::Value::object()) {
    child_.write_line(velto_json::to_string(
        velto_json::Value::object({{"cmd", "invoke"}, {"name", name}, {"args", std::move(args)}})));
    while (true) {
      auto line = next_line(60s);
      if (!line) throw std::runtime_error("no answer to " + name);
      if (line->find("answer") || line->find("error")) return *line;
    }
  }
  std::string error_of(const velto_json::Value& answer) {
    const velto_json::Value* e = answer.find("error");
    return e && e->is_string() ? e->as_string() : "";
  }
  // The payloads of the named event as the harness wrote them (byte for byte).
  std::vector<std::string> events(std::string_view name) const {
    std::vector<std::string> out;
    const std::string head = R"({"event":")" + std::string(name) + R"(","payload":)";
    for (const auto& line : events_) {
      if (line.starts_with(head)) out.push_back(line.substr(head.size(), line.size() - head.size() - 1));
    }
    return out;
  }
  void close() {
    child_.close_input();
    child_.wait();
  }

 private:
  std::optional<velto_json::Value> next_line(std::chrono::milliseconds timeout) {
    while (auto text = child_.read_line(timeout)) {
      auto v = velto_json::parse_value(*text);
      if (!v) continue;
      if (v->find("event")) {
        events_.push_back(*text);
        continue;
      }
      if (v->find("status")) continue;
      return *v;
    }
    return std::nullopt;
  }

  velto_testing::ChildProcess child_;
  std::vector<std::string> events_;
};

inline velto_json::Value ids(std::initializer_list<std::string> list) {
  velto_json::Value::Array a;
  for (const auto& s : list)
    a.emplace_back(s);
  return velto_json::Value::object({{"sources", velto_json::Value::array(std::move(a))}});
}

inline std::vector<std::string> answered_ids(const velto_json::Value& answer) {
  std::vector<std::string> out;
  const velto_json::Value* a = answer.find("answer");
  if (!a || !a->is_array()) return out;
  for (const auto& v : a->elements())
    out.push_back(v.as_string());
  return out;
}

}  // namespace app_test
