// Sending a part again. An SMSC that answers "throttled" or "queue full" wants the same part later,
// not a failure reported to the client; a queued message whose session ended before its answer
// came is sent again rather than lost (it may then arrive twice, which the log says). Synchronous
// callers wait no longer than their own time budget, and a lost link fails their parts at once.
#include <algorithm>

#include "log/app_log.h"
#include "log/wall_clock.h"
#include "smpp/send_pdu.h"
#include "smpp_tx/smpp_submit_sm_client.h"
#include "thread/thread_name.h"

// A status of 0 clears the pause, so the next throttling answer starts again from the first pause.
// Any error that isSubmitThrottleStatus rejects leaves both the pause and pausedUntilUs as they
// were.
void SMPPSubmitSMClient::noteSubmitOutcome(SMPPSessionClient& session, uint32_t status, uint64_t now) {
  if (status == 0) {
    session.throttlePauseUs = 0;
    return;
  }
  if (!isThrottleStatus(status)) return;
  const uint64_t previous = session.throttlePauseUs;
  // Each throttling answer before a success doubles the previous pause, capped at
  // throttlePauseMaxUs. With a first pause of 1 s and a cap of 30 s, the pauses run 1, 2, 4, 8,
  // 16, 30, 30 s.
  const uint64_t pause = previous == 0 ? timing_.throttlePauseFirstUs : std::min(previous * 2, timing_.throttlePauseMaxUs);
  session.throttlePauseUs = pause;
  session.pausedUntilUs = now + pause;
  appLog(WARNING, this, component, "handleSubmitSMResp", "SMSC busy (status 0x%x): session 0x%lx pauses %llu ms",
         status, static_cast<unsigned long>(session.slotKey), static_cast<unsigned long long>(pause / 1000));
}

// The loop stops doubling once the cap is reached, so a large refusal count cannot overflow. The
// min then trims the last doubling. With queueRetryUs 1 s and a cap of 30 s, 3 earlier refusals
// give 8 s, and 5 give 32 s trimmed to 30 s. A count of 0 or less gives queueRetryUs.
uint64_t SMPPSubmitSMClient::refusalBackoffUs(int earlierRefusals) const {
  uint64_t waitUs = timing_.queueRetryUs;
  for (int i = 0; i < earlierRefusals && waitUs < timing_.throttlePauseMaxUs; ++i) waitUs *= 2;
  return std::min(waitUs, timing_.throttlePauseMaxUs);
}

bool SMPPSubmitSMClient::retryLater(PendingSubmit entry, uint32_t status, uint64_t notBeforeUs) {
  // When the retry would fall at or after the part's deadline, or the client is stopping, nothing
  // is queued. The caller then reports the status as final.
  if (notBeforeUs >= entry.deadlineUs || stopFlag) return false;
  entry.lastStatus = status;
  entry.notBeforeUs = notBeforeUs;
  {
    // retryLock is taken inside the caller's pendingLock, which is the documented order
    // (pendingLock, then retryLock).
    std::lock_guard<std::mutex> lock(retryLock);
    retries.emplace(notBeforeUs, std::move(entry));
  }
  // Waking the resubmission thread makes it recompute its sleep, in case this entry is due earlier
  // than the one it was waiting for.
  retryWake.notify_one();
  return true;
}

void SMPPSubmitSMClient::settleLostSubmits(SMPPSessionClient& session) {
  // Only sequence numbers still in `pending` are acted on. Parts already answered or expired are
  // skipped in the loop.
  const std::vector<uint32_t> lost = session.takeUnsettledSubmits();
  if (lost.empty()) return;
  const uint64_t now = wallClockUs();
  std::lock_guard<std::mutex> lock(pendingLock);
  for (const uint32_t sequence : lost) {
    auto it = pending.find(sequence);
    if (it == pending.end()) continue;
    PendingSubmit entry = std::move(it->second);
    pending.erase(it);
    // A queued part is due again at once (notBefore = now). A synchronous part is failed right
    // away with kSubmitErrorLinkLost.
    if (entry.queued) {
      appLog(WARNING, this, component, "settleLostSubmits",
             "Session 0x%lx ended before the answer to seq=%u (dest=%s): sending it again, it may arrive twice",
             static_cast<unsigned long>(session.slotKey), sequence, entry.destination.c_str());
      // These fields are copied first, because `entry` is moved into retryLater and is not read
      // after that.
      const uint32_t callerSequence = entry.callerSequence;
      const uint64_t storeId = entry.storeId;
      if (retryLater(std::move(entry), kSubmitErrorLinkLost, now)) continue;
      settleStoredPart(storeId, kSubmitErrorLinkLost, "");
      if (responseCallback) responseCallback(callerSequence, kSubmitErrorLinkLost, "");
      continue;
    }
    appLog(WARNING, this, component, "settleLostSubmits",
           "Session 0x%lx ended before the answer to seq=%u (dest=%s): failed with status 0x%x",
           static_cast<unsigned long>(session.slotKey), sequence, entry.destination.c_str(), kSubmitErrorLinkLost);
    if (responseCallback) responseCallback(entry.callerSequence, kSubmitErrorLinkLost, "");
  }
}

