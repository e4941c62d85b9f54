#pragma once

// Two bodies timed round by round in alternating order, so that a machine shared with other work
// loads both alike; each round's wall and CPU time, and medians over the rounds.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

struct Took {
  double wall = 0, cpu = 0;  // seconds
};

// CPU time so far of the clock's owner: CLOCK_PROCESS_CPUTIME_ID (every thread) or
// CLOCK_THREAD_CPUTIME_ID (the caller).
inline double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class Work>
Took timed(clockid_t cpu_clock, Work&& work) {
  const auto wall = std::chrono::steady_clock::now();
  const double cpu = cpu_seconds(cpu_clock);
  work();
  return Took{std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(),
              cpu_seconds(cpu_clock) - cpu};
}

// Runs `a` and `b`, `a` first when `a_first`, which is flipped for the next round; what each took.
template <class A, class B>
std::pair<Took, Took> alternating(bool& a_first, A&& a, B&& b) {
  Took ta, tb;
  if (a_first) {
    ta = a();
    tb = b();
  } else {
    tb = b();
    ta = a();
  }
  a_first = !a_first;
  return {ta, tb};
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}
