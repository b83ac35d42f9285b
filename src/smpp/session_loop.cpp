// The shared session loop: slots and back-off, connect and bind, keep-alive checks, the readiness
// wait (poll on the sessions and an eventfd), bulk reads and the link PDUs both clients answer alike.
#include "smpp/session_loop.h"

#include "smpp/smpp_metrics.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "config/slot_key.h"
#include "log/app_log.h"
#include "log/wall_clock.h"
#include "smpp/send_pdu.h"
#include "smpp/tcp_connect.h"
#include "smpp/unbind_sessions.h"

namespace {
constexpr const char* kRun = "run";
// With nothing due sooner, the wait still ends this often so keep-alive and response deadlines,
// which count in seconds, are checked in time. Readable input and wake() end it at once.
constexpr uint64_t kIdleWaitUs = 100000;
// How soon a slot whose host name is being looked up is looked at again.
constexpr uint64_t kResolvePollUs = 50000;

unsigned keyText(uint64_t slotKey) { return static_cast<unsigned>(slotKey); }
}  // namespace

SMPPSessionLoop::SMPPSessionLoop(const void* owner, const char* component, SessionLoopHooks& hooks,
                                 SessionLoopWords words, int bindMode, SessionLoopTiming timing,
                                 const std::atomic<bool>& stopFlag)
    : owner_(owner),
      component_(component),
      hooks_(hooks),
      words_(words),
      bindMode_(bindMode),
      timing_(std::move(timing)),
      stopFlag_(stopFlag) {
  // Without it the loop still ends its waits by the idle bound; it only loses the early wake.
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ == -1) std::perror("eventfd");
}

SMPPSessionLoop::~SMPPSessionLoop() {
  if (wakeFd_ != -1) ::close(wakeFd_);
}

