// A queue of tasks served by a pool of worker threads whose size follows the queue length: after
// each task a worker may run the scaling check, which grows the pool by two when the queue is
// longer than the threshold and shrinks it by one when it is shorter than half of it, at most once
// per check interval and within the minimum and maximum. Surplus workers leave one at a time: a
// busy one after its task, an idle one at once. Every thread that leaves is joined by the pool's
// reaper thread right after it has gone, so scale-down cycles leave no stacks behind.
//
// A task may carry a time before which it is not run (a message parked until its account has a
// bound session); makeAllDue() makes every parked task runnable now. The receive side runs one
// pool for delivery receipts and one for mobile-originated messages, the submit side one for its
// message queue; WorkerPoolNames keeps each side's log words and function names.
//
// Thread safety: every public operation is safe from any thread, tasks included (a task may push).
// One mutex (`queueLock`) guards the queue, the counts, the limits and the thread list, so the
// scaling check (interval test, target change, thread starts) is one atomic step. Tasks run
// without the lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

struct WorkerPoolLimits {
  int minWorkers = 2;
  int maxWorkers = 16;
  int queueThreshold = 10;                   // queue length that drives scaling
  uint64_t scaleCheckIntervalUs = 10000000;  // least time between two scaling decisions
};

struct WorkerPoolNames {
  const char* label = "DLR";                       // word in the log lines: "Scaling up DLR workers ..."
  const char* workerFunction = "dlrWorkerThread";  // function name of the workers' log lines
  const char* startFunction = "startDLRWorkers";
};

struct WorkerPoolStats {
  int startedWorkers = 0;  // live workers
  int targetWorkers = 0;
  int minWorkers = 0;
  int maxWorkers = 0;
  size_t queueSize = 0;        // queued tasks, parked ones included
  size_t threadHandles = 0;    // threads started and not yet joined
  uint64_t joinedLeavers = 0;  // workers that left on a scale-down and were joined
};

class AutoScalingWorkerPool {
 public:
  using Task = std::function<void()>;

  static constexpr int kInitialWorkers = 4;
  // The most workers configure() lets a pool have, whatever the file asks for.
  static constexpr int kMostWorkers = 256;

  AutoScalingWorkerPool(const void* logObject, const char* logComponent, WorkerPoolNames names,
                        WorkerPoolLimits limits = {}, int initialWorkers = kInitialWorkers);
  // Stops the workers and joins every thread ever started; queued tasks are dropped.
  ~AutoScalingWorkerPool();
  AutoScalingWorkerPool(const AutoScalingWorkerPool&) = delete;
  AutoScalingWorkerPool& operator=(const AutoScalingWorkerPool&) = delete;

  // Starts the reaper and the wanted number of workers once; later calls do nothing.
  void start();
  // Appends a task and wakes one worker. It runs no earlier than notBeforeUs (microseconds since
  // the epoch; 0: as soon as a worker is free), or earlier after makeAllDue().
  void push(Task task, uint64_t notBeforeUs = 0);
  // Puts a task before every queued one not itself pushed this way (those keep their order) and
  // wakes one worker: work that has already begun (a message whose claim is stored) goes before
  // work not yet begun.
  void pushFront(Task task);
  // Appends all tasks as one step, so no other push lands between them.
  void pushAll(std::vector<Task> tasks);
  // Every parked task is runnable now.
  void makeAllDue();
  // New limits, then the wanted count: a higher count starts workers at once, a lower one is
  // reached as surplus workers leave (idle ones at once). Counts are held to 1..kMostWorkers (the
  // minimum not above the maximum), with a WARNING when that changes one.
  void configure(const WorkerPoolLimits& limits, int initialWorkers);
  // The scaling check; at most one decision per scaleCheckIntervalUs. Workers call it after each
  // task; tests call it directly.
  void checkAndScaleWorkers();
  // Ends the workers after their current task and joins them and the reaper.
  void stop();

  WorkerPoolStats stats() const;
  // Tasks due now and waiting for a worker, parked ones left out. Read without the lock, so it may
  // be a moment old: for pacing whoever feeds the pool, not for decisions that must be exact.
  size_t dueCount() const { return dueTasks.load(std::memory_order_relaxed); }

 private:
  struct ParkedTask {
    uint64_t arrival = 0;  // its place among all tasks, kept once it is due
    Task task;
  };

  void workerThread();
  // Waits for a due task; false when the worker is to leave (surplus or stopping).
  bool takeTask(Task& out);
  // Moves every parked task due at nowUs to `due`, in its place by arrival. Requires queueLock.
  void releaseParkedLocked(uint64_t nowUs);
  // Tasks queued, parked ones included. Requires queueLock.
  size_t queuedLocked() const { return due.size() + parked.size(); }
  // Publishes due.size() for dueCount(); after every change of `due`. Requires queueLock.
  void noteDueLocked() { dueTasks.store(due.size(), std::memory_order_relaxed); }
  void reaperThread();
  void adjustWorkerCountLocked(int newTarget);  // requires queueLock
  void startWorkersLocked(int count);           // requires queueLock

  const void* logObject;
  const char* logComponent;
  const WorkerPoolNames names;

  mutable std::mutex queueLock;
  std::condition_variable queueCondition;   // tasks, a lower target, or stop
  std::condition_variable reaperCondition;  // a leaver, or stop
  // Due tasks by arrival, and parked ones by the time they become due: a worker finds the next task
  // without looking at the parked ones, however many wait (a whole queue parked while the SMSC is
  // down used to be scanned on every take). Both guarded by queueLock.
  std::map<uint64_t, Task> due;
  std::multimap<uint64_t, ParkedTask> parked;
  // Places in `due`: tasks pushed to the front count up from 0, all others from kBackArrivals, so
  // each kind keeps its order and the first kind goes first. Both guarded by queueLock.
  static constexpr uint64_t kBackArrivals = 1ULL << 62;
  uint64_t nextFrontArrival = 0;
  uint64_t nextArrival = kBackArrivals;
  std::atomic<size_t> dueTasks{0};          // written under queueLock, read without it
  std::vector<std::thread> workers;         // threads not yet joined; guarded by queueLock
  std::vector<std::thread::id> leavers;     // left on a scale-down, to be joined; guarded by queueLock
  std::thread reaper;                       // started by start(), joined by stop()
  WorkerPoolLimits limits;                  // guarded by queueLock
  int startedWorkers;                       // live workers; guarded by queueLock
  int targetWorkers;                        // guarded by queueLock
  uint64_t joinedLeavers = 0;               // guarded by queueLock
  uint64_t lastScaleCheckAt = 0;            // microseconds since the epoch; guarded by queueLock
  bool workersRunning = false;              // guarded by queueLock
  bool stopping = false;                    // guarded by queueLock
};

// Pure scaling rule: up by 2 (to at most max) above the threshold, down by 1 (to at least min)
// below half of it, else unchanged.
int scaledWorkerTarget(int queueLength, int threshold, int target, int min, int max);
