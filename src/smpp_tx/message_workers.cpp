// The message queue on the shared worker pool. A queued message is sent by exactly one worker;
// destinations that found no bound session go back to the pool and are tried again later. The
// queue admits a request whole or not at all (AsyncAdmission).
#include <algorithm>
#include <exception>

#include "log/app_log.h"
#include "log/wall_clock.h"
#include "smpp_tx/smpp_submit_sm_client.h"

bool SMPPSubmitSMClient::queueMessage(const SubmitMessage& message) {
  return queueMessages({message}) == QueueOutcome::kQueued;
}

void SMPPSubmitSMClient::setAsyncQueueMax(size_t maxMessages) { admission.setMaximum(maxMessages); }

void SMPPSubmitSMClient::setAsyncPacingBacklog(size_t messages) { pacer.setLimit(messages); }

size_t SMPPSubmitSMClient::pacedRequestCount() const { return pacer.waitingCount(); }

AutoScalingWorkerPool::Task SMPPSubmitSMClient::messageTask(QueuedMessage item) {
  return [this, item = std::move(item)]() mutable { processMessage(item); };
}

void SMPPSubmitSMClient::parkMessage(QueuedMessage item, uint64_t notBeforeUs) {
  messagePool.push(messageTask(std::move(item)), notBeforeUs);
}

uint64_t SMPPSubmitSMClient::unboundParkUntil(uint64_t admittedAtUs) const {
  const uint64_t nowUs = wallClockUs();
  uint64_t waitUs = kUnboundParkMaxUs;
  // Just past the maximum age, so that the message is failed when it is taken up.
  const uint64_t endUs = admittedAtUs + timing_.queuedRetryMaxAgeUs + 1000;
  if (admittedAtUs != 0 && endUs > nowUs) waitUs = std::min(waitUs, endUs - nowUs);
  return nowUs + std::max(waitUs, timing_.queueRetryUs);
}

bool SMPPSubmitSMClient::pastMaximumAge(const QueuedMessage& item) const {
  // An account that never binds (unknown, or kept adminDown) must not keep a message for ever.
  // A wall clock stepped back makes it younger, not older.
  const uint64_t nowUs = wallClockUs();
  return item.admittedAtUs != 0 && nowUs > item.admittedAtUs &&
         nowUs - item.admittedAtUs > timing_.queuedRetryMaxAgeUs;
}

void SMPPSubmitSMClient::processMessage(QueuedMessage& item) {
  const bool stored = item.storeId != 0 && store_;
  if (stored) {
    const bool tooOld = pastMaximumAge(item);
    // Its own account's sessions, not any: a message for an account that is down while others are
    // bound was otherwise claimed, tried and requeued every retry interval, two syncs each time.
    const bool canGo = hasBoundSessionFor(item.message.system_id);
    if (!canGo && !tooOld) {
      // A shared queue gives it to a node that has a session of the account; here it would wait.
      if (store_->shared()) return handBackShared(item, kSubmitErrorNoSession);
      // Without a session to carry it, claiming would only cost a sync per message, and taking
      // every parked message up again each second kept a core busy while the SMSC was down with a
      // full queue. It waits for a bind (which makes every parked message due) or for its maximum
      // age. Still admitted: the parked message keeps its place in the count.
      const std::string systemId = item.message.system_id;
      parkMessage(std::move(item), unboundParkUntil(item.admittedAtUs));
      // A bind between the check above and the park made the parked messages due before this one.
      if (hasBoundSessionFor(systemId)) wakeParkedMessages();
      return;
    }
    // One past its maximum age is claimed too, although it will most likely fail for want of a
    // session: one may have bound meanwhile, and it must not go out unmarked.
    // A worker that waited for the disk (or for Redis) here bounded the send rate by the worker
    // count; the stores answer claims from their writer or claimer, so the worker moves on to the
    // next message.
    if (claimStoredAsync(item)) return;
    return sendClaimedMessage(item, claimStored(item));
  }
  sendClaimedMessage(item, StoreResult::kOk);
}

bool SMPPSubmitSMClient::claimStoredAsync(QueuedMessage& item) {
  {
    std::lock_guard<std::mutex> lock(claimingLock);
    if (claiming >= kMaxClaimsInFlight || stopFlag) return false;
    ++claiming;
  }
  auto claimed = std::make_shared<QueuedMessage>(std::move(item));
  store_->claimForSendingAsync(claimed->storeId, [this, claimed](StoreResult result) {
    // Runs on the store's own thread once per claim of its batch: only the first claim of a batch
    // wakes a worker, which sends all of them, so that thread is soon free for the next batch.
    std::lock_guard<std::mutex> lock(claimingLock);
    if (claimedReady.empty()) messagePool.pushFront([this] { sendClaimedMessages(); });
    claimedReady.emplace_back(std::move(*claimed), result);
    // Under the lock, after the push: the destructor may go on the moment the count reaches zero.
    if (--claiming == 0) claimsFinished.notify_all();
  });
  return true;
}

