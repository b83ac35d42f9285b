// Receiver session loop: slots, back-off, connect and bind, readiness wait, PDU handling.
#include "smpp_rx/smpp_deliver_sm_client.h"


#include <algorithm>
#include <cstdio>
#include <thread>

#include "config/account_loader.h"
#include "config/host_list.h"
#include "config/slot_key.h"
#include "config/worker_pool_settings.h"
#include "log/app_log.h"
#include "log/wall_clock.h"
#include "smpp/send_pdu.h"
#include "smpp/tcp_connect.h"
#include "smpp/unbind_sessions.h"

namespace {

constexpr const char* kRun = "run";
constexpr size_t kMinUsableWebhookLength = 8;  // shorter texts count as "no webhook configured"

const WorkerPoolNames kDlrPoolNames{"DLR", "dlrWorkerThread", "startDLRWorkers"};
const WorkerPoolNames kMoPoolNames{"MO", "moWorkerThread", "startMOWorkers"};

WorkerPoolLimits limitsFromSettings(const WorkerPoolSettings& settings) {
  return WorkerPoolLimits{settings.minWorkers, settings.maxWorkers, settings.queueThreshold, settings.intervalUs};
}

std::string lookupWebhook(const std::map<uint64_t, std::string>& map, uint64_t smscId) {
  auto it = map.find(smscId);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

SMPPDeliverSMClient& SMPPDeliverSMClient::getInstance() {
  static SMPPDeliverSMClient instance;
  return instance;
}

SMPPDeliverSMClient::SMPPDeliverSMClient(DeliverClientTiming timing)
    : timing(std::move(timing)),
      moPool(this, component, kMoPoolNames, limitsFromSettings(kDlrWorkerDefaults), kDlrWorkerDefaults.initialWorkers),
      dlrPool(this, component, kDlrPoolNames, limitsFromSettings(kDlrWorkerDefaults),
              kDlrWorkerDefaults.initialWorkers) {
  dlrPool.start();
  moPool.start();
}

SMPPDeliverSMClient::~SMPPDeliverSMClient() {
  dlrPool.stop();
  moPool.stop();
}

bool SMPPDeliverSMClient::loadFromJSONFile(const std::string& fileName, std::vector<SMSCAccount>& records) {
  WorkerPoolSettings dlrSettings = kDlrWorkerDefaults;
  std::map<uint64_t, std::string> webhookMo;
  std::map<uint64_t, std::string> webhookDlr;
  bool loaded = loadDeliverSideAccounts(this, fileName, records, dlrSettings, webhookMo, webhookDlr);
  {
    std::lock_guard<std::mutex> lock(webhookLock);
    for (auto& [smscId, text] : webhookMo) webhookMoBySmsc[smscId] = text;
    for (auto& [smscId, text] : webhookDlr) webhookDlrBySmsc[smscId] = text;
  }
  dlrPool.configure(limitsFromSettings(dlrSettings), dlrSettings.initialWorkers);
  return loaded;
}

void SMPPDeliverSMClient::addAccount(const SMSCAccount& account) {
  std::lock_guard<std::mutex> lock(slotsLock);
  auto existing = accountsById.find(account.smscId);
  if (existing != accountsById.end()) {
    applyAccountUpdate(existing->second, account);
    existing->second.host = account.host;
    for (auto& [key, slot] : slots) {
      if (smscIdOfSlot(key) == account.smscId) applyAccountUpdate(slot.account, account);
    }
    return;
  }
  accountsById[account.smscId] = account;
  uint64_t index = 0;
  for (int r = 0; r < account.bindQuantityRxMin; ++r) {
    for (const std::string& host : hostList) {
      // The index lives in the low 8 bits of the key; a 257th slot would take the key of the next
      // smscId's first slot, and its receipts would be filed under that other account.
      if (index >= kSlotsPerAccount) {
        appLog(WARNING, this, component, "addAccount", "Account %lu: only the first %lu of %lu receiver sessions are opened",
               static_cast<unsigned long>(account.smscId), static_cast<unsigned long>(kSlotsPerAccount),
               static_cast<unsigned long>(static_cast<uint64_t>(account.bindQuantityRxMin) * hostList.size()));
        return;
      }
      ReceiverSlot slot;
      slot.account = account;
      slot.account.host = host;
      slots[makeSlotKey(account.smscId, index)] = slot;
      ++index;
    }
  }
}

void SMPPDeliverSMClient::run(bool loadConfiguration, const std::string& fileName) {
  std::vector<SMSCAccount> accounts;
  if (!loadConfiguration || !loadFromJSONFile(fileName, accounts)) {
    appLog(WARNING, this, component, kRun, "No configuration loaded. Exiting.");
    return;
  }
  for (const SMSCAccount& account : accounts) addAccount(account);
  uint64_t nextScanAt = wallClockUs();
  deliverSMReceived = 0;
  lastStatsLineAt = 0;

  while (!stopFlag.load()) {
    connectPhase(nextScanAt);
    sessionPhase();
    uint64_t now = wallClockUs();
    if (lastStatsLineAt == 0 || now - lastStatsLineAt > timing.statsLineIntervalUs) {
      lastStatsLineAt = now;
      const WebhookOutboxCounts outbox = webhookOutboxCounts();
      appLog(INFO, this, component, kRun,
             "[Session count=%lu/%lu; DeliverSM received=%lu] [Webhooks waiting=%zu; dead=%zu]",
             static_cast<unsigned long>(sessionCount()), static_cast<unsigned long>(slotCount()),
             static_cast<unsigned long>(deliverSMReceived), outbox.waiting, outbox.dead);
    }
    waitAndReadPhase();
  }
  closeAllSessions();
}

size_t SMPPDeliverSMClient::sessionCount() {
  std::lock_guard<std::mutex> lock(sessionsLock);
  return sessions.size();
}

size_t SMPPDeliverSMClient::slotCount() {
  std::lock_guard<std::mutex> lock(slotsLock);
  return slots.size();
}

void SMPPDeliverSMClient::connectPhase(uint64_t& nextScanAt) {
  uint64_t now = wallClockUs();
  if (sessionCount() >= slotCount() || now < nextScanAt) return;
  std::vector<uint64_t> due;
  {
    std::lock_guard<std::mutex> lock(slotsLock);
    for (const auto& [key, slot] : slots) {
      if (!slot.account.adminDown && !slot.slotActive && slot.nextAttemptAt <= now) due.push_back(key);
    }
  }
  for (uint64_t key : due) {
    connectSlot(key);
    nextScanAt += timing.connectSpacingUs;
  }
}

void SMPPDeliverSMClient::connectSlot(uint64_t slotKey) {
  SMSCAccount account;
  {
    std::lock_guard<std::mutex> lock(slotsLock);
    ReceiverSlot& slot = slots[slotKey];
    ++slot.attemptCount;
    // Should this attempt fail, the wait is at most this; the jittered wait is chosen when it fails.
    const uint64_t delayUs = nominalReconnectWaitUs(timing.reconnect, slot.attemptCount);
    appLog(INFO, this, component, kRun, "Connection attempt %lu for SMSC 0x%x, next attempt in %d seconds",
           static_cast<unsigned long>(slot.attemptCount), static_cast<unsigned>(slotKey),
           static_cast<int>(delayUs / 1000000));
    slot.slotActive = true;
    account = slot.account;
  }
  auto session = std::make_shared<SMPPSessionClient>();
  session->slotKey = slotKey;
  session->connection.host = account.host;
  session->connection.port = account.port;
  session->enquireLinkInterval = account.enquireLinkInterval;
  session->pduReadTimeoutUs = timing.pduReadTimeoutUs;
  session->systemId = account.systemId;
  session->password = account.password;
  session->systemType = account.systemType;
  session->interfaceVersion = account.smppVersion;
  session->systemIdLabel = account.systemId;
  session->bindMode = kBindModeReceiver;
  session->useTLS = account.useTls;
  session->tlsSettings = {account.tlsCaFile, account.tlsCertFile, account.tlsKeyFile};

  int error = 0;
  int fd = ::startConnect(account.host, account.port, error);
  if (fd < 0) {
    appLog(INFO, this, component, kRun, "Unable to connect 0x%x errno=%d (%s:%d)", static_cast<unsigned>(slotKey),
           error, account.host.c_str(), account.port);
    std::lock_guard<std::mutex> lock(slotsLock);
    ReceiverSlot& slot = slots[slotKey];
    slot.slotActive = false;
    scheduleReconnect(slotKey, slot, 0, 0, wallClockUs());
    return;
  }
  session->attachSocket(fd);
  session->connection.connectState = kConnecting;
  appLog(INFO, this, component, kRun, "Connecting to 0x%x (%s:%d)", static_cast<unsigned>(slotKey),
         account.host.c_str(), account.port);
  registerSession(session);
}

void SMPPDeliverSMClient::registerSession(const std::shared_ptr<SMPPSessionClient>& session) {
  sessionByFd[session->connection.fd] = session;
  std::lock_guard<std::mutex> lock(sessionsLock);
  sessions.push_back(session);
}

void SMPPDeliverSMClient::sessionPhase() {
  bool rescan = false;
  do {
    rescan = false;
    std::vector<std::shared_ptr<SMPPSessionClient>> walk;
    {
      std::lock_guard<std::mutex> lock(sessionsLock);
      walk = sessions;
    }
    for (const auto& session : walk) {
      if (checkSession(session, rescan)) break;
    }
  } while (rescan && !stopFlag.load());
}

bool SMPPDeliverSMClient::checkSession(const std::shared_ptr<SMPPSessionClient>& session, bool& rescan) {
  bool adminDown = false;
  {
    std::lock_guard<std::mutex> lock(slotsLock);
    adminDown = accountsById[smscIdOfSlot(session->slotKey)].adminDown;
  }
  const unsigned key = static_cast<unsigned>(session->slotKey);
  SMPPConnection& connection = session->connection;
  // An unbinding session keeps its slot until it closes, so the slot is never connected twice.
  if (session->unbindWaitUntil != 0) {
    if (!session->unbindOver(wallClockUs())) return false;
    tearDown(session);
    return true;
  }
  if (connection.connectState == kConnected && adminDown) {
    appLog(INFO, this, component, kRun, "set to administratively down - disconnect 0x%x", key);
    endSession(session);
    return true;
  }
  if (connection.connectState != kConnected) {
    if (adminDown) return false;
    int error = 0;
    ConnectProgress progress = session->continueConnect(error);
    if (progress == ConnectProgress::kFailed) {
      session->close();
      appLog(INFO, this, component, kRun, "Unable to connect 0x%x (%s:%d)", key, connection.host.c_str(),
             connection.port);
      cleanupsession(session);
      return true;
    }
    if (progress == ConnectProgress::kPending) return false;
    completeConnect(session);
    return true;
  }
  if (session->timedCheck(&rescan)) {
    appLog(INFO, this, component, kRun, "timedCheck() disconnect 0x%x", key);
    endSession(session);
    return true;
  }
  return false;
}

void SMPPDeliverSMClient::completeConnect(const std::shared_ptr<SMPPSessionClient>& session) {
  const unsigned key = static_cast<unsigned>(session->slotKey);
  // The attempt count stays: an SMSC that accepts the connection may still refuse the bind, and
  // only a bind that lasts clears the count (scheduleReconnect).
  session->connection.connectState = kConnected;
  appLog(INFO, this, component, kRun, "Connected 0x%x (%s:%d)", key, session->connection.host.c_str(),
         session->connection.port);
  if (session->bindMode == kBindModeTransmitter) appLog(INFO, this, component, kRun, "BindTX 0x%x", key);
  if (session->bindMode == kBindModeTransceiver) appLog(INFO, this, component, kRun, "BindTRX 0x%x", key);
  session->closeDueAt = wallClockUs() + timing.bindAnswerTimeoutUs;
  if (session->bindState == kUnbound) {
    session->takeUnsettledSubmits();
    sendBind(*session);
  }
}

void SMPPDeliverSMClient::waitAndReadPhase() {
  if (sessionByFd.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timing.waitTimeoutMs));
    return;
  }
  pollList.clear();
  // Decrypted input already inside a TLS transport is never reported by poll: read it now.
  std::vector<std::shared_ptr<SMPPSessionClient>> readyList;
  for (const auto& [fd, session] : sessionByFd) {
    if (session->connection.connectState == kConnected && session->hasBufferedInput()) {
      readyList.push_back(session);
    } else {
      pollList.push_back(pollfd{fd, POLLIN, 0});
    }
  }
  const int buffered = static_cast<int>(readyList.size());
  int ready = poll(pollList.data(), pollList.size(), buffered > 0 ? 0 : timing.waitTimeoutMs);
  if (ready < 0) {
    if (errno != EINTR) perror("  select() failed.");
    ready = 0;
  }
  for (const pollfd& entry : pollList) {
    if (ready == 0) break;
    if (entry.revents == 0) continue;
    auto it = sessionByFd.find(entry.fd);
    if (it != sessionByFd.end()) readyList.push_back(it->second);
    if (static_cast<int>(readyList.size()) == buffered + ready) break;
  }
  for (const auto& session : readyList) {
    if (session->connection.connectState == kConnected) readSession(session);
  }
}

