#include "app/core_threads.hpp"

#include "velto_base/thread.hpp"

namespace app {

namespace {
velto_base::Status spawn_detached(std::function<void()> body) {
  auto thread = velto_base::spawn_thread({}, std::move(body));
  if (!thread) return velto_base::fail(thread.error());
  thread->detach();
  return {};
}
}  // namespace

velto_base::Status spawn_recovery_sweep(qz_core::api::RecoveryInputs inputs) {
  return spawn_detached(
      [inputs = std::move(inputs)]() mutable { qz_core::api::recovery_sweep_task(std::move(inputs)); });
}

void retention_thread(qz_core::retention::LoopInputs inputs) {
  qz_core::retention::run_loop(std::move(inputs));
}

velto_base::Status spawn_retention_thread(qz_core::retention::LoopInputs inputs) {
  return spawn_detached([inputs = std::move(inputs)]() mutable { retention_thread(std::move(inputs)); });
}

velto_base::Status spawn_api_thread(qz_core::api::ServiceInputs inputs) {
  return spawn_detached(
      [inputs = std::move(inputs)]() mutable { qz_core::api::api_thread_main(std::move(inputs)); });
}

}  // namespace app
