#pragma once

#include "qz_core/api/service.hpp"
#include "qz_core/retention/retention.hpp"
#include "velto_base/error.hpp"

namespace app {

// The background threads start-up starts over the core handle's shared members. Each is
// unnamed, detached and lives until its body ends; a failed thread start is fatal to start-up
// (the error is "failed to spawn thread").

// Re-cuts the clips an earlier run left 'pending', once.
velto_base::Status spawn_recovery_sweep(qz_core::api::RecoveryInputs inputs);

// The retention loop on its own thread, a cycle at once and then every hour.
velto_base::Status spawn_retention_thread(qz_core::retention::LoopInputs inputs);
// The retention thread's body.
void retention_thread(qz_core::retention::LoopInputs inputs);

// The local API: binds the loopback port, publishes the endpoint file and serves.
velto_base::Status spawn_api_thread(qz_core::api::ServiceInputs inputs);

}  // namespace app
