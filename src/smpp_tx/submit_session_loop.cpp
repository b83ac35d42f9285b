// The submit side's readiness loop: connect slots with back-off, check sessions, wait for input
// with poll (any descriptor value, 10 ms bound), read and dispatch PDUs, tear sessions down.
#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>

#include "config/slot_key.h"
#include "log/app_log.h"
#include "log/wall_clock.h"
#include "smpp/send_pdu.h"
#include "smpp/tcp_connect.h"
#include "smpp/unbind_sessions.h"
#include "smpp_tx/smpp_submit_sm_client.h"

namespace {
constexpr int kPollTimeoutMs = 10;

unsigned keyText(uint64_t slotKey) { return static_cast<unsigned>(slotKey); }
}  // namespace

void SMPPSubmitSMClient::runLoop() {
  loopRunning = true;
  nextConnectTime = wallClockUs();
  submitRespRead = 0;
  while (!stopFlag) {
    const uint64_t now = wallClockUs();
    attemptConnection(now);
    sweepSessions(now);
    logSessionCount(now);
    for (const SessionPtr& session : waitForReadable()) readSession(session);
  }
  shutdownSessions();
  loopRunning = false;
}

void SMPPSubmitSMClient::attemptConnection(uint64_t now) {
  if (now < nextConnectTime) return;
  size_t sessionCount = 0;
  {
    std::lock_guard<std::mutex> lock(sessionsLock);
    sessionCount = sessions.size();
  }
  uint64_t chosenKey = 0;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(accountsLock);
    if (sessionCount >= smscset.size()) return;
    for (const auto& [slotKey, slot] : smscset) {
      if (!slot.account.adminDown && !slot.slotActive && slot.nextAttemptTime <= now) {
        chosenKey = slotKey;
        found = true;
        break;
      }
    }
  }
  if (found) connectSlot(chosenKey, now);
}

void SMPPSubmitSMClient::connectSlot(uint64_t slotKey, uint64_t now) {
  SMSCAccount account;
  {
    std::lock_guard<std::mutex> lock(accountsLock);
    Slot& slot = smscset[slotKey];
    slot.attemptCount += 1;
    // Should this attempt fail, the wait is at most this; the jittered wait is chosen when it fails.
    const uint64_t delayUs = nominalReconnectWaitUs(timing_.reconnect, slot.attemptCount);
    appLog(
        INFO, this, component, "run", "Connection attempt %lu for TX SMSC 0x%x, next attempt in %d seconds",
        static_cast<unsigned long>(slot.attemptCount), keyText(slotKey), static_cast<int>(delayUs / 1000000));
    slot.slotActive = true;
    account = slot.account;
  }

  auto session = std::make_shared<SMPPSessionClient>();
  session->connection.host = account.host;
  session->connection.port = account.port;
  session->slotKey = slotKey;
  session->enquireLinkInterval = account.enquireLinkInterval;
  session->pduTimeout = account.pduTimeout > 0 ? account.pduTimeout : 60;
  session->submitWindow = account.submitWindow > 0 ? static_cast<int>(account.submitWindow) : 0;
  session->pduReadTimeoutUs = timing_.pduReadTimeoutUs;
  session->bindMode = kBindModeTransmitter;
  session->systemId = account.systemId;
  session->password = account.password;
  session->systemType = account.systemType;
  session->interfaceVersion = account.smppVersion;
  session->systemIdLabel = account.systemId;
  session->useTLS = account.useTls;
  session->tlsSettings = {account.tlsCaFile, account.tlsCertFile, account.tlsKeyFile};

  int error = 0;
  const int fd = startConnect(account.host, account.port, error);
  if (fd == -1) {
    appLog(INFO, this, component, "run", "Unable to connect TX session 0x%x errno=%d (%s:%d)",
           keyText(slotKey), error, account.host.c_str(), account.port);
    std::lock_guard<std::mutex> lock(accountsLock);
    Slot& slot = smscset[slotKey];
    slot.slotActive = false;
    scheduleReconnect(slotKey, slot, 0, 0, now);
    return;
  }
  session->attachSocket(fd);
  session->connection.connectState = kConnecting;
  appLog(INFO, this, component, "run", "Connecting TX session to 0x%x (%s:%d)", keyText(slotKey),
         account.host.c_str(), account.port);
  sessionsByFd[fd] = session;
  {
    std::lock_guard<std::mutex> lock(sessionsLock);
    sessions.push_back(session);
  }
  // Measured from now when the loop was idle, so a backlog of slots never connects in a burst.
  nextConnectTime = std::max(nextConnectTime, now) + timing_.connectSpacingUs;
}

