// The submit side's use of the MessageStore: queued messages are stored per destination before
// they are queued, taken up again after a restart, and their final outcome is written back.
// Writes made on the loop thread (answers) are handed to the store's writer and never wait for it.
#include "log/app_log.h"
#include "log/wall_clock.h"
#include "smpp_tx/smpp_submit_sm_client.h"
#include "smpp_tx/stored_message_codec.h"

void SMPPSubmitSMClient::attachStore(std::shared_ptr<MessageStore> store) { store_ = std::move(store); }

StoreCounts SMPPSubmitSMClient::storeCounts() { return store_ ? store_->counts() : StoreCounts{}; }

QueueOutcome SMPPSubmitSMClient::queueMessages(const std::vector<SubmitMessage>& messages) {
  if (!store_) {
    for (const SubmitMessage& message : messages) queueMessage(message);
    return QueueOutcome::kQueued;
  }
  // One stored message per destination: each is sent, answered and retried on its own.
  std::vector<NewStoredMessage> rows;
  std::vector<SubmitMessage> singles;
  for (const SubmitMessage& message : messages) {
    for (const std::string& destination : message.destinations) {
      SubmitMessage single = message;
      single.destinations = {destination};
      rows.push_back(NewStoredMessage{message.system_id, destination, encodeStoredMessage(single)});
      singles.push_back(std::move(single));
    }
  }
  std::vector<uint64_t> ids;
  if (store_->admit(rows, ids) != StoreResult::kOk || ids.size() != singles.size()) {
    appLog(WARNING, this, component, "queueMessages", "Message store unavailable: %lu messages refused",
           static_cast<unsigned long>(messages.size()));
    return QueueOutcome::kStoreUnavailable;
  }
  const uint64_t now = wallClockUs();
  {
    std::lock_guard<std::mutex> lock(queueLock);
    for (size_t i = 0; i < singles.size(); ++i) {
      messageQueue.push_back(QueuedMessage{std::move(singles[i]), 0, ids[i], now});
    }
  }
  queueReady.notify_all();
  appLog(INFO, this, component, "queueMessages", "Stored and queued %lu messages to %lu destinations",
         static_cast<unsigned long>(messages.size()), static_cast<unsigned long>(ids.size()));
  return QueueOutcome::kQueued;
}

size_t SMPPSubmitSMClient::resumeStoredMessages() {
  if (!store_) return 0;
  std::vector<StoredMessage> unfinished;
  if (store_->claimUnfinished(unfinished) != StoreResult::kOk) {
    appLog(WARNING, this, component, "resumeStoredMessages", "Cannot read the stored messages");
    return 0;
  }
  std::vector<QueuedMessage> resumed;
  for (const StoredMessage& stored : unfinished) {
    QueuedMessage item;
    if (!decodeStoredMessage(stored.payload, item.message) || item.message.destinations.size() != 1) {
      appLog(WARNING, this, component, "resumeStoredMessages", "Stored message %llu is unreadable: failed",
             static_cast<unsigned long long>(stored.id));
      store_->markFailed(stored.id, kSubmitErrorNotSent);
      continue;
    }
    if (stored.state == StoredState::kSending) {
      appLog(WARNING, this, component, "resumeStoredMessages",
             "Stored message %llu to %s was in flight when the service stopped (seq=%u): sending it again, "
             "it may arrive twice",
             static_cast<unsigned long long>(stored.id), stored.destination.c_str(), stored.lastSequence);
    }
    item.storeId = stored.id;
    item.admittedAtUs = stored.admittedAtUs;
    item.notBeforeUs = stored.notBeforeUs;
    resumed.push_back(std::move(item));
  }
  {
    std::lock_guard<std::mutex> lock(queueLock);
    for (QueuedMessage& item : resumed) messageQueue.push_back(std::move(item));
  }
  queueReady.notify_all();
  appLog(INFO, this, component, "resumeStoredMessages", "Resumed %lu stored messages",
         static_cast<unsigned long>(resumed.size()));
  return resumed.size();
}

void SMPPSubmitSMClient::settleStoredPart(uint64_t storeId, uint32_t status, const std::string& messageId) {
  if (storeId == 0 || !store_) return;
  auto it = storedProgress.find(storeId);
  if (it == storedProgress.end()) return;  // already failed by an earlier part
  if (status == 0) {
    if (--it->second.partsLeft > 0) return;
    storedProgress.erase(it);
    store_->markDone(storeId, messageId);
    return;
  }
  storedProgress.erase(it);
  store_->markFailed(storeId, status);
}

bool SMPPSubmitSMClient::claimStored(const QueuedMessage& item) {
  if (item.storeId == 0 || !store_) return true;
  return store_->claimForSending(item.storeId) == StoreResult::kOk;
}
