// The message queue and its auto-scaling workers. A queued message is sent by exactly one worker;
// destinations that found no bound session go back to the queue and are tried again later.
#include <algorithm>
#include <exception>

#include "log/app_log.h"
#include "log/wall_clock.h"
#include "smpp_tx/smpp_submit_sm_client.h"

int scaledWorkerTarget(int queueLength, int threshold, int target, int min, int max) {
  if (queueLength > threshold && max > target) return std::min(max, target + 2);
  if (queueLength < threshold / 2 && min < target) return std::max(target - 1, min);
  return target;
}

void SMPPSubmitSMClient::queueMessage(const SubmitMessage& message) {
  {
    std::lock_guard<std::mutex> lock(queueLock);
    messageQueue.push_back(QueuedMessage{message, 0, 0, wallClockUs()});
  }
  queueReady.notify_one();
  appLog(INFO, this, component, "queueMessage", "Message queued for processing to %d destinations",
         static_cast<int>(message.destinations.size()));
}

void SMPPSubmitSMClient::startMessageWorkers() {
  std::lock_guard<std::mutex> lock(queueLock);
  workersRunning = true;
  const int count = workersTarget;
  for (int i = 0; i < count; ++i) workers.emplace_back(&SMPPSubmitSMClient::messageWorkerThread, this);
  workersCurrent = count;
  appLog(INFO, this, component, "startMessageWorkers", "Started %d message worker threads", count);
}

void SMPPSubmitSMClient::messageWorkerThread() {
  QueuedMessage item;
  while (takeMessage(item)) {
    processMessage(item);
    checkAndScaleWorkers();
  }
}

bool SMPPSubmitSMClient::takeMessage(QueuedMessage& out) {
  std::unique_lock<std::mutex> lock(queueLock);
  while (true) {
    if (!workersRunning) return false;
    if (workersCurrent > workersTarget) {
      const int remaining = --workersCurrent;
      exitedWorkers.push_back(std::this_thread::get_id());
      appLog(INFO, this, component, "messageWorkerThread",
             "Message worker exiting due to scale down, remaining workers: %d", remaining);
      return false;
    }
    const uint64_t now = wallClockUs();
    uint64_t nextDue = 0;
    for (auto it = messageQueue.begin(); it != messageQueue.end(); ++it) {
      if (it->notBeforeUs <= now) {
        out = std::move(*it);
        messageQueue.erase(it);
        return true;
      }
      nextDue = nextDue == 0 ? it->notBeforeUs : std::min(nextDue, it->notBeforeUs);
    }
    if (nextDue == 0) {
      queueReady.wait(lock);
    } else {
      queueReady.wait_for(lock, std::chrono::microseconds(nextDue - now));
    }
  }
}

void SMPPSubmitSMClient::processMessage(const QueuedMessage& item) {
  const SubmitMessage& message = item.message;
  // An account that never binds (unknown, or kept adminDown) must not keep a message for ever.
  // A wall clock stepped back makes it younger, not older.
  const uint64_t nowUs = wallClockUs();
  const bool tooOld = nowUs > item.admittedAtUs && nowUs - item.admittedAtUs > timing_.queuedRetryMaxAgeUs;
  if (item.storeId != 0 && store_) {
    auto park = [&] {
      std::lock_guard<std::mutex> lock(queueLock);
      QueuedMessage later = item;
      later.notBeforeUs = wallClockUs() + timing_.queueRetryUs;
      messageQueue.push_back(std::move(later));
    };
    const bool anySession = connectedSessionCount() > 0;
    // Without any link, claiming would only cost a sync per message and second.
    if (!anySession && !tooOld) return park();
    if (anySession && !claimStored(item)) {
      // Sending what the store cannot mark would make a restart send it again unannounced.
      appLog(WARNING, this, component, "processMessage", "Stored message %llu waits: the store cannot be written",
             static_cast<unsigned long long>(item.storeId));
      return park();
    }
  }
  try {
    SubmitHooks hooks;
    hooks.storeId = item.storeId;
    hooks.admittedAtUs = item.admittedAtUs;
    std::vector<DestinationResult> results;
    if (!message.system_id.empty()) {
      results = sendSMSToSessionsForSystemId(message, message.system_id, hooks);
      appLog(INFO, this, component, "processMessage", "Processing message for system_id: %s",
             message.system_id.c_str());
    } else {
      results = sendSMSToSessions(message, hooks);
      appLog(INFO, this, component, "processMessage", "Processing message without specific system_id");
    }
    SubmitMessage later = message;
    later.destinations.clear();
    for (const DestinationResult& result : results) {
      if (result.success) {
        appLog(INFO, this, component, "processMessage", "Message processed successfully for %s with %d parts",
               result.destination.c_str(), static_cast<int>(result.message_ids.size()));
      } else if (isRetryableSubmitFailure(result) && !tooOld) {
        later.destinations.push_back(result.destination);
      } else {
        appLog(WARNING, this, component, "processMessage", "Message processing failed for %s: %s%s",
               result.destination.c_str(), result.error_message.c_str(),
               tooOld ? " (maximum age reached)" : "");
        if (item.storeId != 0 && store_) {
          {
            std::lock_guard<std::mutex> lock(pendingLock);
            storedProgress.erase(item.storeId);
          }
          store_->markFailed(item.storeId, result.error_code);
        }
      }
    }
    if (!later.destinations.empty()) {
      appLog(INFO, this, component, "processMessage", "Message to %d destinations waits for a bound session",
             static_cast<int>(later.destinations.size()));
      // Nothing of it went out: back to queued, so a restart does not announce a duplicate.
      if (item.storeId != 0 && store_) {
        store_->requeue(item.storeId, wallClockUs() + timing_.queueRetryUs, kSubmitErrorNoSession);
      }
      std::lock_guard<std::mutex> lock(queueLock);
      messageQueue.push_back(
          QueuedMessage{std::move(later), wallClockUs() + timing_.queueRetryUs, item.storeId, item.admittedAtUs});
    }
  } catch (const std::exception& e) {
    appLog(WARNING, this, component, "processMessage", "Error processing message: %s", e.what());
  }
}