void SMPPSubmitSMClient::sweepSessions(uint64_t now) {
  std::vector<SessionPtr> snapshot;
  {
    std::lock_guard<std::mutex> lock(sessionsLock);
    snapshot = sessions;
  }
  for (const SessionPtr& session : snapshot) {
    // An unbinding session keeps its slot until it closes, so the slot is never connected twice.
    if (session->unbindWaitUntil != 0) {
      if (session->unbindOver(now)) {
        disconnect(session);
        return;
      }
      continue;
    }
    bool adminDown = false;
    {
      std::lock_guard<std::mutex> lock(accountsLock);
      auto it = accounts.find(smscIdOfSlot(session->slotKey));
      adminDown = it != accounts.end() && it->second.adminDown;
    }
    const int state = session->connection.connectState;
    // A connect still in progress is dropped too: left alone it would hold its slot for good.
    if (adminDown && state != kNotConnected) {
      appLog(INFO, this, component, "run", "set to administratively down - disconnect TX 0x%x",
             keyText(session->slotKey));
      endSession(session, now);
      return;
    }
    if (state == kConnected) {
      if (session->timedCheck(nullptr)) {
        appLog(INFO, this, component, "run", "timedCheck() disconnect TX 0x%x", keyText(session->slotKey));
        endSession(session, now);
        return;
      }
    } else if (state == kConnecting) {
      int error = 0;
      const ConnectProgress progress = session->continueConnect(error);
      if (progress == ConnectProgress::kFailed) {
        appLog(INFO, this, component, "run", "Unable to connect TX 0x%x (%s:%d)", keyText(session->slotKey),
               session->connection.host.c_str(), session->connection.port);
        disconnect(session);
        return;
      }
      if (progress == ConnectProgress::kConnected) onConnected(session, now);
    }
  }
}

void SMPPSubmitSMClient::onConnected(const SessionPtr& session, uint64_t now) {
  // The attempt count stays: an SMSC that accepts the connection may still refuse the bind, and
  // only a bind that lasts clears the count (scheduleReconnect).
  session->connection.connectState = kConnected;
  appLog(INFO, this, component, "run", "Connected TX 0x%x (%s:%d)", keyText(session->slotKey),
         session->connection.host.c_str(), session->connection.port);
  const char* bindLine = "BindTX 0x%x";
  if (session->bindMode == kBindModeTransceiver) bindLine = "BindTRX 0x%x";
  if (session->bindMode == kBindModeReceiver) bindLine = "BindRX 0x%x";
  appLog(INFO, this, component, "run", bindLine, keyText(session->slotKey));
  session->closeDueAt = now + timing_.bindDeadlineUs;  // no bind response by then: timedCheck ends it
  if (session->bindState == kUnbound) sendBind(*session);
}

void SMPPSubmitSMClient::logSessionCount(uint64_t now) {
  if (now - lastStatsLineAt < timing_.statsIntervalUs) return;
  lastStatsLineAt = now;
  size_t sessionCount = 0;
  {
    std::lock_guard<std::mutex> lock(sessionsLock);
    sessionCount = sessions.size();
  }
  const StoreCounts stored = storeCounts();
  appLog(INFO, this, component, "run", "[TX Session count=%lu/%lu; SubmitSM sent=%lu] stored queued=%llu sending=%llu failed=%llu",
         static_cast<unsigned long>(sessionCount), static_cast<unsigned long>(slotCount()),
         static_cast<unsigned long>(submitRespRead), static_cast<unsigned long long>(stored.queued),
         static_cast<unsigned long long>(stored.sending), static_cast<unsigned long long>(stored.failed));
}

std::vector<SMPPSubmitSMClient::SessionPtr> SMPPSubmitSMClient::waitForReadable() {
  std::vector<pollfd> fds;
  std::vector<SessionPtr> owners;
  std::vector<SessionPtr> readable;  // first those with decrypted input the poll cannot report
  for (const auto& [fd, session] : sessionsByFd) {
    if (session->connection.connectState != kConnected || session->connection.fd == -1) continue;
    if (session->hasBufferedInput()) {
      readable.push_back(session);
    } else {
      fds.push_back(pollfd{fd, POLLIN, 0});
      owners.push_back(session);
    }
  }
  // With nothing registered this is the loop's 10 ms pause.
  const int ready = poll(fds.data(), fds.size(), readable.empty() ? kPollTimeoutMs : 0);
  if (ready < 0) {
    if (errno != EINTR) std::perror("  select() failed.");
    return readable;
  }
  for (size_t i = 0; i < fds.size() && ready > 0; ++i) {
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readable.push_back(owners[i]);
  }
  return readable;
}

