// A queue of tasks served by a pool of worker threads whose size follows the queue length: after
// each task a worker may run the scaling check, which grows the pool by two when the queue is
// longer than the threshold and shrinks it by one when it is shorter than half of it. Surplus
// workers leave one at a time, each after finishing a task. The receive side runs one pool for
// delivery receipts and one for mobile-originated messages.
//
// Thread safety: every public operation is safe from any thread. One mutex (`queueLock`) guards
// the queue, the counts, the settings and the thread list, so the scaling check (interval test,
// target change, thread starts) is one atomic step. Tasks run without the lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct WorkerPoolLimits {
  int minWorkers = 2;
  int maxWorkers = 16;
  int queueThreshold = 10;
  uint64_t scaleCheckIntervalUs = 10000000;
};

struct WorkerPoolNames {
  const char* label = "DLR";                        // word in the log lines: "DLR worker exiting ..."
  const char* workerFunction = "dlrWorkerThread";   // function name of the workers' log lines
  const char* startFunction = "startDLRWorkers";
};

struct WorkerPoolStats {
  int startedWorkers = 0;
  int targetWorkers = 0;
  int minWorkers = 0;
  int maxWorkers = 0;
  size_t queueSize = 0;
};

class AutoScalingWorkerPool {
 public:
  using Task = std::function<void()>;

  static constexpr int kInitialWorkers = 4;

  AutoScalingWorkerPool(const void* logObject, const char* logComponent, WorkerPoolNames names,
                        WorkerPoolLimits limits = {}, int initialWorkers = kInitialWorkers);
  // Stops the workers and joins every thread ever started; queued tasks are dropped.
  ~AutoScalingWorkerPool();
  AutoScalingWorkerPool(const AutoScalingWorkerPool&) = delete;
  AutoScalingWorkerPool& operator=(const AutoScalingWorkerPool&) = delete;

  // Starts the initial workers once; later calls do nothing.
  void start();
  // Appends a task and wakes one worker.
  void push(Task task);
  // New limits, then the wanted count: a higher count starts workers at once, a lower one is
  // reached as surplus workers leave.
  void configure(const WorkerPoolLimits& limits, int initialWorkers);
  // The scaling check; at most one decision per scaleCheckIntervalUs. Workers call it after each
  // task; tests call it directly.
  void checkAndScaleWorkers();
  // Ends the workers after their current task and joins them.
  void stop();

  WorkerPoolStats stats() const;

 private:
  void workerThread();
  void adjustWorkerCountLocked(int newTarget);  // requires queueLock
  void startWorkersLocked(int count);           // requires queueLock

  const void* logObject;
  const char* logComponent;
  const WorkerPoolNames names;

  mutable std::mutex queueLock;
  std::condition_variable queueCondition;
  std::deque<Task> queue;          // guarded by queueLock
  std::vector<std::thread> workers;  // every thread ever started; guarded by queueLock
  WorkerPoolLimits limits;         // guarded by queueLock
  int startedWorkers;              // live workers; guarded by queueLock
  int targetWorkers;               // guarded by queueLock
  uint64_t lastScaleCheckAt = 0;   // microseconds since the epoch; guarded by queueLock
  bool workersRunning = false;     // guarded by queueLock
  bool stopping = false;           // guarded by queueLock
};
