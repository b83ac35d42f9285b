// Receipt queueing, the two webhook posts of the receive side, and the hand-over of failed posts
// to the webhook outbox.
#include <cstdio>
#include <exception>

#include "config/slot_key.h"
#include "log/app_log.h"
#include "log/wall_clock.h"
#include "smpp/send_pdu.h"
#include "smpp_rx/receipt_parse.h"
#include "smpp_rx/redis_webhook_outbox.h"
#include "smpp_rx/sqlite_webhook_outbox.h"
#include "smpp_rx/smpp_deliver_sm_client.h"
#include "smpp_rx/ucs2_text.h"
#include "smpp_rx/webhook_config.h"
#include "smpp_rx/webhook_documents.h"
#include "smpp_rx/webhook_metrics.h"

void SMPPDeliverSMClient::queueDLR(const std::shared_ptr<SMPPSessionClient>& session, const DeliverSM& deliverSM,
                                   uint32_t sequenceNumber, const std::string& webhookConfig) {
  if (refusedAsQueueFull(dlrPool, *session, sequenceNumber, "receipts")) return;
  ReceiptFields fields = parseReceiptText(deliverSMText(deliverSM), wallClockUs());
  for (const Tlv& tlv : deliverSM.tlvs) applyReceiptTlv(fields, tlv.tag, tlv.value.data(), tlv.value.size());
  applyDoneDate(fields);

  DlrRecord record;
  record.slotKey = session->slotKey;
  record.sequenceNumber = sequenceNumber;
  record.smscId = smscIdOfSlot(session->slotKey);
  record.systemId = session->systemId;
  record.deliverSM = deliverSM;
  record.messageId = fields.messageId;
  record.status = fields.status;
  record.errorCode = fields.errorCode;
  record.webhookConfig = webhookConfig;
  record.completedAt = fields.completedAtUs;
  record.session = session;
  dlrPool.push([this, record = std::move(record)] { processDLR(record); });
  appLog(INFO, this, component, "queueDLR", "DLR queued for processing, seqno=%u", sequenceNumber);
}

void SMPPDeliverSMClient::processDLR(const DlrRecord& record) {
  constexpr const char* kFunction = "dlrWorkerThread";
  std::shared_ptr<SMPPSessionClient> session = record.session.lock();
  if (!session || session->connection.closed) {
    appLog(WARNING, this, component, kFunction, "Session %lu not found for DLR processing, seqno=%u",
           static_cast<unsigned long>(record.slotKey), record.sequenceNumber);
    return;
  }
  WebhookOutcome outcome = WebhookOutcome::kDropped;
  try {
    outcome = sendDLR(record);
  } catch (const std::exception& e) {
    appLog(WARNING, this, component, kFunction, "Error processing DLR for seqno=%u: %s", record.sequenceNumber,
           e.what());
  }
  const bool answered = answerDeliverSM(*session, record.sequenceNumber, outcome, kFunction);
  if (outcome == WebhookOutcome::kNotStored) return;  // answerDeliverSM said what happened
  if (answered) {
    appLog(INFO, this, component, kFunction, "DLR processed and DeliverSMResp sent for seqno=%u",
           record.sequenceNumber);
  } else {
    appLog(WARNING, this, component, kFunction, "DLR processed but DeliverSMResp not sent for seqno=%u",
           record.sequenceNumber);
  }
  // After the answer, so the store's round trips never hold the deliver_sm_resp back.
  logSettledMessage(record);
}

void SMPPDeliverSMClient::logSettledMessage(const DlrRecord& record) {
  if (!messageStore || record.messageId.empty()) return;
  StoredMessage message;
  // Not finding it is normal: a synchronous send was never stored, and a done message's SMSC id
  // expires with it.
  if (!messageStore->findBySmscId(record.systemId, record.messageId, message)) {
    appLog(DEBUG, this, component, "dlrWorkerThread", "Receipt for SMSC id %s on %s matches no stored message",
           record.messageId.c_str(), record.systemId.c_str());
    return;
  }
  appLog(INFO, this, component, "dlrWorkerThread",
         "Receipt for stored message %llu (SMSC id %s on %s, destination %s): message_state %u, error %u",
         static_cast<unsigned long long>(message.id), record.messageId.c_str(), record.systemId.c_str(),
         message.destination.c_str(), static_cast<unsigned>(record.status), static_cast<unsigned>(record.errorCode));
}

