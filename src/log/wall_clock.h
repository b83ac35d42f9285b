// Wall-clock time as the service counts it everywhere: unsigned microseconds since the Unix epoch.
// Safe from any thread.
#pragma once

#include <sys/time.h>

#include <cstdint>

inline uint64_t wallClockUs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000ULL + static_cast<uint64_t>(tv.tv_usec);
}
