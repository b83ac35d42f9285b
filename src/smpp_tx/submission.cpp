// Submission: session choice with per-session spacing (waiting, not failing), splitting, sending
// with the pending entry filed before the first byte, and the responses.
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <thread>

#include "config/slot_key.h"
#include "log/app_log.h"
#include "log/wall_clock.h"
#include "metrics/metrics.h"
#include "smpp/send_pdu.h"
#include "smpp_tx/smpp_submit_sm_client.h"
#include "smpp_tx/split_message.h"
#include "thread/thread_name.h"

namespace {

// Parts per destination sent: long texts cost the account several submit_sm each.
void countMessageParts(int parts) {
  static HistogramFamily& histogram = MetricsRegistry::instance().histogram(
      "relvane_message_parts", "Parts of each message sent to one destination.", {1, 2, 3, 4, 5, 10, 20, 50, 255});
  histogram.with({}).observe(parts);
}

}  // namespace

namespace {

constexpr const char* kFailedToSend = "Failed to send SubmitSM";
constexpr uint8_t kUdhiFlag = 0x40;
constexpr uint8_t kDataCodingDefault = 0;

// `dataCoding` is the split's: a GSM text that fell back to UCS-2 must say so in its PDU.
SubmitSMParams paramsFor(const SubmitMessage& message, const std::string& destination, uint8_t dataCoding) {
  SubmitSMParams p;
  p.service_type = message.service_type;
  p.source_addr_ton = message.source_addr_ton;
  p.source_addr_npi = message.source_addr_npi;
  p.source_addr = message.source_addr;
  p.dest_addr_ton = message.dest_addr_ton;
  p.dest_addr_npi = message.dest_addr_npi;
  p.destination_addr = destination;
  p.esm_class = message.esm_class;
  p.protocol_id = message.protocol_id;
  p.priority_flag = message.priority_flag;
  p.schedule_delivery_time = message.schedule_delivery_time;
  p.validity_period = message.validity_period;
  p.registered_delivery = message.registered_delivery;
  p.replace_if_present_flag = message.replace_if_present_flag;
  p.data_coding = dataCoding;
  return p;
}

}  // namespace

bool isRetryableSubmitFailure(const DestinationResult& result) {
  if (result.error_code == kSubmitErrorNoSession) return true;
  // The session stayed paused by throttling past the worker's wait: nothing went out, and a queued
  // message keeps trying for its maximum age, not for one worker's wait.
  if (result.error_code == kSubmitErrorThrottled && result.message_ids.empty()) return true;
  // Nothing of it went out: sending it again later duplicates nothing.
  return result.error_code == kSubmitErrorNotSent && result.message_ids.empty() &&
         result.error_message == kFailedToSend;
}

std::vector<DestinationResult> SMPPSubmitSMClient::sendSMSToSessionsForSystemId(const SubmitMessage& message,
                                                                                const std::string& systemId,
                                                                                const SubmitHooks& hooks) {
  return sendToSessions(message, systemId, SessionScope::kAccount, hooks);
}

std::vector<DestinationResult> SMPPSubmitSMClient::sendSMSToSessions(const SubmitMessage& message,
                                                                     const SubmitHooks& hooks) {
  return sendToSessions(message, "", SessionScope::kAny, hooks);
}

