#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/bridge/invocation.hpp"

namespace {
using namespace std::chrono_literals;
namespace bridge = shell::bridge;

class Answers : public bridge::ReplySink {
 public:
  explicit Answers(std::shared_ptr<std::vector<std::string>> out, std::shared_ptr<std::mutex> mutex)
      : out_(std::move(out)), mutex_(std::move(mutex)) {}
  void resolve(std::string json_text) override { add(std::move(json_text)); }
  void reject(std::string text) override { add("error: " + text); }

 private:
  void add(std::string text) {
    std::lock_guard lock(*mutex_);
    out_->push_back(std::move(text));
  }
  std::shared_ptr<std::vector<std::string>> out_;
  std::shared_ptr<std::mutex> mutex_;
};

struct Calls {
  std::shared_ptr<std::vector<std::string>> answers = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  bridge::Invocation make(std::string command) {
    return {.command = std::move(command),
            .payload = {},
            .window_label = "main",
            .origin = "velto://app",
            .reply = bridge::Reply(std::make_shared<Answers>(answers, mutex))};
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(*mutex);
    return *answers;
  }
};

// The end waits for the calls queued before it, and for a call that hangs only up to its bound:
// that one is left to finish by itself and the calls behind it are dropped.
TEST(CommandThread, TheEndFinishesTheQueueButDoesNotHangWithAHungCall) {
  Calls calls;
  std::promise<void> release;
  const auto released = release.get_future().share();
  std::promise<void> entered;
  const bridge::CommandHandler handler = [&, released](bridge::Invocation& call) {
    if (call.command == "hang") {
      entered.set_value();
      released.wait();
    }
    call.reply.resolve("\"" + call.command + "\"");
    return true;
  };
  auto thread = bridge::CommandThread::start(handler);
  ASSERT_TRUE(thread);
  for (const char* name : {"a", "b"})
    (*thread)->submit(calls.make(name));
  thread->reset();
  EXPECT_EQ(calls.seen(), (std::vector<std::string>{R"("a")", R"("b")"}));

  thread = bridge::CommandThread::start(handler);
  ASSERT_TRUE(thread);
  (*thread)->submit(calls.make("hang"));
  (*thread)->submit(calls.make("behind"));
  entered.get_future().wait();
  auto ended = std::async(std::launch::async, [&] { thread->reset(); });
  const bool in_time = ended.wait_for(bridge::CommandThread::kEndBound + 5s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(in_time) << "the end waited for the hung call";
  ended.wait();
  const auto hung_answered = [&] { return calls.seen().size() == 3; };
  for (int i = 0; i < 500 && !hung_answered(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.seen(), (std::vector<std::string>{R"("a")", R"("b")", R"("hang")"}))
      << "the call behind the hung one is dropped";
}

}  // namespace
