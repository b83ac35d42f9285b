// Bounded polling for tests: every wait in a test has an end.
//
// Thread safety: as safe as the condition it polls.
#pragma once

#include <chrono>
#include <thread>

// Calls `condition` until it returns true or `bound` has passed; returns its last result.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds bound,
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(step);
  }
}