std::vector<DestinationResult> SMPPSubmitSMClient::sendToSessions(const SubmitMessage& message,
                                                                  const std::string& systemId,
                                                                  SessionScope scope,
                                                                  const SubmitHooks& hooks) {
  const bool forAccount = scope == SessionScope::kAccount;
  const char* function = forAccount ? "sendSMSToSessionsForSystemId" : "sendSMSToSessions";
  const SplitResult plain = splitMessage(message.short_message, message.data_coding);
  // The account of the chosen session decides how a data_coding 0 text goes out; made on first use.
  std::map<Gsm7Mode, SplitResult> gsm7Splits;
  auto splitFor = [&](const SessionPtr& session) -> const SplitResult& {
    if (message.data_coding != kDataCodingDefault) return plain;
    const Gsm7Mode mode = gsm7ModeOfSlot(session->slotKey);
    if (mode == Gsm7Mode::kOff) return plain;
    auto [entry, added] = gsm7Splits.try_emplace(mode);
    if (added) entry->second = splitMessage(message.short_message, message.data_coding, mode);
    return entry->second;
  };
  const bool queued = hooks.deadlineUs == 0;
  // How long this caller may wait for a session, its window or a pause; a queued message's worker
  // waits a bounded time and leaves the rest to the queue.
  const uint64_t waitDeadlineUs = queued ? wallClockUs() + timing_.pendingExpiryUs : hooks.deadlineUs;
  const uint64_t admittedAtUs = hooks.admittedAtUs != 0 ? hooks.admittedAtUs : wallClockUs();
  const uint64_t retryDeadlineUs = queued ? admittedAtUs + timing_.queuedRetryMaxAgeUs : hooks.deadlineUs;
  std::vector<DestinationResult> results;
  for (const std::string& destination : message.destinations) {
    DestinationResult result;
    result.destination = destination;
    auto refuse = [&](const SplitResult& failed) {
      result.error_code = failed.errorCode;
      result.error_message = failed.errorMessage;
      appLog(WARNING, this, component, function, "Not sending to %s: %s", destination.c_str(),
             failed.errorMessage.c_str());
      results.push_back(std::move(result));
    };
    if (!plain.ok) {
      refuse(plain);
      continue;
    }
    // A caller that cannot wait cannot wait for a window between parts either.
    auto leaveForLater = [&] {
      result.would_wait = true;
      results.push_back(std::move(result));
    };
    if (hooks.noWait && plain.parts.size() > 1) {
      leaveForLater();
      continue;
    }
    bool throttled = false;
    bool wouldWait = false;
    SessionPtr session =
        reserveSession(systemId, scope, waitDeadlineUs, &throttled, hooks.noWait ? &wouldWait : nullptr);
    if (wouldWait) {
      leaveForLater();
      continue;
    }
    if (!session && throttled) {
      result.error_code = kSubmitErrorThrottled;
      result.error_message = "SMSC throttling outlasted the request's time";
      results.push_back(std::move(result));
      continue;
    }
    if (!session) {
      result.error_code = kSubmitErrorNoSession;
      result.error_message =
          forAccount ? "No available TX sessions for system_id: " + systemId : "No available TX sessions";
      results.push_back(std::move(result));
      continue;
    }
    const SplitResult& split = splitFor(session);
    if (!split.ok) {
      refuse(split);
      continue;
    }

    const int total = static_cast<int>(split.parts.size());
    if (hooks.noWait && total > 1) {
      leaveForLater();
      continue;
    }
    const uint8_t reference = total > 1 ? static_cast<uint8_t>(std::rand() % 255 + 1) : 0;
    auto partParams = [&](int part) {
      SubmitSMParams params = paramsFor(message, destination, split.dataCoding);
      const std::vector<uint8_t>& text = split.parts[part - 1];
      if (total > 1) {
        // kConcatenationHeaderOctets long: packed GSM parts were made with the fill bit that follows it.
        params.esm_class |= kUdhiFlag;
        params.short_message = {
            0x05, 0x00, 0x03, reference, static_cast<uint8_t>(total), static_cast<uint8_t>(part)};
      }
      params.short_message.insert(params.short_message.end(), text.begin(), text.end());
      return params;
    };
    // What it takes to send a part (again): filed when it is written, or handed to the retries.
    auto pendingPart = [&](int part, SubmitSMParams params) {
      PendingSubmit entry;
      entry.destination = destination;
      entry.createdAtUs = wallClockUs();
      entry.part = part;
      entry.totalParts = total;
      entry.params = std::move(params);
      entry.systemId = systemId;
      entry.deadlineUs = retryDeadlineUs;
      entry.queued = queued;
      entry.storeId = hooks.storeId;
      return entry;
    };
    // Parts from `first` on wait for another try under this message's reference and headers, as
    // parts sent again do; a part whose time is over (or a stopping service) fails the message.
    auto sendLaterFrom = [&](int first) {
      std::lock_guard<std::mutex> lock(pendingLock);
      for (int rest = first; rest <= total; ++rest) {
        if (!retryLater(pendingPart(rest, partParams(rest)), kSubmitErrorLinkLost, wallClockUs())) {
          settleStoredPart(hooks.storeId, kSubmitErrorLinkLost, "");
          break;
        }
      }
    };
    for (int part = 1; part <= total; ++part) {
      const SubmitSMParams params = partParams(part);

      uint32_t sequence = 0;
      bool windowClosed = false;
      bool settledByEnd = false;
      const bool sent = encodeSubmitSM(
          *session, params, sequence,
          [&](uint32_t number) {
            PendingSubmit entry = pendingPart(part, params);
            entry.sequenceNumber = number;
            entry.callerSequence = number;
            entry.answerWaitUs = answerWaitUsOf(*session);
            addPendingSubmit(std::move(entry));
            if (hooks.beforeSend) hooks.beforeSend(number, destination);
          },
          hooks.noWait ? 0 : waitDeadlineUs, &windowClosed, !queued, &settledByEnd);
      if (!sent && settledByEnd && queued) {
        // The session ended between filing this part and writing it, and its end has already
        // handed the part to the retries: requeued here as well, the message would go out twice.
        // The parts after it follow it later.
        result.message_ids.push_back("pending_" + std::to_string(sequence));
        result.success = true;
        if (part < total) sendLaterFrom(part + 1);
        break;
      }
      if (!sent) {
        // The window filled between the choice and the send (or the session closed): the waiting
        // sender takes it from here. Only a first part gets here, so nothing of it went out.
        if (windowClosed && hooks.noWait) {
          result.would_wait = true;
          break;
        }
        if (windowClosed) {
          result.error_message = kFailedToSend;
        } else if (sequence != 0) {
          removePendingSubmit(sequence);
          if (hooks.sendFailed) hooks.sendFailed(sequence);
          result.error_message = kFailedToSend;
        } else {
          result.error_message = "SubmitSM too large to encode";
        }
        if (queued && part > 1 && result.error_message == kFailedToSend) {
          // Earlier parts went out under this reference: the rest follow them later with the same
          // headers, as parts sent again do, instead of the message failing with only its first
          // parts delivered (and the queue sending it again whole would deliver those twice).
          sendLaterFrom(part);
          appLog(WARNING, this, component, function,
                 "Message parts %d to %d of %d to %s wait for another try", part, total, total,
                 destination.c_str());
          result.error_message.clear();
          break;
        }
        result.error_code = kSubmitErrorNotSent;
        result.success = false;
        break;
      }
      if (forAccount) {
        appLog(INFO, this, component, function, "Sent SubmitSM to %s via system_id %s, seq=%u, part %d/%d",
               destination.c_str(), systemId.c_str(), sequence, part, total);
      } else {
        appLog(INFO, this, component, function, "Sent SubmitSM to %s, seq=%u, part %d/%d",
               destination.c_str(), sequence, part, total);
      }
      result.message_ids.push_back("pending_" + std::to_string(sequence));
      result.success = true;
    }
    if (result.would_wait) {
      results.push_back(std::move(result));
      continue;
    }
    countMessageParts(total);
    // The interval runs from the last part: consecutive destinations are never closer than it.
    recordSubmit(session->slotKey, wallClockUs());
    results.push_back(std::move(result));
  }
  return results;
}

