#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "velto_base/backtrace.hpp"
#include "velto_base/panic.hpp"
#include "velto_base/thread.hpp"
#include "velto_base/uuid.hpp"

using namespace velto_base;

namespace {

// Collects the panics reported while it lives, then puts the earlier hook back.
class HookRecorder {
 public:
  HookRecorder() : previous_(take_panic_hook()) {
    set_panic_hook([this](const PanicInfo& info) {
      std::lock_guard lock(mu_);
      seen_.push_back(info);
    });
  }
  ~HookRecorder() { set_panic_hook(std::move(previous_)); }
  std::vector<PanicInfo> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  PanicHook previous_;
  std::mutex mu_;
  std::vector<PanicInfo> seen_;
};

}  // namespace

TEST(Panic, ThreadBoundaryReportsEachKindAndEndsOnlyThatThread) {
  HookRecorder rec;
  std::atomic<int> after{0};
  {
    auto a = spawn_thread({.name = "worker"}, [] { panic("boom 42"); });
    auto b = spawn_thread({}, [] { throw std::runtime_error("escaped"); });
    auto c = spawn_thread({}, [] { throw 5; });
    auto d = spawn_thread({}, [&] { after = 1; });
    ASSERT_TRUE(a && b && c && d);
  }  // joined here
  EXPECT_EQ(after.load(), 1);
  auto seen = rec.seen();
  ASSERT_EQ(seen.size(), 3u);
  std::sort(seen.begin(), seen.end(), [](const PanicInfo& x, const PanicInfo& y) {
    return x.message.value_or("~") < y.message.value_or("~");
  });
  EXPECT_EQ(seen[0].message, "boom 42");
  EXPECT_EQ(seen[0].thread_name, "worker");
  EXPECT_NE(seen[0].location.file.find("panic_test.cpp"), std::string::npos);
  EXPECT_GT(seen[0].location.line, 0u);
  EXPECT_EQ(seen[1].message, "escaped");
  EXPECT_EQ(seen[1].thread_name, std::nullopt);
  EXPECT_EQ(seen[2].message, std::nullopt);  // a payload that is not a text
}

TEST(Panic, TaskReporterNamesWhatEscapedAndWhereTheTaskWasStarted) {
  HookRecorder rec;
  const auto report = task_panic_reporter();
  const auto started_on = __LINE__ - 1;
  report(nullptr);                                 // the task ended normally
  report(std::make_exception_ptr(PanicUnwind{}));  // its panic() reported itself
  report(std::make_exception_ptr(std::runtime_error("socket gone")));
  report(std::make_exception_ptr(7));
  auto seen = rec.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, "socket gone");
  EXPECT_NE(seen[0].location.file.find("panic_test.cpp"), std::string::npos);
  EXPECT_EQ(seen[0].location.line, static_cast<std::uint32_t>(started_on));
  EXPECT_EQ(seen[0].thread_name, "main");
  EXPECT_EQ(seen[1].message, std::nullopt);
}

TEST(Panic, MainWrapperExitsWith101) {
  HookRecorder rec;
  EXPECT_EQ(run_main([] { return 3; }), 3);
  EXPECT_EQ(run_main([]() -> int { panic("fatal"); }), 101);
  ASSERT_EQ(rec.seen().size(), 1u);
  EXPECT_EQ(rec.seen()[0].thread_name, "main");
}

TEST(Panic, HookThatPanicsIsNotReentered) {
  HookRecorder rec;
  PanicHook inner = take_panic_hook();
  std::atomic<int> calls{0};
  set_panic_hook([&](const PanicInfo&) {
    ++calls;
    panic("inside hook");
  });
  auto t = spawn_thread({}, [] { panic("outer"); });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(calls.load(), 1);
  set_panic_hook(std::move(inner));
}

TEST(Thread, StackSizeAndNameAreApplied) {
  std::optional<std::string> name;
  auto t = spawn_thread({.name = "context", .stack_size = 8u << 20}, [&] {
    volatile char big[4 << 20];
    big[0] = 1;
    big[sizeof big - 1] = big[0];
    name = current_thread_name();
  });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(name, "context");
}

TEST(Backtrace, NamesTheCallingFunction) {
  std::string bt = capture_backtrace();
  EXPECT_NE(bt.find("Backtrace_NamesTheCallingFunction"), std::string::npos) << bt;
}

TEST(Uuid, VersionFourLowerCaseAndRecognised) {
  std::string a = uuid_v4(), b = uuid_v4();
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_uuid_v4(a)) << a;
  for (char c : a)
    EXPECT_FALSE(c >= 'A' && c <= 'Z');
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5b-d9cb-169f-a165-70867728950e", false},  // version 1
      {"0f8fad5b-d9cb-469f-c165-70867728950e", false},  // wrong variant
      {"0f8fad5bd9cb469fa16570867728950e", false},
      {"../../etc", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_uuid_v4(c.text), c.ok) << c.text;
}