void SMPPDeliverSMClient::readSession(const std::shared_ptr<SMPPSessionClient>& session) {
  session->readsThisRound = 0;
  const uint64_t until = wallClockUs() + timing.readBoundUs;
  while (wallClockUs() < until && session->readPDU()) {
    if (!handlePDU(session)) break;
  }
  if (session->connection.closed || session->connection.fd == -1) tearDown(session);
}

bool SMPPDeliverSMClient::handlePDU(const std::shared_ptr<SMPPSessionClient>& session) {
  SMPPConnection& connection = session->connection;
  const uint32_t commandId = connection.commandId;
  const uint32_t status = connection.commandStatus;
  const uint32_t sequence = connection.sequenceNumber;
  const unsigned key = static_cast<unsigned>(session->slotKey);
  // readPDU has written the ">>" trace line and sendPDU writes the "<<" ones.
  ++session->readsThisRound;

  uint64_t now = wallClockUs();
  if (commandId == kEnquireLinkResp) session->enquireLinkSentAt = 0;
  if (commandId == kSubmitSMResp) session->submitRespReceived.record(now);
  session->lastActivityAt = now;
  if (status == kStatusOk) {
    if (commandId == kBindTransmitterResp) session->bindState = kBoundTransmitter;
    if (commandId == kBindTransceiverResp) session->bindState = kBoundTransceiver;
    if (commandId == kBindReceiverResp) session->bindState = kBoundReceiver;
  }
  session->logBufferState();

  switch (commandId) {
    case kBindReceiverResp:
    case kBindTransmitterResp:
    case kBindTransceiverResp:
      session->closeDueAt = 0;
      appLog(INFO, this, component, kRun, "Bind response 0x%x cmdstatus=%d", key, static_cast<int>(status));
      if (status != kStatusOk) {
        tearDown(session);
        return false;
      }
      return true;
    case kEnquireLink:
      appLog(INFO, this, component, kRun, "Received EnquireLink 0x%x", key);
      sendEmptyResponse(*session, kEnquireLinkResp, sequence);
      return true;
    case kDeliverSM:
      handleDeliverSM(session);
      return true;
    case kUnbind:
      appLog(INFO, this, component, kRun, "Received Unbind %d", static_cast<int>(session->slotKey));
      sendEmptyResponse(*session, kUnbindResp, sequence);
      return true;
    case kUnbindResp:
      appLog(INFO, this, component, kRun, "Received UnbindResp %d", static_cast<int>(session->slotKey));
      return false;
    case kEnquireLinkResp:
      return true;
    default:
      if ((commandId & kResponseBit) == 0) {
        // A request this client does not serve still gets an answer, so the SMSC does not wait on it.
        appLog(WARNING, this, component, kRun, "Unexpected request 0x%x 0x%x answered with generic_nack", commandId,
               key);
        sendGenericNack(*session, sequence, kStatusInvalidCommandId);
      } else {
        // A receiver sends only binds, enquire_link and unbind; any other response answers nothing
        // of ours (a generic_nack included), so it changes nothing here.
        appLog(WARNING, this, component, kRun, "Unexpected response 0x%x 0x%x seqno=%u status=0x%x ignored", commandId,
               key, sequence, status);
      }
      return true;
  }
}

