// Auto-scaling task pool.
#include "workers/auto_scaling_worker_pool.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>

#include "log/app_log.h"
#include "log/wall_clock.h"
#include "thread/thread_name.h"

namespace {

// "message" starts the exit line as "Message worker exiting ..."; "DLR" stays as it is.
std::string sentenceStart(const char* word) {
  std::string text = word;
  // The cast through unsigned char keeps toupper defined for bytes above 127.
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

// With threshold 10, target 4, min 2 and max 16: a queue of 11 gives 6, a queue of 4 (below 10/2 =
// 5) gives 3, and 5 to 10 keep 4. A target of 15 grows only to 16. Integer division means a
// threshold of 3 shrinks only at an empty queue.
int scaledWorkerTarget(int queueLength, int threshold, int target, int min, int max) {
  if (queueLength > threshold && max > target) return std::min(max, target + 2);
  if (threshold / 2 > queueLength && min < target) return std::max(target - 1, min);
  return target;
}

AutoScalingWorkerPool::AutoScalingWorkerPool(const void* logObject, const char* logComponent,
                                             WorkerPoolNames names, WorkerPoolLimits limits,
                                             int initialWorkers)
    : logObject(logObject),
      logComponent(logComponent),
      names(names),
      limits(limits),
      startedWorkers(0),
      targetWorkers(initialWorkers) {}

AutoScalingWorkerPool::~AutoScalingWorkerPool() { stop(); }

void AutoScalingWorkerPool::start() {
  std::lock_guard<std::mutex> lock(queueLock);
  // The pool starts once. After stop() has set `stopping`, start() cannot bring it back.
  if (workersRunning || stopping) return;
  workersRunning = true;
  try {
    reaper = std::thread(&AutoScalingWorkerPool::reaperThread, this);
  } catch (const std::system_error& e) {
    // Without it the leavers are still joined, only later: by stop().
    appLog(WARNING, logObject, logComponent, names.startFunction, "Unable to start %s worker reaper: %s",
           names.label, e.what());
  }
  // Thread creation can fail part way, so the log reports startedWorkers, the count actually
  // running, rather than targetWorkers.
  startWorkersLocked(targetWorkers);
  appLog(INFO, logObject, logComponent, names.startFunction, "Started %d %s worker threads", startedWorkers,
         names.label);
}

void AutoScalingWorkerPool::push(Task task, uint64_t notBeforeUs) {
  {
    std::lock_guard<std::mutex> lock(queueLock);
    // A parked task takes its arrival now too, so once released it sits in push order among due
    // tasks rather than behind those pushed while it waited.
    const uint64_t arrival = nextArrival++;
    // Every back arrival is the largest key so far and above all front keys, so the hint at the
    // end makes the insert constant time.
    if (notBeforeUs == 0 || notBeforeUs <= wallClockUs()) {
      due.emplace_hint(due.end(), arrival, std::move(task));
    } else {
      parked.emplace(notBeforeUs, ParkedTask{arrival, std::move(task)});
    }
    noteDueLocked();
  }
  // Waking a worker for a parked task makes a worker that is waiting on a later time, or with no
  // timeout, recompute its wait for the new earliest time.
  queueCondition.notify_one();
}

void AutoScalingWorkerPool::pushFront(Task task) {
  {
    std::lock_guard<std::mutex> lock(queueLock);
    // Front keys count up from 0, below kBackArrivals, so these go before every back task and
    // first-in-first-out among themselves.
    due.emplace(nextFrontArrival++, std::move(task));
    noteDueLocked();
  }
  queueCondition.notify_one();
}

void AutoScalingWorkerPool::pushAll(std::vector<Task> tasks) {
  {
    std::lock_guard<std::mutex> lock(queueLock);
    for (Task& task : tasks) due.emplace_hint(due.end(), nextArrival++, std::move(task));
    noteDueLocked();
  }
  // One task needs one worker; several may keep every idle worker busy; none needs no wake-up.
  if (tasks.size() == 1) {
    queueCondition.notify_one();
  } else if (!tasks.empty()) {
    queueCondition.notify_all();
  }
}

void AutoScalingWorkerPool::makeAllDue() {
  {
    std::lock_guard<std::mutex> lock(queueLock);
    // UINT64_MAX is at or after every due time, so every parked task is released.
    releaseParkedLocked(UINT64_MAX);
  }
  queueCondition.notify_all();
}

void AutoScalingWorkerPool::configure(const WorkerPoolLimits& newLimits, int initialWorkers) {
  // A pool without a worker never scales up, because its workers run the scaling check: every task
  // would wait for ever. Millions of workers would spend the process's threads and memory until
  // some other part of it could not start a thread.
  WorkerPoolLimits held = newLimits;
  // For example, min 0, max 500 and initial 0 become min 1, max 256 and initial 1, with the
  // warning; a max below the min is raised to the min.
  held.minWorkers = std::clamp(newLimits.minWorkers, 1, kMostWorkers);
  held.maxWorkers = std::clamp(newLimits.maxWorkers, held.minWorkers, kMostWorkers);
  const int heldInitial = std::clamp(initialWorkers, 1, kMostWorkers);
  if (held.minWorkers != newLimits.minWorkers || held.maxWorkers != newLimits.maxWorkers ||
      heldInitial != initialWorkers) {
    appLog(WARNING, logObject, logComponent, names.startFunction,
           "%s worker counts (min %d, max %d, initial %d) held to min %d, max %d, initial %d (1 to %d)",
           names.label, newLimits.minWorkers, newLimits.maxWorkers, initialWorkers, held.minWorkers,
           held.maxWorkers, heldInitial, kMostWorkers);
  }
  std::lock_guard<std::mutex> lock(queueLock);
  limits = held;
  // The initial count becomes the new target. Before start() it is only recorded.
  adjustWorkerCountLocked(heldInitial);
}

void AutoScalingWorkerPool::checkAndScaleWorkers() {
  std::lock_guard<std::mutex> lock(queueLock);
  const uint64_t now = wallClockUs();
  // lastScaleCheckAt starts at 0, so the first check always runs. If the wall clock steps back,
  // the unsigned difference wraps to a large value and the check also runs.
  if (now - lastScaleCheckAt < limits.scaleCheckIntervalUs) return;
  lastScaleCheckAt = now;
  // Parked tasks count here, so a parked backlog can grow the pool too.
  const int queueSize = static_cast<int>(queuedLocked());
  const int newTarget = scaledWorkerTarget(queueSize, limits.queueThreshold, targetWorkers, limits.minWorkers,
                                           limits.maxWorkers);
  if (newTarget == targetWorkers) return;
  appLog(INFO, logObject, logComponent, "checkAndScaleWorkers",
         newTarget > targetWorkers ? "Scaling up %s workers: queue size %d, target %d -> %d"
                                   : "Scaling down %s workers: queue size %d, target %d -> %d",
         names.label, queueSize, targetWorkers, newTarget);
  adjustWorkerCountLocked(newTarget);
}

void AutoScalingWorkerPool::adjustWorkerCountLocked(int newTarget) {
  if (newTarget == targetWorkers) return;
  targetWorkers = newTarget;
  // Before start() the wanted count is only recorded; start() brings the pool up to it.
  if (!workersRunning) return;
  // No thread is stopped here. Each worker leaves in takeTask once it sees that the target is
  // below startedWorkers.
  if (newTarget < startedWorkers) {
    // Idle workers re-check the target, so the surplus leaves now rather than after its next task.
    queueCondition.notify_all();
    return;
  }
  const int before = startedWorkers;
  startWorkersLocked(newTarget - startedWorkers);
  if (startedWorkers > before) {
    appLog(INFO, logObject, logComponent, "adjustWorkerCount", "Added %d %s workers, total now %d",
           startedWorkers - before, names.label, startedWorkers);
  }
}

void AutoScalingWorkerPool::startWorkersLocked(int count) {
  for (int i = 0; i < count; ++i) {
    try {
      // The caller holds queueLock, so a new thread blocks in takeTask until the count below
      // includes it. The loop stops at the first failure, leaving startedWorkers at the count
      // really started.
      workers.emplace_back(&AutoScalingWorkerPool::workerThread, this);
      ++startedWorkers;
    } catch (const std::system_error& e) {
      appLog(WARNING, logObject, logComponent, names.startFunction, "Unable to start %s worker: %s",
             names.label, e.what());
      break;
    }
  }
}

void AutoScalingWorkerPool::stop() {
  std::map<uint64_t, Task> droppedDue;
  std::multimap<uint64_t, ParkedTask> droppedParked;
  {
    std::lock_guard<std::mutex> lock(queueLock);
    stopping = true;
    // This makes every takeTask return false, even with tasks due, and each leaving worker lowers
    // startedWorkers.
    workersRunning = false;
    // Destroyed below, outside the lock: a task's captures may be heavy.
    droppedDue.swap(due);
    droppedParked.swap(parked);
    noteDueLocked();
  }
  queueCondition.notify_all();
  reaperCondition.notify_all();
  // The reaper returns on `stopping` without joining pending leavers, so their handles stay in
  // `workers`. The swap below takes them with the rest, which is why `leavers` is simply cleared.
  if (reaper.joinable()) reaper.join();
  std::vector<std::thread> toJoin;
  {
    std::lock_guard<std::mutex> lock(queueLock);
    toJoin.swap(workers);
    leavers.clear();
  }
  // Joined without the lock, because each worker still takes queueLock in takeTask on its way out.
  for (std::thread& worker : toJoin) {
    if (worker.joinable()) worker.join();
  }
}

bool AutoScalingWorkerPool::takeTask(Task& out) {
  std::unique_lock<std::mutex> lock(queueLock);
  for (;;) {
    // Stopping is checked first, then surplus, then tasks, so a surplus worker leaves even while
    // tasks are due. Each departure closes the gap by one.
    if (!workersRunning) {
      --startedWorkers;
      return false;
    }
    if (targetWorkers < startedWorkers) {
      --startedWorkers;
      // The reaper joins this thread once it has returned; nothing here touches the pool after
      // the lock is released, so that join waits only for the thread's own end.
      leavers.push_back(std::this_thread::get_id());
      appLog(INFO, logObject, logComponent, names.workerFunction,
             "%s worker exiting due to scale down, remaining workers: %d", sentenceStart(names.label).c_str(),
             startedWorkers);
      reaperCondition.notify_one();
      return false;
    }
    const uint64_t now = wallClockUs();
    // Parked tasks that have become due are moved in before `due` is read, so they compete by
    // their arrival.
    releaseParkedLocked(now);
    if (!due.empty()) {
      // The smallest key comes first: front tasks, then back tasks in arrival order.
      auto first = due.begin();
      out = std::move(first->second);
      due.erase(first);
      noteDueLocked();
      return true;
    }
    if (parked.empty()) {
      queueCondition.wait(lock);
    } else {
      // Every parked time left is after `now`, since those at or before it were just released.
      // Timeouts and spurious wake-ups loop back to re-check everything.
      queueCondition.wait_for(lock, std::chrono::microseconds(parked.begin()->first - now));
    }
  }
}

void AutoScalingWorkerPool::releaseParkedLocked(uint64_t nowUs) {
  auto it = parked.begin();
  for (; it != parked.end() && it->first <= nowUs; ++it) {
    due.emplace(it->second.arrival, std::move(it->second.task));
  }
  parked.erase(parked.begin(), it);
  noteDueLocked();
}

void AutoScalingWorkerPool::workerThread() {
  nameThisThread(std::string(names.label) + "-worker");
  Task task;
  while (takeTask(task)) {
    try {
      task();
    } catch (const std::exception& e) {
      appLog(WARNING, logObject, logComponent, names.workerFunction, "Task failed: %s", e.what());
    }
    task = nullptr;  // its captures go now, not when the next task replaces it
    checkAndScaleWorkers();
  }
}

void AutoScalingWorkerPool::reaperThread() {
  nameThisThread(std::string(names.label) + "-reaper");
  std::unique_lock<std::mutex> lock(queueLock);
  for (;;) {
    // Each batch of leavers is moved to a local list, so the reaper does not miss leavers that
    // arrive while it joins.
    reaperCondition.wait(lock, [this] { return !leavers.empty() || stopping; });
    if (stopping) return;  // stop() joins whatever is left
    std::vector<std::thread> toJoin;
    for (const std::thread::id id : leavers) {
      auto it = std::find_if(workers.begin(), workers.end(),
                             [id](const std::thread& worker) { return worker.get_id() == id; });
      // An id with no handle left in `workers` is skipped.
      if (it == workers.end()) continue;
      toJoin.push_back(std::move(*it));
      workers.erase(it);
    }
    leavers.clear();
    // Joining without the lock keeps pushes and takes from waiting on a thread's end.
    lock.unlock();
    for (std::thread& worker : toJoin) worker.join();
    lock.lock();
    joinedLeavers += toJoin.size();
  }
}

WorkerPoolStats AutoScalingWorkerPool::stats() const {
  std::lock_guard<std::mutex> lock(queueLock);
  // All fields are read under one lock, so they describe the same moment.
  return WorkerPoolStats{startedWorkers, targetWorkers,  limits.minWorkers, limits.maxWorkers,
                         queuedLocked(), workers.size(), joinedLeavers};
}
