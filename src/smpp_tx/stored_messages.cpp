// The submit side's use of the MessageStore: queued messages are stored per destination before
// they are queued, taken up again after a restart, and their final outcome is written back.
// Writes made on the loop thread (answers) are handed to the store's writer and never wait for it,
// and neither do admissions: their follow-up runs when the store has committed them.
#include <exception>
#include <future>

#include "log/app_log.h"
#include "log/wall_clock.h"
#include "smpp_tx/smpp_submit_sm_client.h"
#include "smpp_tx/stored_message_codec.h"

void SMPPSubmitSMClient::attachStore(std::shared_ptr<MessageStore> store) {
  store_ = std::move(store);
  if (store_ && store_->shared()) startSharedStoreConsumer();
}

void SMPPSubmitSMClient::refuseUnstoredMessages() { storeMissing_.store(true); }

StoreCounts SMPPSubmitSMClient::storeCounts() { return store_ ? store_->counts() : StoreCounts{}; }

QueueOutcome SMPPSubmitSMClient::queueMessages(const std::vector<SubmitMessage>& messages) {
  std::promise<QueueOutcome> outcome;
  std::future<QueueOutcome> answer = outcome.get_future();
  queueMessagesAsync(messages, [&outcome](QueueOutcome result) { outcome.set_value(result); });
  return answer.get();
}

void SMPPSubmitSMClient::queueMessagesAsync(const std::vector<SubmitMessage>& messages, QueueCallback done) {
  // Answering "queued" for a message no store keeps would lose it silently on a restart.
  if (storeMissing_.load() && !store_) {
    appLog(WARNING, this, component, "queueMessages", "Message store unavailable: %lu messages refused",
           static_cast<unsigned long>(messages.size()));
    done(QueueOutcome::kStoreUnavailable);
    return;
  }
  if (!pacer.mayPass()) {
    pacer.wait(messages.size(), [this, messages, done = std::move(done)]() {
      // On the pacer's thread nobody above would turn an exception into an answer, as the HTTP
      // handler does for a request that goes straight on: answer here that nothing was queued.
      try {
        admitMessages(messages, done);
      } catch (const std::exception& e) {
        appLog(WARNING, this, component, "queueMessages", "Cannot queue a request that waited: %s", e.what());
        done(QueueOutcome::kStoreUnavailable);
      }
    });
    return;
  }
  admitMessages(messages, std::move(done));
}

void SMPPSubmitSMClient::admitMessages(const std::vector<SubmitMessage>& messages, QueueCallback done) {
  // Room first: a request the queue cannot hold must not leave rows in the store.
  if (!admission.admit(messages.size())) {
    appLog(WARNING, this, component, "queueMessage",
           "Message queue full: %d messages refused, %d held of at most %d", static_cast<int>(messages.size()),
           static_cast<int>(admission.heldCount()), static_cast<int>(admission.maximum()));
    done(QueueOutcome::kQueueFull);
    return;
  }
  if (!store_) {
    const uint64_t now = wallClockUs();
    std::vector<AutoScalingWorkerPool::Task> tasks;
    tasks.reserve(messages.size());
    for (const SubmitMessage& message : messages) {
      tasks.push_back(messageTask(QueuedMessage{message, 0, now, std::make_shared<AdmissionHold>(admission)}));
    }
    messagePool.pushAll(std::move(tasks));
    for (const SubmitMessage& message : messages) {
      appLog(INFO, this, component, "queueMessage", "Message queued for processing to %d destinations",
             static_cast<int>(message.destinations.size()));
    }
    done(QueueOutcome::kQueued);
    return;
  }
  // One stored message per destination: each is sent, answered and retried on its own. The
  // destinations of one request message share its one place in the admission count.
  auto rows = std::make_shared<std::vector<NewStoredMessage>>();
  auto admitted = std::make_shared<AdmittedRequest>();
  admitted->messageCount = messages.size();
  for (size_t m = 0; m < messages.size(); ++m) {
    const SubmitMessage& message = messages[m];
    for (const std::string& destination : message.destinations) {
      SubmitMessage single = message;
      single.destinations = {destination};
      rows->push_back(NewStoredMessage{message.system_id, destination, encodeStoredMessage(single)});
      admitted->singles.push_back(std::move(single));
      admitted->ofMessage.push_back(m);
    }
  }
  {
    std::lock_guard<std::mutex> lock(admittingLock);
    ++admitting;
  }
  store_->admitAsync(rows, [this, admitted, done = std::move(done)](StoreResult result, std::vector<uint64_t> ids) {
    done(finishAdmission(*admitted, result, ids));
    // Notified under the lock: the destructor may go on the moment the count reaches zero.
    std::lock_guard<std::mutex> lock(admittingLock);
    --admitting;
    admissionsFinished.notify_all();
  });
}