void SMPPSessionLoop::wake() {
  if (wakeFd_ == -1) return;
  const uint64_t one = 1;
  // A full counter (EAGAIN) still leaves the descriptor readable, which is all a wake needs.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

bool SMPPSessionLoop::updateAccount(const SMSCAccount& account) {
  {
    std::lock_guard<std::mutex> lock(slotsLock);
    auto existing = accounts.find(account.smscId);
    if (existing == accounts.end()) return false;
    applyAccountUpdate(existing->second, account);
    existing->second.host = account.host;
    for (auto& [slotKey, slot] : slots) {
      if (smscIdOfSlot(slotKey) == account.smscId) applyAccountUpdate(slot.account, account);
    }
  }
  wake();  // an account set administratively down is dropped on the next pass, not the next tick
  return true;
}

void SMPPSessionLoop::addAccount(const SMSCAccount& account, const SMSCAccount& slotTemplate, int rounds,
                                 const std::vector<std::string>& hosts, const char* function,
                                 const char* sessionKind) {
  {
    std::lock_guard<std::mutex> lock(slotsLock);
    if (accounts.count(account.smscId) != 0) return;
    accounts[account.smscId] = account;
    uint64_t slotIndex = 0;
    for (int round = 0; round < rounds; ++round) {
      for (const std::string& host : hosts) {
        // The index lives in the low 8 bits of the key; a 257th slot would take the key of the
        // next smscId's first slot and its session would be counted under that other account.
        if (slotIndex >= kSlotsPerAccount) {
          appLog(WARNING, owner_, component_, function,
                 "Account %lu: only the first %lu of %lu %s sessions are opened",
                 static_cast<unsigned long>(account.smscId), static_cast<unsigned long>(kSlotsPerAccount),
                 static_cast<unsigned long>(static_cast<uint64_t>(rounds) * hosts.size()), sessionKind);
          rounds = 0;
          break;
        }
        SessionSlot slot;
        slot.account = slotTemplate;
        slot.account.host = host;
        slots[makeSlotKey(account.smscId, slotIndex)] = slot;
        ++slotIndex;
      }
    }
  }
  wake();
}

size_t SMPPSessionLoop::sessionCount() {
  std::lock_guard<std::mutex> lock(sessionsLock);
  return sessions.size();
}

size_t SMPPSessionLoop::slotCount() {
  std::lock_guard<std::mutex> lock(slotsLock);
  return slots.size();
}

std::vector<SessionPtr> SMPPSessionLoop::sessionsSnapshot() {
  std::lock_guard<std::mutex> lock(sessionsLock);
  return sessions;
}

void SMPPSessionLoop::withSessionsAndAccounts(
    const std::function<void(const std::vector<SessionPtr>&, const std::map<uint64_t, SMSCAccount>&)>&
        visit) {
  std::lock_guard<std::mutex> sessionsGuard(sessionsLock);
  std::lock_guard<std::mutex> slotsGuard(slotsLock);
  visit(sessions, accounts);
}

std::vector<AccountSessionCount> SMPPSessionLoop::countSessionsByAccount(
    const std::function<bool(const SMPPSessionClient&)>& isBound) {
  std::map<std::string, AccountSessionCount> bySystemId;
  std::lock_guard<std::mutex> sessionsGuard(sessionsLock);
  std::lock_guard<std::mutex> slotsGuard(slotsLock);
  // A slot's key names its account, and so does the key of the session holding it; a session whose
  // account is gone (never, today) is left out rather than counted under a guess.
  auto entryOf = [&](uint64_t slotKey) -> AccountSessionCount* {
    const auto account = accounts.find(smscIdOfSlot(slotKey));
    if (account == accounts.end()) return nullptr;
    AccountSessionCount& entry = bySystemId[account->second.systemId];
    entry.systemId = account->second.systemId;
    return &entry;
  };
  for (const auto& [smscId, account] : accounts) {
    bySystemId[account.systemId].systemId = account.systemId;  // listed even before its first slot
  }
  for (const auto& [slotKey, slot] : slots) {
    if (AccountSessionCount* entry = entryOf(slotKey)) ++entry->slots;
  }
  for (const SessionPtr& session : sessions) {
    AccountSessionCount* entry = entryOf(session->slotKey);
    if (entry == nullptr) continue;
    ++entry->open;
    if (isBound(*session)) ++entry->bound;
  }
  std::vector<AccountSessionCount> counts;
  counts.reserve(bySystemId.size());
  for (auto& [systemId, entry] : bySystemId) counts.push_back(std::move(entry));
  return counts;
}

bool SMPPSessionLoop::findAccount(uint64_t smscId, SMSCAccount& out) {
  std::lock_guard<std::mutex> lock(slotsLock);
  auto it = accounts.find(smscId);
  if (it == accounts.end()) return false;
  out = it->second;
  return true;
}

bool SMPPSessionLoop::anyAccount(const std::function<bool(uint64_t smscId, const SMSCAccount&)>& visit) {
  std::lock_guard<std::mutex> lock(slotsLock);
  for (const auto& [smscId, account] : accounts) {
    if (visit(smscId, account)) return true;
  }
  return false;
}

bool SMPPSessionLoop::isAdminDown(uint64_t slotKey) {
  std::lock_guard<std::mutex> lock(slotsLock);
  auto it = accounts.find(smscIdOfSlot(slotKey));
  return it != accounts.end() && it->second.adminDown;
}

void SMPPSessionLoop::run() {
  nextConnectAt = wallClockUs();
  lastStatsLineAt = 0;
  while (!stopFlag_) {
    const uint64_t now = wallClockUs();
    connectDueSlot(now);
    checkSessions(now);
    logStats(now);
    for (const SessionPtr& session : waitForReadable(wallClockUs())) readSession(session);
  }
  shutdownSessions();
}

void SMPPSessionLoop::connectDueSlot(uint64_t nowUs) {
  // One connect per spacing interval on both sides: an SMSC that sees a burst of binds from one
  // account may refuse or ban it, and a pass that opened every due slot would stall every read.
  if (nowUs < nextConnectAt) return;
  const size_t active = sessionCount();
  uint64_t chosenKey = 0;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(slotsLock);
    if (active >= slots.size()) return;
    for (const auto& [slotKey, slot] : slots) {
      if (!slot.account.adminDown && !slot.slotActive && slot.nextAttemptAt <= nowUs) {
        chosenKey = slotKey;
        found = true;
        break;
      }
    }
  }
  if (found) connectSlot(chosenKey, nowUs);
}