void SMPPSubmitSMClient::checkAndScaleWorkers() {
  const uint64_t now = wallClockUs();
  uint64_t last = lastScaleCheck;
  if (now - last < timing_.scaleCheckIntervalUs) return;
  if (!lastScaleCheck.compare_exchange_strong(last, now)) return;  // another worker decides this round
  size_t queueLength = 0;
  {
    std::lock_guard<std::mutex> lock(queueLock);
    queueLength = messageQueue.size();
  }
  const int current = workersTarget;
  const int wanted =
      scaledWorkerTarget(static_cast<int>(queueLength), queueThreshold, current, workersMin, workersMax);
  if (wanted == current) return;
  appLog(INFO, this, component, "checkAndScaleWorkers",
         wanted > current ? "Scaling up message workers: queue size %d, target %d -> %d"
                          : "Scaling down message workers: queue size %d, target %d -> %d",
         static_cast<int>(queueLength), current, wanted);
  workersTarget = wanted;
  adjustWorkerCount();
}

void SMPPSubmitSMClient::adjustWorkerCount() {
  {
    std::lock_guard<std::mutex> lock(queueLock);
    if (!workersRunning) return;
    joinExitedWorkers();
    const int target = workersTarget;
    const int current = workersCurrent;
    if (target > current) {
      for (int i = current; i < target; ++i)
        workers.emplace_back(&SMPPSubmitSMClient::messageWorkerThread, this);
      workersCurrent = target;
      appLog(INFO, this, component, "adjustWorkerCount", "Added %d message workers, total now %d",
             target - current, target);
      return;
    }
  }
  // Idle workers re-check the target and the surplus leaves now rather than after its next message.
  queueReady.notify_all();
}

// An exited thread keeps its stack until joined; without this every scale-down cycle of a
// long-running pool would leave its leavers behind for good. A leaver announces itself under
// queueLock and touches nothing after releasing it, so joining here waits only for its return.
void SMPPSubmitSMClient::joinExitedWorkers() {
  for (const std::thread::id id : exitedWorkers) {
    auto it = std::find_if(workers.begin(), workers.end(),
                           [id](const std::thread& worker) { return worker.get_id() == id; });
    if (it == workers.end()) continue;
    it->join();
    workers.erase(it);
  }
  exitedWorkers.clear();
}

size_t SMPPSubmitSMClient::workerThreadCount() {
  std::lock_guard<std::mutex> lock(queueLock);
  return workers.size();
}

void SMPPSubmitSMClient::wakeParkedMessages() {
  {
    std::lock_guard<std::mutex> lock(queueLock);
    for (QueuedMessage& item : messageQueue) item.notBeforeUs = 0;
  }
  queueReady.notify_all();
}

void SMPPSubmitSMClient::getWorkerStats(int& current, int& target, int& min, int& max, size_t& queueSize) {
  current = workersCurrent;
  target = workersTarget;
  min = workersMin;
  max = workersMax;
  std::lock_guard<std::mutex> lock(queueLock);
  queueSize = messageQueue.size();
}
