#pragma once

// The monitor's picture of a faulting process, taken while every thread of it is stopped.

#include <cstdint>

#include "crash_capture/capture.hpp"
#include "crash_capture/minidump.hpp"

namespace crash_capture {

// Stops every thread of `pid` under ptrace and reads their registers and stacks, the modules
// of /proc/PID/maps with their build ids, and the system facts; then lets the threads go. The
// faulting thread's registers are those of `fault`, as the kernel saved them at the fault.
Result<Dump> snapshot_process(std::uint32_t pid, const FaultContext& fault);

}  // namespace crash_capture