void SMPPSessionLoop::connectSlot(uint64_t slotKey, uint64_t nowUs) {
  std::string host;
  {
    std::lock_guard<std::mutex> lock(slotsLock);
    host = slots[slotKey].account.host;
  }
  in_addr address{};
  const HostResolver::Answer resolved = resolver_.lookup(host, address);
  if (resolved == HostResolver::Answer::kPending) {
    // The name is being looked up off this thread: no attempt yet, the slot is tried again shortly.
    std::lock_guard<std::mutex> lock(slotsLock);
    slots[slotKey].nextAttemptAt = nowUs + kResolvePollUs;
    return;
  }
  SMSCAccount account;
  {
    std::lock_guard<std::mutex> lock(slotsLock);
    SessionSlot& slot = slots[slotKey];
    slot.attemptCount += 1;
    // Should this attempt fail, the wait is at most this; the jittered wait is chosen when it fails.
    const uint64_t delayUs = nominalReconnectWaitUs(timing_.reconnect, slot.attemptCount);
    appLog(INFO, owner_, component_, kRun,
           "Connection attempt %lu for %sSMSC 0x%x, next attempt in %d seconds",
           static_cast<unsigned long>(slot.attemptCount), words_.side, keyText(slotKey),
           static_cast<int>(delayUs / 1000000));
    slot.slotActive = true;
    account = slot.account;
  }

  countConnectAttempt(account.systemId, sideLabel());
  auto session = std::make_shared<SMPPSessionClient>();
  session->connection.host = account.host;
  session->connection.port = account.port;
  session->slotKey = slotKey;
  session->enquireLinkInterval = account.enquireLinkInterval;
  session->pduTimeout = account.pduTimeout > 0 ? account.pduTimeout : 60;
  session->submitWindow = account.submitWindow > 0 ? static_cast<int>(account.submitWindow) : 0;
  session->pduReadTimeoutUs = timing_.pduReadTimeoutUs;
  session->bindMode = bindMode_;
  session->systemId = account.systemId;
  session->password = account.password;
  session->systemType = account.systemType;
  session->interfaceVersion = account.smppVersion;
  session->systemIdLabel = account.systemId;
  session->useTLS = account.useTls;
  session->tlsSettings = {account.tlsCaFile, account.tlsCertFile, account.tlsKeyFile};

  int error = EHOSTUNREACH;  // the name did not resolve
  const int fd = resolved == HostResolver::Answer::kReady ? startConnectTo(address, account.port, error) : -1;
  if (fd == -1) {
    appLog(INFO, owner_, component_, kRun, "Unable to connect %s0x%x errno=%d (%s:%d)", words_.session,
           keyText(slotKey), error, account.host.c_str(), account.port);
    std::lock_guard<std::mutex> lock(slotsLock);
    SessionSlot& slot = slots[slotKey];
    slot.slotActive = false;
    scheduleReconnect(slotKey, slot, 0, 0, nowUs);
    return;
  }
  session->attachSocket(fd);
  session->connection.connectState = kConnecting;
  appLog(INFO, owner_, component_, kRun, "Connecting %sto 0x%x (%s:%d)", words_.session, keyText(slotKey),
         account.host.c_str(), account.port);
  sessionsByFd[fd] = session;
  {
    std::lock_guard<std::mutex> lock(sessionsLock);
    sessions.push_back(session);
  }
  // Measured from now when the loop was idle, so a backlog of slots never connects in a burst.
  nextConnectAt = std::max(nextConnectAt, nowUs) + timing_.connectSpacingUs;
}