void SMPPSubmitSMClient::readSession(const SessionPtr& session) {
  if (session->connection.connectState != kConnected) return;
  session->readsThisRound = 0;
  const uint64_t start = wallClockUs();
  bool keep = true;
  while (keep && wallClockUs() - start < timing_.readBudgetUs) {
    const bool extracted = session->readPDU();
    if (logLevel() <= FINE) session->logBufferState();
    if (!extracted) break;
    keep = dispatch(*session, wallClockUs());
  }
  if (!keep || session->connection.closed || session->connection.fd == -1) disconnect(session);
}

bool SMPPSubmitSMClient::dispatch(SMPPSessionClient& session, uint64_t now) {
  const SMPPConnection& c = session.connection;
  const unsigned key = keyText(session.slotKey);
  session.readsThisRound += 1;
  session.lastActivityAt = now;

  switch (c.commandId) {
    case kBindTransmitterResp:
    case kBindTransceiverResp:
    case kBindReceiverResp:
      if (c.commandStatus == kStatusOk) {
        session.bindState = c.commandId == kBindTransmitterResp   ? kBoundTransmitter
                            : c.commandId == kBindTransceiverResp ? kBoundTransceiver
                                                                  : kBoundReceiver;
      }
      session.closeDueAt = 0;
      appLog(INFO, this, component, "run", "Bind response TX 0x%x cmdstatus=%d", key,
             static_cast<int>(c.commandStatus));
      if (c.commandStatus != kStatusOk) return false;
      wakeParkedMessages();
      return true;
    case kEnquireLinkResp:
      session.enquireLinkSentAt = 0;
      return true;
    case kEnquireLink:
      appLog(INFO, this, component, "run", "Received EnquireLink TX 0x%x", key);
      sendEmptyResponse(session, kEnquireLinkResp, c.sequenceNumber);
      return true;
    case kSubmitSMResp: {
      session.submitRespReceived.record(now);
      appLog(INFO, this, component, "run", "Received SubmitSMResp TX 0x%x seqno=%u status=0x%x", key,
             c.sequenceNumber, c.commandStatus);
      submitRespRead += 1;
      // An answer to nothing this session sent (late, duplicated, or the SMSC's mistake) must not
      // complete someone else's submission.
      if (!session.settleSubmit(c.sequenceNumber)) {
        appLog(WARNING, this, component, "run", "SubmitSMResp TX 0x%x for unknown seqno=%u ignored", key,
               c.sequenceNumber);
        return true;
      }
      const std::string messageId = parseSubmitSMResp(c.body.data(), c.bodyLength);
      noteSubmitOutcome(session, c.commandStatus, now);
      handleSubmitSMResp(c.sequenceNumber, c.commandStatus, messageId);
      return true;
    }
    case kGenericNack:
      // A nack of one of our submissions is its answer: the SMSC refused the PDU itself.
      if (session.settleSubmit(c.sequenceNumber)) {
        appLog(WARNING, this, component, "run", "GenericNack TX 0x%x for seqno=%u status=0x%x", key, c.sequenceNumber,
               c.commandStatus);
        handleSubmitSMResp(c.sequenceNumber, c.commandStatus != 0 ? c.commandStatus : kSubmitErrorLinkLost, "");
      } else {
        appLog(WARNING, this, component, "run", "GenericNack TX 0x%x seqno=%u status=0x%x", key, c.sequenceNumber,
               c.commandStatus);
      }
      return true;
    case kUnbind:
      appLog(INFO, this, component, "run", "Received Unbind TX %d", static_cast<int>(key));
      sendEmptyResponse(session, kUnbindResp, c.sequenceNumber);
      return true;
    case kUnbindResp:
      appLog(INFO, this, component, "run", "Received UnbindResp TX %d", static_cast<int>(key));
      return true;
    default:
      if ((c.commandId & kResponseBit) == 0) {
        // A request this client does not serve still gets an answer, so the SMSC does not wait on it.
        appLog(WARNING, this, component, "run", "Unexpected request 0x%x TX 0x%x answered with generic_nack",
               c.commandId, key);
        sendGenericNack(session, c.sequenceNumber, kStatusInvalidCommandId);
      }
      return true;  // other responses: activity only
  }
}

