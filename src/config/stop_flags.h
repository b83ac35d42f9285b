// Process-wide stop flags. Set from a signal handler or by shutdown and polled by loops on other
// threads without a lock, so they must be lock-free atomics.
#pragma once

#include <atomic>

inline std::atomic<bool> stopRequested{false};           // set by SIGINT/SIGTERM; ends the run loop
inline std::atomic<bool> webserverStopRequested{false};  // set by shutdown; ends the HTTP listener

static_assert(std::atomic<bool>::is_always_lock_free, "stop flags are written from a signal handler");
