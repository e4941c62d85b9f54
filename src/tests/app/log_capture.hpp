#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velto_log/log.hpp"

namespace app_test {

// The process's log events, kept for the tests to read (installed once, at every level).
class LogCapture : public velto_log::Sink {
 public:
  static LogCapture& instance() {
    static std::shared_ptr<LogCapture> sink = [] {
      auto s = std::make_shared<LogCapture>();
      velto_log::install(velto_log::Filter::parse("trace"), {s});
      return s;
    }();
    return *sink;
  }
  void write(const velto_log::Event& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::vector<velto_log::Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : events())
      out.push_back(e.message);
    return out;
  }
  std::string field(const std::string& message, const std::string& name) {
    for (const auto& e : events()) {
      if (e.message != message) continue;
      for (const auto& f : e.fields)
        if (f.name == name) return f.value;
    }
    return "<none>";
  }

 private:
  std::mutex mutex_;
  std::vector<velto_log::Event> events_;
};

}  // namespace app_test