void SMPPDeliverSMClient::attachMessageStore(std::shared_ptr<MessageStore> store) { messageStore = std::move(store); }

bool SMPPDeliverSMClient::refusedAsQueueFull(AutoScalingWorkerPool& pool, SMPPSessionClient& session,
                                             uint32_t sequenceNumber, const char* kind) {
  const size_t queued = pool.stats().queueSize;
  if (queued < timing.maxQueuedDeliveries) return false;
  appLog(WARNING, this, component, "handleDeliverSM",
         "DeliverSM seqno=%u refused with status 0x%x: %lu %s are already waiting for a worker",
         sequenceNumber, kStatusReceiverTemporaryError, static_cast<unsigned long>(queued), kind);
  if (!sendDeliverSMRefusal(session, sequenceNumber, kStatusReceiverTemporaryError)) {
    appLog(WARNING, this, component, "handleDeliverSM", "DeliverSMResp not sent for seqno=%u",
           sequenceNumber);
  }
  return true;
}

bool SMPPDeliverSMClient::answerDeliverSM(SMPPSessionClient& session, uint32_t sequenceNumber,
                                          WebhookOutcome outcome, const char* function) {
  if (outcome != WebhookOutcome::kNotStored) return sendDeliverSMResp(session, sequenceNumber);
  // 0x64, the receiver's temporary error, and not 0x08 (system error) or 0x14 (queue full): it is
  // the code meant for a receiving ESME that cannot take a deliver_sm now but may later, so the
  // SMSC keeps the message and delivers it again, where 0x65 (used for what never parses) would
  // tell it to give up.
  appLog(WARNING, this, component, function,
         "DeliverSM seqno=%u refused with status 0x%x: the webhook post failed and the outbox cannot store it",
         sequenceNumber, kStatusReceiverTemporaryError);
  const bool sent = sendDeliverSMRefusal(session, sequenceNumber, kStatusReceiverTemporaryError);
  if (!sent) appLog(WARNING, this, component, function, "DeliverSMResp not sent for seqno=%u", sequenceNumber);
  return sent;
}

bool SMPPDeliverSMClient::openWebhookOutbox(const std::string& path, WebhookRetrySettings settings,
                                            std::string& error) {
  settings.connectTimeoutMs = timing.webhookConnectTimeoutMs;
  settings.totalTimeoutMs = timing.webhookTotalTimeoutMs;
  auto outbox = std::make_unique<SQLiteWebhookOutbox>(settings);
  const bool opened = outbox->open(path, error);
  webhookOutbox = std::move(outbox);
  if (!opened) return false;
  startWebhookRetries();
  return true;
}

void SMPPDeliverSMClient::openSharedWebhookOutbox(std::shared_ptr<RedisConnection> connection,
                                                  const std::string& nodeName, WebhookRetrySettings settings) {
  settings.connectTimeoutMs = timing.webhookConnectTimeoutMs;
  settings.totalTimeoutMs = timing.webhookTotalTimeoutMs;
  webhookOutbox = std::make_unique<RedisWebhookOutbox>(std::move(connection), nodeName, settings);
  startWebhookRetries();
}

void SMPPDeliverSMClient::startWebhookRetries() {
  const WebhookOutboxCounts counts = webhookOutbox->counts();
  appLog(INFO, this, component, "openWebhookOutbox", "Webhook outbox %s: %zu waiting, %zu dead",
         webhookOutbox->location().c_str(), counts.waiting, counts.dead);
  webhookOutbox->start();
}

void SMPPDeliverSMClient::stopWebhookWorkers() {
  dlrPool.stop();
  moPool.stop();
}

void SMPPDeliverSMClient::stopWebhookRetries() {
  if (webhookOutbox) webhookOutbox->stop();
}

