// Threads for the work the event loops must not do themselves because it blocks: the forwarding
// branch's call to another HTTP service. A thread is added whenever a task finds none idle, up to
// kMaxOffLoopThreads; beyond that tasks wait in order.
//
// Thread safety: run is safe from any thread; stop from any thread but a task's own. Takes
// tasksMutex alone.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

inline constexpr std::size_t kMaxOffLoopThreads = 64;

class OffLoopTasks {
 public:
  OffLoopTasks() = default;
  ~OffLoopTasks() { stop(); }
  OffLoopTasks(const OffLoopTasks&) = delete;
  OffLoopTasks& operator=(const OffLoopTasks&) = delete;

  void run(std::function<void()> task);
  // Lets the running tasks finish, drops the queued ones and joins every thread. run may be used
  // again afterwards.
  void stop();

 private:
  void serve();

  std::mutex tasksMutex;
  std::condition_variable tasksChanged_;
  std::deque<std::function<void()>> queued_;  // guarded by tasksMutex
  std::size_t idleThreads_ = 0;               // guarded by tasksMutex
  bool stopping_ = false;                     // guarded by tasksMutex
  std::vector<std::thread> threads_;          // guarded by tasksMutex
};