SessionPtr SMPPSubmitSMClient::reserveSession(const std::string& systemId, SessionScope scope,
                                              uint64_t deadlineUs, bool* throttled, bool* wouldWait) {
  const bool forAccount = scope == SessionScope::kAccount;
  if (throttled != nullptr) *throttled = false;
  if (wouldWait != nullptr) *wouldWait = false;
  while (true) {
    const uint64_t now = wallClockUs();
    uint64_t earliestFree = std::numeric_limits<uint64_t>::max();
    bool anyBound = false;
    bool pauseMatters = false;  // the earliest free session is held back by a throttling pause
    SessionPtr chosen;
    SessionPtr windowFull;  // free, but its window is full: taken only when no other is free
    loop_.withSessionsAndAccounts([&](const std::vector<SessionPtr>& sessions,
                                      const std::map<uint64_t, SMSCAccount>& accounts) {
      std::lock_guard<std::mutex> spacingGuard(spacingLock);
      for (const SessionPtr& session : sessions) {
        if (!carries(*session, accounts, systemId, scope)) continue;
        anyBound = true;
        const auto last = lastSubmitBySession.find(session->slotKey);
        // Saturated: an interval of many thousand years is a long wait, not a sum wrapped into the past.
        const uint64_t spacedAt = last == lastSubmitBySession.end() ? 0
                                  : submitIntervalUs > std::numeric_limits<uint64_t>::max() - last->second
                                      ? std::numeric_limits<uint64_t>::max()
                                      : last->second + submitIntervalUs;
        const uint64_t pausedUntil = session->pausedUntilUs;
        const uint64_t freeAt = std::max(spacedAt, pausedUntil);
        if (freeAt <= now) {
          const int window = session->submitWindow;
          const size_t unsettled = session->unsettledSubmitCount();
          if (wouldWait != nullptr) {
            // A caller that must not wait takes only an idle link (so never a full window): there
            // the hand-off to a thread that may wait is all the latency there is, while on a busy
            // link those threads' writes carry several submit_sm each.
            if (unsettled > 0 || session->outputStalled.load(std::memory_order_relaxed)) continue;
          } else if (window > 0 && unsettled >= static_cast<size_t>(window)) {
            if (!windowFull) windowFull = session;
            continue;
          }
          chosen = session;
          break;
        }
        if (freeAt < earliestFree) {
          earliestFree = freeAt;
          pauseMatters = pausedUntil > spacedAt;
        }
      }
      if (!chosen) chosen = windowFull;  // its sender then waits for the window itself
      if (!chosen && wouldWait != nullptr && anyBound) *wouldWait = true;
      // Marked under the spacing lock: no other sender can pick this session in the same instant.
      if (chosen) lastSubmitBySession[chosen->slotKey] = now;
    });
    if (wouldWait != nullptr && *wouldWait) return nullptr;
    if (chosen) {
      if (forAccount) {
        appLog(INFO, this, component, "selectBestSessionForSystemId",
               "Selected session 0x%lx for system_id: %s", static_cast<unsigned long>(chosen->slotKey),
               systemId.c_str());
      }
      return chosen;
    }
    if (!anyBound || stopFlag) {
      if (forAccount) {
        appLog(WARNING, this, component, "selectBestSessionForSystemId",
               "No available session found for system_id: %s", systemId.c_str());
      }
      return nullptr;
    }
    if (deadlineUs != 0 && earliestFree > deadlineUs) {
      if (throttled != nullptr) *throttled = pauseMatters;
      return nullptr;
    }
    // Every bound session is inside its interval or pause: wait for the first to come free.
    std::this_thread::sleep_for(std::chrono::microseconds(std::min<uint64_t>(earliestFree - now, 100000)));
  }
}

