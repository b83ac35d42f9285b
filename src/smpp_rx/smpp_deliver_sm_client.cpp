// The receive side on the shared session loop: accounts, deliver_sm handling and the webhook hand-off.
#include "smpp_rx/smpp_deliver_sm_client.h"

#include <algorithm>
#include <cstdio>

#include "config/account_loader.h"
#include "config/host_list.h"
#include "config/slot_key.h"
#include "config/worker_pool_settings.h"
#include "log/app_log.h"
#include "log/wall_clock.h"
#include "smpp/send_pdu.h"
#include "smpp_rx/deliver_sm_metrics.h"

namespace {

constexpr const char* kRun = "run";
constexpr size_t kMinUsableWebhookLength = 8;  // shorter texts count as "no webhook configured"

const WorkerPoolNames kDlrPoolNames{"DLR", "dlrWorkerThread", "startDLRWorkers"};
const WorkerPoolNames kMoPoolNames{"MO", "moWorkerThread", "startMOWorkers"};

SessionLoopTiming loopTiming(const DeliverClientTiming& timing) {
  SessionLoopTiming loop;
  loop.reconnect = timing.reconnect;
  loop.jitter = timing.jitter;
  loop.unbindWaitUs = timing.unbindWaitUs;
  loop.connectSpacingUs = timing.connectSpacingUs;
  loop.bindDeadlineUs = timing.bindAnswerTimeoutUs;
  loop.retryAfterLastingSessionUs = timing.minRetryAfterTeardownUs;
  loop.statsIntervalUs = timing.statsLineIntervalUs;
  loop.readBudgetUs = timing.readBoundUs;
  loop.pduReadTimeoutUs = timing.pduReadTimeoutUs;
  loop.connectingWaitMs = timing.waitTimeoutMs;
  return loop;
}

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
      loop_(this, component, *this, SessionLoopWords{}, kBindModeReceiver, loopTiming(this->timing), stopFlag),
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
  if (loop_.updateAccount(account)) return;
  loop_.addAccount(account, account, account.bindQuantityRxMin, hostList, "addAccount", "receiver");
}

void SMPPDeliverSMClient::run(bool loadConfiguration, const std::string& fileName) {
  std::vector<SMSCAccount> accounts;
  if (!loadConfiguration || !loadFromJSONFile(fileName, accounts)) {
    appLog(WARNING, this, component, kRun, "No configuration loaded. Exiting.");
    return;
  }
  for (const SMSCAccount& account : accounts) addAccount(account);
  deliverSMReceived = 0;
  loop_.run();
}

size_t SMPPDeliverSMClient::sessionCount() { return loop_.sessionCount(); }

size_t SMPPDeliverSMClient::slotCount() { return loop_.slotCount(); }

std::vector<AccountSessionCount> SMPPDeliverSMClient::sessionsByAccount() {
  return loop_.countSessionsByAccount([](const SMPPSessionClient& session) {
    const int state = session.bindState.load();
    return !session.connection.closed && (state == kBoundReceiver || state == kBoundTransceiver);
  });
}

void SMPPDeliverSMClient::cleanupsession(const std::shared_ptr<SMPPSessionClient>& session) {
  loop_.tearDown(session);
}

void SMPPDeliverSMClient::logStatsLine(size_t sessionCount, size_t slotCount) {
  const WebhookOutboxCounts outbox = webhookOutboxCounts();
  appLog(INFO, this, component, kRun, "[Session count=%lu/%lu; DeliverSM received=%lu] [Webhooks waiting=%zu; dead=%zu]",
         static_cast<unsigned long>(sessionCount), static_cast<unsigned long>(slotCount),
         static_cast<unsigned long>(deliverSMReceived), outbox.waiting, outbox.dead);
}

PDUOutcome SMPPDeliverSMClient::handlePDU(const SessionPtr& session, uint64_t nowUs) {
  const SMPPConnection& connection = session->connection;
  switch (connection.commandId) {
    case kDeliverSM:
      handleDeliverSM(session);
      return PDUOutcome::kHandled;
    default:
      if ((connection.commandId & kResponseBit) == 0) return PDUOutcome::kNotHandled;  // generic_nack
      if (connection.commandId == kSubmitSMResp) session->submitRespReceived.record(nowUs);
      // A receiver sends only binds, enquire_link and unbind; any other response answers nothing
      // of ours (a generic_nack included), so it changes nothing here.
      appLog(WARNING, this, component, kRun, "Unexpected response 0x%x 0x%x seqno=%u status=0x%x ignored",
             connection.commandId, static_cast<unsigned>(session->slotKey), connection.sequenceNumber,
             connection.commandStatus);
      return PDUOutcome::kHandled;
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
    countDeliverSMReceived(session->systemId, "malformed");
    // Refused for good rather than acknowledged: a success would tell the SMSC the message (or
    // receipt) was taken while nothing of it was posted, and a resend would not parse either.
    appLog(WARNING, this, component, kRun, "DeliverSM 0x%x seqno=%u refused with status 0x%x",
           static_cast<unsigned>(session->slotKey), sequence, kStatusReceiverPermanentError);
    sendDeliverSMRefusal(*session, sequence, kStatusReceiverPermanentError);
    return;
  }
  const uint64_t smscId = smscIdOfSlot(session->slotKey);
  const DeliverKind kind = classifyDeliverSM(deliverSM.esm_class);
  countDeliverSMReceived(session->systemId, kind == DeliverKind::kMobileOriginated ? "MO"
                                            : kind == DeliverKind::kReceipt        ? "DLR"
                                                                                   : "other");
  switch (kind) {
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
      // An SME acknowledgement or another kind this service has no webhook for. Taken and not
      // posted: left unanswered, each one would hold a place in the SMSC's window for good, and a
      // few of them would stop every MO message and receipt on this bind.
      appLog(INFO, this, component, kRun,
             "DeliverSM 0x%x seqno=%u with esm_class 0x%x acknowledged, not posted",
             static_cast<unsigned>(session->slotKey), sequence, static_cast<unsigned>(deliverSM.esm_class));
      if (!sendDeliverSMResp(*session, sequence)) {
        appLog(WARNING, this, component, kRun, "DeliverSMResp not sent for seqno=%u", sequence);
      }
      return;
  }
}

void SMPPDeliverSMClient::postMOThenAnswer(const std::shared_ptr<SMPPSessionClient>& session,
                                           const DeliverSM& deliverSM, uint32_t sequenceNumber,
                                           std::string webhookConfig) {
  if (refusedAsQueueFull(moPool, *session, sequenceNumber, "MO messages")) return;
  // The post runs on an MO worker so that a slow endpoint holds up only that worker; the answer
  // still waits for the post.
  moPool.push([this, session, deliverSM, sequenceNumber, webhookConfig = std::move(webhookConfig)] {
    // Its answer can no longer reach the SMSC, which delivers it again on a new bind: posted now,
    // the handset's message would reach the endpoint twice.
    if (session->connection.closed) {
      appLog(
          WARNING, this, component, "moWorkerThread",
          "Session %lu closed before its MO message was posted, seqno=%u: left to the SMSC to deliver again",
          static_cast<unsigned long>(session->slotKey), sequenceNumber);
      return;
    }
    const WebhookOutcome outcome = sendInboundMOSMS(webhookConfig, deliverSM);
    if (!answerDeliverSM(*session, sequenceNumber, outcome, "moWorkerThread") &&
        outcome != WebhookOutcome::kNotStored) {
      appLog(WARNING, this, component, "moWorkerThread", "DeliverSMResp not sent for seqno=%u", sequenceNumber);
    }
  });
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
