#pragma once

#include <sched.h>

// Pins the calling process (and what it starts afterwards) to the first `cores` CPUs of the set it
// is allowed to run on, restoring that set when dropped; 0 leaves it alone. The figures then hold
// on a machine whose allowed set does not start at CPU 0 (a container, taskset).
class CpuPin {
 public:
  explicit CpuPin(int cores) {
    sched_getaffinity(0, sizeof allowed_, &allowed_);
    if (cores <= 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    int added = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && added < cores; ++cpu) {
      if (CPU_ISSET(cpu, &allowed_)) {
        CPU_SET(cpu, &set);
        ++added;
      }
    }
    pinned_ = added;
    sched_setaffinity(0, sizeof set, &set);
  }
  ~CpuPin() { sched_setaffinity(0, sizeof allowed_, &allowed_); }
  CpuPin(const CpuPin&) = delete;
  CpuPin& operator=(const CpuPin&) = delete;

  // CPUs pinned to (0 when left alone).
  int pinned() const { return pinned_; }

 private:
  cpu_set_t allowed_{};
  int pinned_ = 0;
};