void SMPPSubmitSMClient::disconnect(const SessionPtr& session) {
  session->close();
  settleLostSubmits(*session);
  cleanupsession(session);
}

void SMPPSubmitSMClient::endSession(const SessionPtr& session, uint64_t now) {
  // Closing a bound session without unbind leaves the SMSC holding the bind until its own timeout,
  // and the next bind may then be refused as "already bound".
  if (session->beginUnbind(now, timing_.unbindWaitUs)) {
    appLog(INFO, this, component, "run", "Unbind sent TX 0x%x, closing on unbind_resp or within %llu ms",
           keyText(session->slotKey), static_cast<unsigned long long>(timing_.unbindWaitUs / 1000));
    return;
  }
  disconnect(session);
}

void SMPPSubmitSMClient::cleanupsession(const SessionPtr& session) {
  if (!session) {
    appLog(WARNING, this, component, "cleanupsession", "cleanupsession called with null session");
    return;
  }
  for (auto it = sessionsByFd.begin(); it != sessionsByFd.end();) {
    it = it->second == session ? sessionsByFd.erase(it) : std::next(it);
  }
  std::lock_guard<std::mutex> sessionsGuard(sessionsLock);
  {
    std::lock_guard<std::mutex> accountsGuard(accountsLock);
    auto slot = smscset.find(session->slotKey);
    if (slot == smscset.end()) {
      appLog(WARNING, this, component, "cleanupsession", "Session %lu not found in smscset during cleanup",
             static_cast<unsigned long>(session->slotKey));
    } else {
      slot->second.slotActive = false;
      const uint64_t now = wallClockUs();
      const uint64_t boundAt = session->boundAtUs;
      const uint64_t boundForUs = boundAt != 0 && now > boundAt ? now - boundAt : 0;
      scheduleReconnect(session->slotKey, slot->second, boundForUs, session->bindRespStatus, now);
    }
  }
  sessions.erase(std::remove(sessions.begin(), sessions.end(), session), sessions.end());
}

void SMPPSubmitSMClient::scheduleReconnect(uint64_t slotKey, Slot& slot, uint64_t boundForUs, uint32_t bindStatus,
                                           uint64_t now) {
  const SlotRetry retry =
      retryAfterSessionEnd(timing_.reconnect, slot.attemptCount, boundForUs, bindStatus, timing_.jitter);
  if (retry.reset) {
    appLog(INFO, this, component, "run", "TX Connection successful for SMSC 0x%x, reset attempt count from %lu to 0",
           keyText(slotKey), static_cast<unsigned long>(slot.attemptCount));
    slot.attemptCount = 0;
    slot.nextAttemptTime = now + timing_.cleanupRetryUs;
    return;
  }
  slot.nextAttemptTime = now + retry.waitUs;
  if (bindStatus == kStatusAlreadyBound) {
    appLog(WARNING, this, component, "run", "TX SMSC 0x%x attempt %lu: bind refused as already bound, next attempt in %llu ms",
           keyText(slotKey), static_cast<unsigned long>(slot.attemptCount),
           static_cast<unsigned long long>(retry.waitUs / 1000));
  } else {
    appLog(INFO, this, component, "run", "TX SMSC 0x%x attempt %lu failed or ended early, next attempt in %llu ms",
           keyText(slotKey), static_cast<unsigned long>(slot.attemptCount),
           static_cast<unsigned long long>(retry.waitUs / 1000));
  }
}

void SMPPSubmitSMClient::shutdownSessions() {
  std::vector<SessionPtr> snapshot;
  {
    std::lock_guard<std::mutex> lock(sessionsLock);
    snapshot = sessions;
  }
  // Bounded in all by unbindWaitUs; submit_sm_resp read meanwhile still completes its submission.
  unbindSessions(snapshot, timing_.unbindWaitUs, [this](const SessionPtr& session) { dispatch(*session, wallClockUs()); });
  while (true) {
    SessionPtr first;
    {
      std::lock_guard<std::mutex> lock(sessionsLock);
      if (sessions.empty()) break;
      first = sessions.front();
    }
    disconnect(first);
  }
}