void SMPPDeliverSMClient::handleDeliverSM(const std::shared_ptr<SMPPSessionClient>& session) {
  SMPPConnection& connection = session->connection;
  const uint32_t sequence = connection.sequenceNumber;
  appLog(INFO, this, component, kRun, "Received DeliverSM 0x%x seqno=%u", static_cast<unsigned>(session->slotKey),
         sequence);
  ++deliverSMReceived;
  session->deliverReceived.record(wallClockUs());

  DeliverSM deliverSM;
  if (!parseDeliverSM(connection.body.data(), connection.bodyLength, deliverSM)) {
    appLog(WARNING, this, component, kRun, "Unable to parse DeliverSM %d", static_cast<int>(session->slotKey));
    // Refused for good rather than acknowledged: a success would tell the SMSC the message (or
    // receipt) was taken while nothing of it was posted, and a resend would not parse either.
    appLog(WARNING, this, component, kRun, "DeliverSM 0x%x seqno=%u refused with status 0x%x",
           static_cast<unsigned>(session->slotKey), sequence, kStatusReceiverPermanentError);
    sendDeliverSMRefusal(*session, sequence, kStatusReceiverPermanentError);
    return;
  }
  const uint64_t smscId = smscIdOfSlot(session->slotKey);
  switch (classifyDeliverSM(deliverSM.esm_class)) {
    case DeliverKind::kMobileOriginated: {
      std::string moWebhook;
      {
        std::lock_guard<std::mutex> lock(webhookLock);
        moWebhook = lookupWebhook(webhookMoBySmsc, smscId);
      }
      postMOThenAnswer(session, deliverSM, sequence, std::move(moWebhook));
      return;
    }
    case DeliverKind::kReceipt: {
      std::string dlrWebhook;
      std::string moWebhook;
      {
        std::lock_guard<std::mutex> lock(webhookLock);
        dlrWebhook = lookupWebhook(webhookDlrBySmsc, smscId);
        moWebhook = lookupWebhook(webhookMoBySmsc, smscId);
      }
      if (dlrWebhook.size() > kMinUsableWebhookLength) {
        queueDLR(session, deliverSM, sequence, dlrWebhook);
      } else if (moWebhook.size() > kMinUsableWebhookLength) {
        // Posted as an MO message and answered like one: left unanswered, the SMSC would resend it
        // and every resend would be posted again, while it held a place in the SMSC's window.
        postMOThenAnswer(session, deliverSM, sequence, std::move(moWebhook));
      } else {
        // Unanswered: nothing took the receipt, so the SMSC keeps it and tries again later.
        appLog(WARNING, this, component, kRun, "No config for DeliverSM %d", static_cast<int>(session->slotKey));
      }
      return;
    }
    case DeliverKind::kOther:
      return;  // neither posted nor answered
  }
}