size_t SMPPSubmitSMClient::retryCount() {
  std::lock_guard<std::mutex> lock(retryLock);
  return retries.size();
}

// retryLock is held except while sending. This lets retryLater callers proceed during a send. It
// also keeps resubmit's pendingLock from being taken under retryLock, which would invert the lock
// order.
void SMPPSubmitSMClient::resubmissionThread() {
  nameThisThread("resubmitter");
  std::unique_lock<std::mutex> lock(retryLock);
  while (!stopFlag) {
    const uint64_t now = wallClockUs();
    if (retries.empty() || retries.begin()->first > now) {
      const uint64_t waitUs = retries.empty() ? timing_.queueRetryUs : retries.begin()->first - now;
      // The sleep is capped at queueRetryUs, so stopFlag is rechecked at least that often. A newly
      // added earlier entry cuts the wait short through retryWake.
      retryWake.wait_for(lock, std::chrono::microseconds(std::min(waitUs, timing_.queueRetryUs)));
      continue;
    }
    PendingSubmit entry = std::move(retries.begin()->second);
    retries.erase(retries.begin());
    lock.unlock();
    resubmit(std::move(entry));
    lock.lock();
  }
}

void SMPPSubmitSMClient::resubmit(PendingSubmit entry) {
  const SessionScope scope = entry.systemId.empty() ? SessionScope::kAny : SessionScope::kAccount;
  bool throttled = false;
  SessionPtr session = reserveSession(entry.systemId, scope, entry.deadlineUs, &throttled);
  uint32_t sequence = 0;
  bool sent = false;
  if (session) {
    // The copy goes into `pending` from inside the encoder, once its sequence is known and before
    // any byte is written. `entry` stays intact for the failure path.
    PendingSubmit filed = entry;
    bool settledByEnd = false;
    sent = encodeSubmitSM(
        *session, entry.params, sequence,
        [&](uint32_t number) {
          filed.sequenceNumber = number;
          filed.createdAtUs = wallClockUs();
          filed.answerWaitUs = answerWaitUsOf(*session);
          addPendingSubmit(std::move(filed));
        },
        std::min(entry.deadlineUs, wallClockUs() + timing_.pendingExpiryUs), nullptr, false, &settledByEnd);
    // The session's end took the filed copy and tries it again itself.
    if (settledByEnd) return;
    // A sequence other than 0 means the copy was filed. It is removed so that neither the sweeper
    // nor a late answer settles it a second time.
    if (!sent && sequence != 0) removePendingSubmit(sequence);
  }
  if (sent) {
    appLog(INFO, this, component, "resubmit", "Sent SubmitSM to %s again, seq=%u (first seq=%u), part %d/%d",
           entry.destination.c_str(), sequence, entry.callerSequence, entry.part, entry.totalParts);
    return;
  }
  // No session now (or its window stayed shut): try again shortly, within the part's time.
  const uint64_t now = wallClockUs();
  std::lock_guard<std::mutex> lock(pendingLock);
  // The status is chosen in this order. A reservation refused because of a pause gives throttled.
  // Otherwise the SMSC's last status is used. With neither, the result is link lost, as for a part
  // from settleLostSubmits.
  const uint32_t status = throttled ? kSubmitErrorThrottled : (entry.lastStatus != 0 ? entry.lastStatus : kSubmitErrorLinkLost);
  const uint32_t callerSequence = entry.callerSequence;
  const std::string destination = entry.destination;
  const uint64_t storeId = entry.storeId;
  // The next try is one queueRetryUs later. If that is refused, the stored part and the caller get
  // the final status.
  if (retryLater(std::move(entry), status, now + timing_.queueRetryUs)) return;
  appLog(WARNING, this, component, "resubmit", "Giving up on seq=%u (dest=%s): status 0x%x %s",
         callerSequence, destination.c_str(), status,
         stopFlag ? "while the service stops" : "until its time ran out");
  settleStoredPart(storeId, status, "");
  if (responseCallback) responseCallback(callerSequence, status, "");
}
