// Auto-scaling task pool.
#include "smpp_rx/worker_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "log/app_log.h"
#include "log/wall_clock.h"

AutoScalingWorkerPool::AutoScalingWorkerPool(const void* logObject, const char* logComponent,
                                             WorkerPoolNames names, WorkerPoolLimits limits, int initialWorkers)
    : logObject(logObject),
      logComponent(logComponent),
      names(names),
      limits(limits),
      startedWorkers(0),
      targetWorkers(initialWorkers) {}

AutoScalingWorkerPool::~AutoScalingWorkerPool() { stop(); }

void AutoScalingWorkerPool::start() {
  std::lock_guard<std::mutex> lock(queueLock);
  if (workersRunning || stopping) return;
  workersRunning = true;
  startWorkersLocked(targetWorkers);
  appLog(INFO, logObject, logComponent, names.startFunction, "Started %d %s worker threads", startedWorkers,
         names.label);
}

void AutoScalingWorkerPool::push(Task task) {
  {
    std::lock_guard<std::mutex> lock(queueLock);
    queue.push_back(std::move(task));
  }
  queueCondition.notify_one();
}

void AutoScalingWorkerPool::configure(const WorkerPoolLimits& newLimits, int initialWorkers) {
  std::lock_guard<std::mutex> lock(queueLock);
  limits = newLimits;
  adjustWorkerCountLocked(initialWorkers);
}

void AutoScalingWorkerPool::checkAndScaleWorkers() {
  std::lock_guard<std::mutex> lock(queueLock);
  uint64_t now = wallClockUs();
  if (now - lastScaleCheckAt < limits.scaleCheckIntervalUs) return;
  lastScaleCheckAt = now;
  int queueSize = static_cast<int>(queue.size());
  int newTarget = targetWorkers;
  if (queueSize > limits.queueThreshold && limits.maxWorkers > targetWorkers) {
    newTarget = std::min(limits.maxWorkers, targetWorkers + 2);
    appLog(INFO, logObject, logComponent, "checkAndScaleWorkers",
           "Scaling up %s workers: queue size %d, target %d -> %d", names.label, queueSize, targetWorkers,
           newTarget);
  } else if (limits.queueThreshold / 2 > queueSize && limits.minWorkers < targetWorkers) {
    newTarget = std::max(targetWorkers - 1, limits.minWorkers);
    appLog(INFO, logObject, logComponent, "checkAndScaleWorkers",
           "Scaling down %s workers: queue size %d, target %d -> %d", names.label, queueSize, targetWorkers,
           newTarget);
  } else {
    return;
  }
  adjustWorkerCountLocked(newTarget);
}

void AutoScalingWorkerPool::adjustWorkerCountLocked(int newTarget) {
  if (newTarget == targetWorkers) return;
  targetWorkers = newTarget;
  // Before start() the wanted count is only recorded; start() brings the pool up to it.
  if (!workersRunning || newTarget <= startedWorkers) return;
  int added = newTarget - startedWorkers;
  startWorkersLocked(added);
  appLog(INFO, logObject, logComponent, "adjustWorkerCount", "Added %d %s workers, total now %d", added,
         names.label, startedWorkers);
}

void AutoScalingWorkerPool::startWorkersLocked(int count) {
  for (int i = 0; i < count; ++i) {
    try {
      workers.emplace_back(&AutoScalingWorkerPool::workerThread, this);
      ++startedWorkers;
    } catch (const std::system_error& e) {
      appLog(WARNING, logObject, logComponent, names.startFunction, "Unable to start %s worker: %s", names.label,
             e.what());
      break;
    }
  }
}

void AutoScalingWorkerPool::stop() {
  std::vector<std::thread> toJoin;
  {
    std::lock_guard<std::mutex> lock(queueLock);
    stopping = true;
    workersRunning = false;
    queue.clear();
    toJoin.swap(workers);
  }
  queueCondition.notify_all();
  for (std::thread& worker : toJoin) {
    if (worker.joinable()) worker.join();
  }
}

void AutoScalingWorkerPool::workerThread() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(queueLock);
      if (targetWorkers < startedWorkers) {
        --startedWorkers;
        appLog(INFO, logObject, logComponent, names.workerFunction,
               "%s worker exiting due to scale down, remaining workers: %d", names.label, startedWorkers);
        return;
      }
      queueCondition.wait(lock, [this] { return !queue.empty() || !workersRunning; });
      if (!workersRunning) {
        --startedWorkers;
        return;
      }
      task = std::move(queue.front());
      queue.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      appLog(WARNING, logObject, logComponent, names.workerFunction, "Task failed: %s", e.what());
    }
    checkAndScaleWorkers();
  }
}

WorkerPoolStats AutoScalingWorkerPool::stats() const {
  std::lock_guard<std::mutex> lock(queueLock);
  return WorkerPoolStats{startedWorkers, targetWorkers, limits.minWorkers, limits.maxWorkers, queue.size()};
}
