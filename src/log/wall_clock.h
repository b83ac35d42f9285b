// Time as the service counts it: wall-clock time for what is stored, logged or compared across
// processes, and a steady clock for waits and deadlines within this process, which must not jump
// when the wall clock is set. Both in unsigned microseconds. Safe from any thread.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>

inline uint64_t wallClockUs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000ULL + static_cast<uint64_t>(tv.tv_usec);
}

// Microseconds on the steady clock: meaningful only as differences within this process.
inline uint64_t steadyNowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