void SMPPSessionLoop::checkSessions(uint64_t nowUs) {
  for (const SessionPtr& session : sessionsSnapshot()) {
    const unsigned key = keyText(session->slotKey);
    // An unbinding session keeps its slot until it closes, so the slot is never connected twice.
    if (session->unbindWaitUntil != 0) {
      if (session->unbindOver(nowUs)) tearDown(session);
      continue;
    }
    const int state = session->connection.connectState;
    // A connect still in progress is dropped too: left alone it would hold its slot for good.
    if (state != kNotConnected && isAdminDown(session->slotKey)) {
      appLog(INFO, owner_, component_, kRun, "set to administratively down - disconnect %s0x%x", words_.side,
             key);
      endSession(session, nowUs);
      continue;
    }
    if (state == kConnected) {
      if (session->timedCheck(nullptr)) {
        appLog(INFO, owner_, component_, kRun, "timedCheck() disconnect %s0x%x", words_.side, key);
        endSession(session, nowUs);
      }
    } else if (state == kConnecting) {
      int error = 0;
      const ConnectProgress progress = session->continueConnect(error);
      if (progress == ConnectProgress::kFailed) {
        appLog(INFO, owner_, component_, kRun, "Unable to connect %s0x%x (%s:%d)", words_.side, key,
               session->connection.host.c_str(), session->connection.port);
        tearDown(session);
      } else if (progress == ConnectProgress::kConnected) {
        onConnected(session, nowUs);
      }
    }
  }
}

void SMPPSessionLoop::onConnected(const SessionPtr& session, uint64_t nowUs) {
  const unsigned key = keyText(session->slotKey);
  // The attempt count stays: an SMSC that accepts the connection may still refuse the bind, and
  // only a bind that lasts clears the count (scheduleReconnect).
  session->connection.connectState = kConnected;
  appLog(INFO, owner_, component_, kRun, "Connected %s0x%x (%s:%d)", words_.side, key,
         session->connection.host.c_str(), session->connection.port);
  const char* mode = "TX";
  if (session->bindMode == kBindModeTransceiver) mode = "TRX";
  if (session->bindMode == kBindModeReceiver) mode = "RX";
  appLog(INFO, owner_, component_, kRun, "Bind%s 0x%x", mode, key);
  session->closeDueAt = nowUs + timing_.bindDeadlineUs;  // no bind response by then: timedCheck ends it
  if (session->bindState == kUnbound) {
    sendBind(*session);
    session->bindAwaited = true;
  }
}

void SMPPSessionLoop::logStats(uint64_t nowUs) {
  if (lastStatsLineAt != 0 && nowUs - lastStatsLineAt < timing_.statsIntervalUs) return;
  lastStatsLineAt = nowUs;
  hooks_.logStatsLine(sessionCount(), slotCount());
}

int SMPPSessionLoop::waitBoundMs(uint64_t nowUs) {
  uint64_t until = nowUs + kIdleWaitUs;
  for (const auto& [fd, session] : sessionsByFd) {
    // A connect in progress is checked by continueConnect each pass; a TLS handshake wants reads
    // and writes in turn, so a short bound is simpler than tracking which.
    if (session->connection.connectState == kConnecting) return timing_.connectingWaitMs;
    if (session->unbindWaitUntil != 0) until = std::min<uint64_t>(until, session->unbindWaitUntil);
    const uint64_t closeDue = session->closeDueAt;
    if (closeDue != 0) until = std::min(until, closeDue);
    const SMPPConnection& c = session->connection;
    if (c.readCount > 0 && c.pduStartedAt != 0)
      until = std::min(until, c.pduStartedAt + session->pduReadTimeoutUs);
  }
  if (sessionsByFd.size() < slotCount()) {
    std::lock_guard<std::mutex> lock(slotsLock);
    for (const auto& [slotKey, slot] : slots) {
      if (slot.account.adminDown || slot.slotActive) continue;
      until = std::min(until, std::max(nextConnectAt, slot.nextAttemptAt));
    }
  }
  if (until <= nowUs) return 0;
  return static_cast<int>((until - nowUs + 999) / 1000);
}

