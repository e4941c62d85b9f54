#include "shell/runtime/runtime.hpp"

#include <boost/asio/post.hpp>

#include "velto_base/panic.hpp"

namespace shell::runtime {

velto_base::Result<std::unique_ptr<AsyncRuntime>> AsyncRuntime::start(std::size_t threads) {
  if (threads == 0) threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  std::unique_ptr<AsyncRuntime> rt(new AsyncRuntime());
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      rt->workers_.emplace_back([ctx = &rt->context_] {
        velto_base::set_current_thread_name("async-worker");
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const velto_base::PanicUnwind&) {
            // The hooks ran; the worker goes on with the next task.
          } catch (const std::exception& e) {
            velto_base::run_panic_hooks(
                velto_base::PanicInfo{e.what(), {__FILE__, __LINE__, 0}, "async-worker"});
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    rt->stop();
    return velto_base::fail(velto_base::Error(e.what()).context("failed to spawn thread"));
  }
  return rt;
}

AsyncRuntime::~AsyncRuntime() {
  stop();
}

void AsyncRuntime::spawn(std::function<void()> task) {
  boost::asio::post(context_, std::move(task));
}

void AsyncRuntime::stop() {
  guard_.reset();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
}

}  // namespace shell::runtime