QueueOutcome SMPPSubmitSMClient::finishAdmission(AdmittedRequest& request, StoreResult result,
                                                 const std::vector<uint64_t>& ids) {
  const size_t messageCount = request.messageCount;
  if (result != StoreResult::kOk || ids.size() != request.singles.size()) {
    admission.release(messageCount);
    appLog(WARNING, this, component, "queueMessages", "Message store unavailable: %lu messages refused",
           static_cast<unsigned long>(messageCount));
    return QueueOutcome::kStoreUnavailable;
  }
  if (store_->shared()) {
    // Whichever node has a bound session of the account takes them from the shared queue; this
    // node holds them only once its consumer has taken them.
    admission.release(messageCount);
    appLog(INFO, this, component, "queueMessages", "Stored %lu messages to %lu destinations in the shared queue",
           static_cast<unsigned long>(messageCount), static_cast<unsigned long>(ids.size()));
    wakeSharedStoreConsumer();
    return QueueOutcome::kQueued;
  }
  const uint64_t now = wallClockUs();
  std::vector<std::shared_ptr<AdmissionHold>> holds;
  holds.reserve(messageCount);
  for (size_t m = 0; m < messageCount; ++m) holds.push_back(std::make_shared<AdmissionHold>(admission));
  // With a session of the account bound, the first step of a queued message is its claim, which
  // only posts to the store: asked from here, it saves waking a worker per message just to ask it.
  // The messages of a request share its account: asked again only when it changes.
  bool asked = false;
  std::string askedFor;
  bool claimNow = false;
  std::vector<AutoScalingWorkerPool::Task> tasks;
  tasks.reserve(request.singles.size());
  for (size_t i = 0; i < request.singles.size(); ++i) {
    if (!asked || askedFor != request.singles[i].system_id) {
      askedFor = request.singles[i].system_id;
      claimNow = hasBoundSessionFor(askedFor);
      asked = true;
    }
    QueuedMessage item{std::move(request.singles[i]), ids[i], now, holds[request.ofMessage[i]]};
    if (claimNow && claimStoredAsync(item)) continue;
    tasks.push_back(messageTask(std::move(item)));
  }
  // A message without destinations has no task to hold its place: it leaves the count here.
  holds.clear();
  messagePool.pushAll(std::move(tasks));
  appLog(INFO, this, component, "queueMessages", "Stored and queued %lu messages to %lu destinations",
         static_cast<unsigned long>(messageCount), static_cast<unsigned long>(ids.size()));
  return QueueOutcome::kQueued;
}

size_t SMPPSubmitSMClient::resumeStoredMessages() {
  if (!store_) return 0;
  std::vector<StoredMessage> unfinished;
  const StoreResult result = store_->claimUnfinished(unfinished);
  // What could be read is sent whatever became of the rest.
  const size_t resumed = queueTakenMessages(unfinished, "resumeStoredMessages");
  if (result == StoreResult::kOk || resumed > 0) {
    appLog(INFO, this, component, "resumeStoredMessages", "Resumed %lu stored messages",
           static_cast<unsigned long>(resumed));
  }
  if (result == StoreResult::kOk) return resumed;
  // A shared store needs no second read: another node (or this one's takeover) takes those
  // messages once their holds have lapsed, and reading again here could take one twice.
  if (store_->shared()) {
    appLog(WARNING, this, component, "resumeStoredMessages", "Cannot read the stored messages");
    return resumed;
  }
  // Read again later, less often while it keeps failing, so that a file that was busy or briefly
  // unreadable does not keep its messages until the next restart.
  const uint64_t retryUs =
      resumeRetryUs_ == 0 ? timing_.queueRetryUs : std::min(resumeRetryUs_ * 2, kResumeRetryMaxUs);
  resumeRetryUs_ = retryUs;
  appLog(WARNING, this, component, "resumeStoredMessages",
         "Cannot read the stored messages; trying again in %llu ms",
         static_cast<unsigned long long>(retryUs / 1000));
  messagePool.push([this] { resumeStoredMessages(); }, wallClockUs() + retryUs);
  return resumed;
}

size_t SMPPSubmitSMClient::queueTakenMessages(const std::vector<StoredMessage>& taken, const char* function) {
  size_t queued = 0;
  for (const StoredMessage& stored : taken) {
    QueuedMessage item;
    if (!decodeStoredMessage(stored.payload, item.message) || item.message.destinations.size() != 1) {
      appLog(WARNING, this, component, function, "Stored message %llu is unreadable: failed",
             static_cast<unsigned long long>(stored.id));
      store_->markFailed(stored.id, kSubmitErrorNotSent);
      continue;
    }
    if (stored.state == StoredState::kSending) {
      appLog(WARNING, this, component, function,
             "Stored message %llu to %s was in flight when its sender stopped (seq=%u): sending it again, "
             "it may arrive twice",
             static_cast<unsigned long long>(stored.id), stored.destination.c_str(), stored.lastSequence);
    }
    item.storeId = stored.id;
    item.admittedAtUs = stored.admittedAtUs;
    admission.admitAnyway(1);
    item.hold = std::make_shared<AdmissionHold>(admission);
    parkMessage(std::move(item), stored.notBeforeUs);
    ++queued;
  }
  return queued;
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
  // A part that could not be sent again only because this sender is stopping has not failed: the
  // message stays "sending" in the store, and the next start sends it again.
  if (stopFlag && (isThrottleStatus(status) || status == kSubmitErrorLinkLost)) return;
  store_->markFailed(storeId, status);
}

StoreResult SMPPSubmitSMClient::claimStored(const QueuedMessage& item) {
  if (item.storeId == 0 || !store_) return StoreResult::kOk;
  return store_->claimForSending(item.storeId);
}