std::vector<SessionPtr> SMPPSessionLoop::waitForReadable(uint64_t nowUs) {
  std::vector<pollfd> fds;
  std::vector<SessionPtr> owners;
  std::vector<SessionPtr> readable;  // first those with decrypted input the poll cannot report
  if (wakeFd_ != -1) {
    fds.push_back(pollfd{wakeFd_, POLLIN, 0});
    owners.push_back(nullptr);
  }
  for (const auto& [fd, session] : sessionsByFd) {
    if (session->connection.connectState != kConnected || session->connection.fd == -1) continue;
    if (session->hasBufferedInput()) {
      readable.push_back(session);
    } else {
      fds.push_back(pollfd{fd, POLLIN, 0});
      owners.push_back(session);
    }
  }
  const int ready = poll(fds.data(), fds.size(), readable.empty() ? waitBoundMs(nowUs) : 0);
  if (ready < 0) {
    if (errno != EINTR) std::perror("  select() failed.");
    return readable;
  }
  for (size_t i = 0; i < fds.size() && ready > 0; ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    if (owners[i]) {
      readable.push_back(owners[i]);
    } else {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
  }
  return readable;
}

void SMPPSessionLoop::readSession(const SessionPtr& session) {
  if (session->connection.connectState != kConnected) return;
  session->readsThisRound = 0;
  const uint64_t start = wallClockUs();
  bool keep = true;
  // readPDU takes everything the socket holds in one read and then hands out the PDUs already in
  // the buffer without another system call, so one wake-up dispatches all that arrived.
  while (keep && wallClockUs() - start < timing_.readBudgetUs) {
    const bool extracted = session->readPDU();
    if (logLevel() <= FINE) session->logBufferState();
    if (!extracted) break;
    keep = dispatch(session, wallClockUs());
  }
  if (!keep || session->connection.closed || session->connection.fd == -1) tearDown(session);
}

bool SMPPSessionLoop::dispatch(const SessionPtr& session, uint64_t nowUs) {
  const SMPPConnection& c = session->connection;
  const unsigned key = keyText(session->slotKey);
  session->readsThisRound += 1;
  session->lastActivityAt = nowUs;
  countPDUReceived(c.commandId, c.commandStatus);

  switch (c.commandId) {
    case kBindTransmitterResp:
    case kBindTransceiverResp:
    case kBindReceiverResp:
      if (c.commandStatus == kStatusOk) {
        session->bindState = c.commandId == kBindTransmitterResp   ? kBoundTransmitter
                             : c.commandId == kBindTransceiverResp ? kBoundTransceiver
                                                                   : kBoundReceiver;
      }
      session->closeDueAt = 0;
      session->bindAwaited = false;
      appLog(INFO, owner_, component_, kRun, "Bind response %s0x%x cmdstatus=%d", words_.side, key,
             static_cast<int>(c.commandStatus));
      countBindAnswer(session->systemId, sideLabel(), c.commandStatus == kStatusOk);
      if (c.commandStatus != kStatusOk) return false;
      hooks_.onBound(session);
      return true;
    case kEnquireLinkResp:
      session->enquireLinkSentAt = 0;
      return true;
    case kEnquireLink:
      appLog(INFO, owner_, component_, kRun, "Received EnquireLink %s0x%x", words_.side, key);
      sendEmptyResponse(*session, kEnquireLinkResp, c.sequenceNumber);
      return true;
    case kUnbind:
      appLog(INFO, owner_, component_, kRun, "Received Unbind %s%d", words_.side, static_cast<int>(key));
      sendEmptyResponse(*session, kUnbindResp, c.sequenceNumber);
      // Unbound now: senders pick only bound sessions, and whatever went out on this one would be
      // refused (0x04) and fail its message. The SMSC closes the link next; should it not, the
      // session ends as after an unbind of ours, and its slot connects and binds again.
      session->stopSubmits();
      if (session->closeDueAt == 0) session->closeDueAt = nowUs + kUnbindGraceUs;
      return true;
    case kUnbindResp:
      appLog(INFO, owner_, component_, kRun, "Received UnbindResp %s%d", words_.side, static_cast<int>(key));
      return true;
    default:
      break;
  }
  const uint32_t commandId = c.commandId;
  const uint32_t sequenceNumber = c.sequenceNumber;
  switch (hooks_.handlePDU(session, nowUs)) {
    case PDUOutcome::kHandled:
      return true;
    case PDUOutcome::kEndSession:
      return false;
    case PDUOutcome::kNotHandled:
      break;
  }
  if ((commandId & kResponseBit) == 0) {
    // A request this client does not serve still gets an answer, so the SMSC does not wait on it.
    appLog(WARNING, owner_, component_, kRun, "Unexpected request 0x%x %s0x%x answered with generic_nack",
           commandId, words_.side, key);
    sendGenericNack(*session, sequenceNumber, kStatusInvalidCommandId);
  }
  return true;
}

void SMPPSessionLoop::tearDown(const SessionPtr& session) {
  if (!session) {
    appLog(WARNING, owner_, component_, "cleanupsession", "cleanupsession called with null session");
    return;
  }
  // A worker may still hold the object; closing here releases the descriptor now and makes any
  // later send on it fail cleanly.
  session->close();
  hooks_.onSessionEnded(*session);
  if (session->bindAwaited) {
    // The deadline passed or the SMSC closed first: a failed bind all the same, for the operator.
    session->bindAwaited = false;
    countBindUnanswered(session->systemId, sideLabel());
  }
  for (auto it = sessionsByFd.begin(); it != sessionsByFd.end();) {
    it = it->second == session ? sessionsByFd.erase(it) : std::next(it);
  }
  {
    std::lock_guard<std::mutex> lock(slotsLock);
    auto slot = slots.find(session->slotKey);
    if (slot == slots.end()) {
      appLog(WARNING, owner_, component_, "cleanupsession", "Session %lu not found in smscset during cleanup",
             static_cast<unsigned long>(session->slotKey));
    } else if (slot->second.slotActive) {
      slot->second.slotActive = false;
      const uint64_t now = wallClockUs();
      const uint64_t boundAt = session->boundAtUs;
      const uint64_t boundForUs = boundAt != 0 && now > boundAt ? now - boundAt : 0;
      scheduleReconnect(session->slotKey, slot->second, boundForUs, session->bindRespStatus, now);
    }
  }
  std::lock_guard<std::mutex> lock(sessionsLock);
  sessions.erase(std::remove(sessions.begin(), sessions.end(), session), sessions.end());
}

void SMPPSessionLoop::endSession(const SessionPtr& session, uint64_t nowUs) {
  // Closing a bound session without unbind leaves the SMSC holding the bind until its own timeout,
  // and the next bind may then be refused as "already bound".
  if (session->beginUnbind(nowUs, timing_.unbindWaitUs)) {
    appLog(INFO, owner_, component_, kRun, "Unbind sent %s0x%x, closing on unbind_resp or within %llu ms",
           words_.side, keyText(session->slotKey),
           static_cast<unsigned long long>(timing_.unbindWaitUs / 1000));
    return;
  }
  tearDown(session);
}

void SMPPSessionLoop::scheduleReconnect(uint64_t slotKey, SessionSlot& slot, uint64_t boundForUs,
                                        uint32_t bindStatus, uint64_t nowUs) {
  const SlotRetry retry =
      retryAfterSessionEnd(timing_.reconnect, slot.attemptCount, boundForUs, bindStatus, timing_.jitter);
  if (retry.reset) {
    appLog(INFO, owner_, component_, kRun,
           "%sConnection successful for SMSC 0x%x, reset attempt count from %lu to 0", words_.side,
           keyText(slotKey), static_cast<unsigned long>(slot.attemptCount));
    slot.attemptCount = 0;
    slot.nextAttemptAt = nowUs + timing_.retryAfterLastingSessionUs;
    return;
  }
  slot.nextAttemptAt = nowUs + retry.waitUs;
  if (bindStatus == kStatusAlreadyBound) {
    appLog(WARNING, owner_, component_, kRun,
           "%sSMSC 0x%x attempt %lu: bind refused as already bound, next attempt in %llu ms", words_.side,
           keyText(slotKey), static_cast<unsigned long>(slot.attemptCount),
           static_cast<unsigned long long>(retry.waitUs / 1000));
  } else {
    appLog(INFO, owner_, component_, kRun,
           "%sSMSC 0x%x attempt %lu failed or ended early, next attempt in %llu ms", words_.side,
           keyText(slotKey), static_cast<unsigned long>(slot.attemptCount),
           static_cast<unsigned long long>(retry.waitUs / 1000));
  }
}

void SMPPSessionLoop::shutdownSessions() {
  const std::vector<SessionPtr> snapshot = sessionsSnapshot();
  // Bounded in all by unbindWaitUs; what the client wants from PDUs read meanwhile is its own call.
  unbindSessions(snapshot, timing_.unbindWaitUs,
                 [this](const SessionPtr& session) { hooks_.handlePDUWhileStopping(session); });
  for (const SessionPtr& session : sessionsSnapshot()) tearDown(session);
}