SessionPtr SMPPSubmitSMClient::selectBestSessionForSystemId(const std::string& systemId) {
  return reserveSession(systemId, SessionScope::kAccount);
}

Gsm7Mode SMPPSubmitSMClient::gsm7ModeOfSlot(uint64_t slotKey) {
  SMSCAccount account;
  return loop_.findAccount(smscIdOfSlot(slotKey), account) ? account.gsm7 : Gsm7Mode::kOff;
}

bool SMPPSubmitSMClient::isSessionReady(uint64_t slotKey, uint64_t now) {
  std::lock_guard<std::mutex> lock(spacingLock);
  const auto last = lastSubmitBySession.find(slotKey);
  return last == lastSubmitBySession.end() || now - last->second >= submitIntervalUs;
}

void SMPPSubmitSMClient::recordSubmit(uint64_t slotKey, uint64_t now) {
  std::lock_guard<std::mutex> lock(spacingLock);
  uint64_t& last = lastSubmitBySession[slotKey];
  last = std::max(last, now);
}

uint64_t SMPPSubmitSMClient::answerWaitUsOf(const SMPPSessionClient& session) {
  return session.pduTimeout > 0 ? static_cast<uint64_t>(session.pduTimeout) * 1000000 : 0;
}

void SMPPSubmitSMClient::addPendingSubmit(PendingSubmit entry) {
  std::lock_guard<std::mutex> lock(pendingLock);
  const uint32_t sequence = entry.sequenceNumber;
  if (entry.storeId != 0 && store_) {
    // Filed before its first byte is written: a crash from here on may send it twice.
    storedProgress.try_emplace(entry.storeId, StoredProgress{entry.totalParts});
    store_->markSending(entry.storeId, sequence);
  }
  pending[sequence] = std::move(entry);
}

void SMPPSubmitSMClient::removePendingSubmit(uint32_t sequenceNumber) {
  std::lock_guard<std::mutex> lock(pendingLock);
  pending.erase(sequenceNumber);
}

size_t SMPPSubmitSMClient::pendingCount() {
  std::lock_guard<std::mutex> lock(pendingLock);
  return pending.size();
}