void SMPPSubmitSMClient::sendClaimedMessages() {
  std::deque<std::pair<QueuedMessage, StoreResult>> ready;
  {
    std::lock_guard<std::mutex> lock(claimingLock);
    ready.swap(claimedReady);
  }
  for (auto& [item, claim] : ready) sendClaimedMessage(item, claim);
}

void SMPPSubmitSMClient::sendClaimedMessage(QueuedMessage& item, StoreResult claim) {
  const SubmitMessage& message = item.message;
  const bool stored = item.storeId != 0 && store_;
  const bool tooOld = pastMaximumAge(item);
  if (stored) {
    if (claim == StoreResult::kTakenElsewhere) {
      appLog(INFO, this, component, "processMessage", "Stored message %llu is another node's now: not sent here",
             static_cast<unsigned long long>(item.storeId));
      item.hold.reset();
      return;
    }
    if (claim != StoreResult::kOk && tooOld) {
      // Nothing of it went out, and a store whose file was removed never takes a claim again:
      // waiting on would keep it in memory for good, past the age at which it fails anyway.
      appLog(WARNING, this, component, "processMessage",
             "Stored message %llu failed: the store cannot be written and its maximum age is reached",
             static_cast<unsigned long long>(item.storeId));
      store_->markFailed(item.storeId, kSubmitErrorNotSent);
      item.hold.reset();
      return;
    }
    if (claim != StoreResult::kOk) {
      // Sending what the store cannot mark would make a restart send it again unannounced.
      appLog(WARNING, this, component, "processMessage", "Stored message %llu waits: the store cannot be written",
             static_cast<unsigned long long>(item.storeId));
      return parkMessage(std::move(item), wallClockUs() + timing_.queueRetryUs);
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
    QueuedMessage later{message, item.storeId, item.admittedAtUs, item.hold};
    later.message.destinations.clear();
    for (const DestinationResult& result : results) {
      if (result.success) {
        appLog(INFO, this, component, "processMessage", "Message processed successfully for %s with %d parts",
               result.destination.c_str(), static_cast<int>(result.message_ids.size()));
      } else if (isRetryableSubmitFailure(result) && !tooOld) {
        later.message.destinations.push_back(result.destination);
      } else {
        appLog(WARNING, this, component, "processMessage", "Message processing failed for %s: %s%s",
               result.destination.c_str(), result.error_message.c_str(),
               tooOld ? " (maximum age reached)" : "");
        if (stored) {
          {
            std::lock_guard<std::mutex> lock(pendingLock);
            storedProgress.erase(item.storeId);
          }
          store_->markFailed(item.storeId, result.error_code);
        }
      }
    }
    if (!later.message.destinations.empty()) {
      appLog(INFO, this, component, "processMessage", "Message to %d destinations waits for a bound session",
             static_cast<int>(later.message.destinations.size()));
      const uint64_t notBeforeUs = wallClockUs() + timing_.queueRetryUs;
      // Nothing of it went out: back to queued, so a restart does not announce a duplicate.
      if (stored) store_->requeue(item.storeId, notBeforeUs, kSubmitErrorNoSession);
      // A shared queue offers it to every node again; only the embedded store keeps it here.
      // Still admitted: the parked rest keeps its place in the count.
      if (!stored || !store_->shared()) parkMessage(std::move(later), notBeforeUs);
    }
  } catch (const std::exception& e) {
    appLog(WARNING, this, component, "processMessage", "Error processing message: %s", e.what());
  }
  item.hold.reset();
}

void SMPPSubmitSMClient::handBackShared(QueuedMessage& item, uint32_t status) {
  store_->requeue(item.storeId, wallClockUs() + timing_.queueRetryUs, status);
  item.hold.reset();
}

void SMPPSubmitSMClient::checkAndScaleWorkers() { messagePool.checkAndScaleWorkers(); }

size_t SMPPSubmitSMClient::workerThreadCount() { return messagePool.stats().threadHandles; }

void SMPPSubmitSMClient::wakeParkedMessages() { messagePool.makeAllDue(); }

void SMPPSubmitSMClient::getWorkerStats(int& current, int& target, int& min, int& max, size_t& queueSize) {
  const WorkerPoolStats stats = messagePool.stats();
  current = stats.startedWorkers;
  target = stats.targetWorkers;
  min = stats.minWorkers;
  max = stats.maxWorkers;
  queueSize = stats.queueSize;
}