void SMPPDeliverSMClient::postMOThenAnswer(const std::shared_ptr<SMPPSessionClient>& session,
                                           const DeliverSM& deliverSM, uint32_t sequenceNumber,
                                           std::string webhookConfig) {
  // The post runs on an MO worker so that a slow endpoint holds up only that worker; the answer
  // still waits for the post.
  moPool.push([this, session, deliverSM, sequenceNumber, webhookConfig = std::move(webhookConfig)] {
    const WebhookOutcome outcome = sendInboundMOSMS(webhookConfig, deliverSM);
    if (!answerDeliverSM(*session, sequenceNumber, outcome, "moWorkerThread") &&
        outcome != WebhookOutcome::kNotStored) {
      appLog(WARNING, this, component, "moWorkerThread", "DeliverSMResp not sent for seqno=%u", sequenceNumber);
    }
  });
}

void SMPPDeliverSMClient::tearDown(const std::shared_ptr<SMPPSessionClient>& session) {
  session->close();
  cleanupsession(session);
}

void SMPPDeliverSMClient::endSession(const std::shared_ptr<SMPPSessionClient>& session) {
  // Closing a bound session without unbind leaves the SMSC holding the bind until its own timeout,
  // and the next bind may then be refused as "already bound".
  if (session->beginUnbind(wallClockUs(), timing.unbindWaitUs)) {
    appLog(INFO, this, component, kRun, "Unbind sent 0x%x, closing on unbind_resp or within %llu ms",
           static_cast<unsigned>(session->slotKey), static_cast<unsigned long long>(timing.unbindWaitUs / 1000));
    return;
  }
  tearDown(session);
}

