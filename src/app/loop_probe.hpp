#pragma once

namespace app {

// Test builds only: with VELTO_TEST_LOOP_PROBE naming a file, a 50 ms timeout on the main loop
// appends "{monotonic ms} {ms since the last firing}" per firing, so a test can see whether
// anything held the main thread. Does nothing otherwise.
void start_loop_probe();

}  // namespace app