void SMPPSubmitSMClient::handleSubmitSMResp(uint32_t sequenceNumber, uint32_t status,
                                            const std::string& messageId) {
  std::lock_guard<std::mutex> lock(pendingLock);
  auto it = pending.find(sequenceNumber);
  uint32_t callerSequence = sequenceNumber;
  if (it != pending.end()) {
    const PendingSubmit& entry = it->second;
    callerSequence = entry.callerSequence;
    const bool temporary = isThrottleStatus(status) || (entry.queued && status == kSubmitErrorLinkLost);
    if (temporary) {
      const uint32_t first = entry.callerSequence;
      const std::string destination = entry.destination;
      const uint64_t storeId = entry.storeId;  // stays "sending" in the store while it is retried here
      PendingSubmit again = std::move(it->second);
      pending.erase(it);
      // After throttling the session's pause (set by the loop before this call) decides when; the
      // resubmission thread waits for it through reserveSession. A system error from the SMSC
      // pauses nothing, and sending the part again at once repeated it thousands of times a
      // second: the part itself waits, twice as long after each such answer.
      const uint64_t waitUs = isThrottleStatus(status) ? 0 : refusalBackoffUs(again.refusals++);
      if (retryLater(std::move(again), status, wallClockUs() + waitUs)) {
        appLog(INFO, this, component, "handleSubmitSMResp",
               "SubmitSMResp temporary error: seq=%u, status=0x%x, dest=%s: sending it again", sequenceNumber,
               status, destination.c_str());
        return;
      }
      appLog(WARNING, this, component, "handleSubmitSMResp", "SubmitSMResp Error: seq=%u, status=0x%x, dest=%s",
             sequenceNumber, status, destination.c_str());
      settleStoredPart(storeId, status, messageId);
      if (responseCallback) responseCallback(first, status, messageId);
      return;
    }
    if (status != 0) {
      appLog(WARNING, this, component, "handleSubmitSMResp",
             "SubmitSMResp Error: seq=%u, status=0x%x, dest=%s", sequenceNumber, status,
             entry.destination.c_str());
    } else {
      appLog(INFO, this, component, "handleSubmitSMResp",
             "SubmitSMResp OK: seq=%u, msg_id=%s, dest=%s, part=%d/%d", sequenceNumber, messageId.c_str(),
             entry.destination.c_str(), entry.part, entry.totalParts);
    }
    settleStoredPart(entry.storeId, status, messageId);
    pending.erase(it);
  } else {
    appLog(WARNING, this, component, "handleSubmitSMResp",
           "Received SubmitSMResp for unknown sequence number: %u", sequenceNumber);
  }
  if (responseCallback) responseCallback(callerSequence, status, messageId);
}

void SMPPSubmitSMClient::sweeperThread() {
  nameThisThread("submit-sweeper");
  std::unique_lock<std::mutex> lock(pendingLock);
  while (!stopFlag) {
    sweeperWake.wait_for(lock, std::chrono::microseconds(timing_.sweepIntervalUs),
                         [this] { return stopFlag.load(); });
    if (stopFlag) break;
    lock.unlock();
    cleanupExpiredPending();
    lock.lock();
  }
}

void SMPPSubmitSMClient::cleanupExpiredPending() {
  std::lock_guard<std::mutex> lock(pendingLock);
  // Read under the lock: an entry filed between an earlier reading and the lock would look
  // created in the future, and the unsigned age would make it expire at once.
  const uint64_t now = wallClockUs();
  for (auto it = pending.begin(); it != pending.end();) {
    // A queued part is the session's to settle while it lives: it is answered, or the session gives
    // the link up after its pduTimeout and sends the part again. Sending it again here while the
    // answer may still come made the SMSC deliver it twice; the sweeper only takes up a queued part
    // that outlived its session's wait, and the grace after it, by a sweep.
    const PendingSubmit& entry = it->second;
    const uint64_t expiryUs =
        entry.queued
            ? std::max(timing_.pendingExpiryUs, entry.answerWaitUs + kUnbindGraceUs + timing_.sweepIntervalUs)
            : timing_.pendingExpiryUs;
    // A wall clock stepped back leaves entries "in the future": not expired, rather than all at once.
    if (now > entry.createdAtUs && now - entry.createdAtUs > expiryUs) {
      appLog(WARNING, this, component, "cleanupExpiredPending", "Pending submit timeout: seq=%u, dest=%s",
             it->first, it->second.destination.c_str());
      if (it->second.storeId != 0) {
        // A stored message never answered is sent again, as after a lost link.
        PendingSubmit entry = std::move(it->second);
        const uint64_t storeId = entry.storeId;
        const uint32_t callerSequence = entry.callerSequence;
        if (!retryLater(std::move(entry), kSubmitErrorLinkLost, now)) {
          settleStoredPart(storeId, kSubmitErrorLinkLost, "");
          if (responseCallback) responseCallback(callerSequence, kSubmitErrorLinkLost, "");
        }
      }
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
}