void SMPPDeliverSMClient::scheduleReconnect(uint64_t slotKey, ReceiverSlot& slot, uint64_t boundForUs,
                                            uint32_t bindStatus, uint64_t now) {
  const unsigned key = static_cast<unsigned>(slotKey);
  const SlotRetry retry = retryAfterSessionEnd(timing.reconnect, slot.attemptCount, boundForUs, bindStatus, timing.jitter);
  if (retry.reset) {
    appLog(INFO, this, component, kRun, "Connection successful for SMSC 0x%x, reset attempt count from %lu to 0", key,
           static_cast<unsigned long>(slot.attemptCount));
    slot.attemptCount = 0;
    slot.nextAttemptAt = now + timing.minRetryAfterTeardownUs;
    return;
  }
  slot.nextAttemptAt = now + retry.waitUs;
  if (bindStatus == kStatusAlreadyBound) {
    appLog(WARNING, this, component, kRun, "SMSC 0x%x attempt %lu: bind refused as already bound, next attempt in %llu ms",
           key, static_cast<unsigned long>(slot.attemptCount), static_cast<unsigned long long>(retry.waitUs / 1000));
  } else {
    appLog(INFO, this, component, kRun, "SMSC 0x%x attempt %lu failed or ended early, next attempt in %llu ms", key,
           static_cast<unsigned long>(slot.attemptCount), static_cast<unsigned long long>(retry.waitUs / 1000));
  }
}