WebhookOutboxCounts SMPPDeliverSMClient::webhookOutboxCounts() const {
  return webhookOutbox ? webhookOutbox->counts() : WebhookOutboxCounts{};
}

WebhookOutcome SMPPDeliverSMClient::postOrStore(const HTTPPostRequest& request, const char* kind) {
  const WebhookOutcome outcome = postOrStoreUncounted(request, kind);
  countWebhookDocument(kind, outcome == WebhookOutcome::kDelivered ? "delivered"
                             : outcome == WebhookOutcome::kQueued  ? "queued"
                             : outcome == WebhookOutcome::kNotStored ? "refused"
                                                                     : "dropped");
  return outcome;
}

WebhookOutcome SMPPDeliverSMClient::postOrStoreUncounted(const HTTPPostRequest& request, const char* kind) {
  WebhookOutbox* outbox = webhookOutbox.get();
  if (outbox != nullptr && outbox->hasBacklog(request.url)) {
    // Posting now would overtake the documents already waiting for this URL.
    return outbox->store(request, kind, 0) ? WebhookOutcome::kQueued : WebhookOutcome::kNotStored;
  }
  const bool delivered = makeHTTPPOSTRequest(request).succeeded();
  countWebhookPost(kind, delivered);
  if (delivered) return WebhookOutcome::kDelivered;
  if (outbox == nullptr) return WebhookOutcome::kDropped;
  return outbox->store(request, kind, 1) ? WebhookOutcome::kQueued : WebhookOutcome::kNotStored;
}

HTTPPostRequest SMPPDeliverSMClient::webhookRequest(const std::string& url, std::set<std::string> headerLines,
                                                    std::string body) const {
  HTTPPostRequest request;
  request.url = url;
  request.headerLines = std::move(headerLines);
  request.body = std::move(body);
  request.json = true;
  request.connectTimeoutMs = timing.webhookConnectTimeoutMs;
  request.totalTimeoutMs = timing.webhookTotalTimeoutMs;
  request.logObject = this;
  request.logComponent = component;
  return request;
}

WebhookOutcome SMPPDeliverSMClient::sendInboundMOSMS(const std::string& webhookConfig,
                                                     const DeliverSM& deliverSM) {
  try {
    WebhookConfig config = parseWebhookConfig(webhookConfig);
    MODocumentFields fields{
        deliverSM.source_addr, deliverSM.destination_addr,
        moMessageText(deliverSM.data_coding, deliverSM.esm_class, deliverSMText(deliverSM))};
    std::string document = buildMODocument(config.settings, fields);
    logStandardOutputFormatted("%zu\n", config.headerLines.size());
    return postOrStore(webhookRequest(config.url, std::move(config.headerLines), std::move(document)), "MO");
  } catch (const std::exception& e) {
    appLog(WARNING, this, component, "sendInboundMOSMS", "Exception thrown %s", e.what());
    return WebhookOutcome::kDropped;
  }
}

WebhookOutcome SMPPDeliverSMClient::sendDLR(const DlrRecord& record) {
  constexpr const char* kFunction = "sendDLR";
  appLog(INFO, this, component, kFunction, "urlconfig=%s", record.webhookConfig.c_str());
  if (record.webhookConfig.empty()) {
    appLog(WARNING, this, component, kFunction, "DLR urlconfig is empty, skipping");
    return WebhookOutcome::kDropped;
  }
  try {
    WebhookConfig config = parseWebhookConfig(record.webhookConfig);
    DLRDocumentFields fields{record.deliverSM.source_addr, record.deliverSM.destination_addr, record.completedAt,
                             record.messageId, record.status, record.errorCode};
    std::string document = buildDLRDocument(config.settings, fields);
    logStandardOutputFormatted("%s\n%zu\n", document.c_str(), config.headerLines.size());
    return postOrStore(webhookRequest(config.url, std::move(config.headerLines), std::move(document)), "DLR");
  } catch (const std::exception& e) {
    appLog(WARNING, this, component, kFunction, "Exception thrown %s", e.what());
    return WebhookOutcome::kDropped;
  }
}
