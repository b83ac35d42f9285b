// The message queue and its auto-scaling workers. A queued message is sent by exactly one worker;
// destinations that found no bound session go back to the queue and are tried again later. The
// queue admits a request whole or not at all (AsyncAdmission).
#include <algorithm>
#include <exception>

#include "log/app_log.h"
#include "log/wall_clock.h"
#include "smpp_tx/smpp_submit_sm_client.h"

bool SMPPSubmitSMClient::queueMessages(const std::vector<SubmitMessage>& messages) {
  if (!admission.admit(messages.size())) {
    appLog(WARNING, this, component, "queueMessage",
           "Message queue full: %d messages refused, %d held of at most %d", static_cast<int>(messages.size()),
           static_cast<int>(admission.heldCount()), static_cast<int>(admission.maximum()));
    return false;
  }
  std::vector<AutoScalingWorkerPool::Task> tasks;
  tasks.reserve(messages.size());
  for (const SubmitMessage& message : messages) tasks.push_back(messageTask(message));
  messagePool.pushAll(std::move(tasks));
  for (const SubmitMessage& message : messages) {
    appLog(INFO, this, component, "queueMessage", "Message queued for processing to %d destinations",
           static_cast<int>(message.destinations.size()));
  }
  return true;
}

bool SMPPSubmitSMClient::queueMessage(const SubmitMessage& message) { return queueMessages({message}); }

void SMPPSubmitSMClient::setAsyncQueueMax(size_t maxMessages) { admission.setMaximum(maxMessages); }

AutoScalingWorkerPool::Task SMPPSubmitSMClient::messageTask(SubmitMessage message) {
  return [this, message = std::move(message)] { processMessage(message); };
}

void SMPPSubmitSMClient::processMessage(const SubmitMessage& message) {
  try {
    std::vector<DestinationResult> results;
    if (!message.system_id.empty()) {
      results = sendSMSToSessionsForSystemId(message, message.system_id);
      appLog(INFO, this, component, "processMessage", "Processing message for system_id: %s",
             message.system_id.c_str());
    } else {
      results = sendSMSToSessions(message);
      appLog(INFO, this, component, "processMessage", "Processing message without specific system_id");
    }
    SubmitMessage later = message;
    later.destinations.clear();
    for (const DestinationResult& result : results) {
      if (result.success) {
        appLog(INFO, this, component, "processMessage", "Message processed successfully for %s with %d parts",
               result.destination.c_str(), static_cast<int>(result.message_ids.size()));
      } else if (isRetryableSubmitFailure(result)) {
        later.destinations.push_back(result.destination);
      } else {
        appLog(WARNING, this, component, "processMessage", "Message processing failed for %s: %s",
               result.destination.c_str(), result.error_message.c_str());
      }
    }
    if (!later.destinations.empty()) {
      appLog(INFO, this, component, "processMessage", "Message to %d destinations waits for a bound session",
             static_cast<int>(later.destinations.size()));
      // Still admitted: the parked rest keeps its place in the count.
      messagePool.push(messageTask(std::move(later)), wallClockUs() + timing_.queueRetryUs);
      return;
    }
  } catch (const std::exception& e) {
    appLog(WARNING, this, component, "processMessage", "Error processing message: %s", e.what());
  }
  admission.release();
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