void SMPPDeliverSMClient::cleanupsession(const std::shared_ptr<SMPPSessionClient>& session) {
  if (!session) {
    appLog(WARNING, this, component, "cleanupsession", "cleanupsession called with null session");
    return;
  }
  for (auto it = sessionByFd.begin(); it != sessionByFd.end();) {
    it = it->second == session ? sessionByFd.erase(it) : std::next(it);
  }
  // A worker may still hold the object; closing here releases the descriptor now and makes any
  // later send on it fail cleanly.
  session->close();
  std::lock_guard<std::mutex> slotsGuard(slotsLock);
  auto slot = slots.find(session->slotKey);
  if (slot != slots.end()) {
    slot->second.slotActive = false;
    const uint64_t now = wallClockUs();
    const uint64_t boundAt = session->boundAtUs;
    const uint64_t boundForUs = boundAt != 0 && now > boundAt ? now - boundAt : 0;
    scheduleReconnect(session->slotKey, slot->second, boundForUs, session->bindRespStatus, now);
  } else {
    appLog(WARNING, this, component, "cleanupsession", "Session %lu not found in smscset during cleanup",
           static_cast<unsigned long>(session->slotKey));
  }
  std::lock_guard<std::mutex> sessionsGuard(sessionsLock);
  sessions.erase(std::remove(sessions.begin(), sessions.end(), session), sessions.end());
}

void SMPPDeliverSMClient::closeAllSessions() {
  std::vector<std::shared_ptr<SMPPSessionClient>> all;
  {
    std::lock_guard<std::mutex> lock(sessionsLock);
    all = sessions;
  }
  // Bounded in all by unbindWaitUs. A deliver_sm read meanwhile stays unanswered: the SMSC keeps it
  // and delivers it again once a session is back, where an answer now would lose it.
  unbindSessions(all, timing.unbindWaitUs, nullptr);
  for (const auto& session : all) tearDown(session);
}

void SMPPDeliverSMClient::printStats() {
  constexpr const char* kFunction = "printStats";
  WorkerPoolStats dlr = dlrPool.stats();
  WorkerPoolStats mo = moPool.stats();
  appLog(INFO, this, component, kFunction, "== SMPPDeliverSMClient ==");
  appLog(INFO, this, component, kFunction, "DLR Workers: %d/%d (min: %d, max: %d)", dlr.startedWorkers,
         dlr.targetWorkers, dlr.minWorkers, dlr.maxWorkers);
  appLog(INFO, this, component, kFunction, "DLR Queue Size: %d", static_cast<int>(dlr.queueSize));
  appLog(INFO, this, component, kFunction, "Active Sessions: %lu", static_cast<unsigned long>(sessionCount()));
  // The MO pool's figures come last, so the four lines above keep their order for readers of the log.
  appLog(INFO, this, component, kFunction, "MO Workers: %d/%d, MO Queue Size: %d", mo.startedWorkers,
         mo.targetWorkers, static_cast<int>(mo.queueSize));
  const WebhookOutboxCounts outbox = webhookOutboxCounts();
  appLog(INFO, this, component, kFunction, "Webhooks waiting: %zu, dead: %zu", outbox.waiting, outbox.dead);
}
