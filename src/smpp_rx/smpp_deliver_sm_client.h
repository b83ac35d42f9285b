// The receive side: receiver sessions to every SMSC account, the loop that keeps them connected and
// bound and reads their PDUs, and the hand-off of every deliver_sm. Mobile-originated messages and
// delivery receipts are posted to the account's webhooks by two worker pools, and each deliver_sm
// is answered only after its webhook call has returned, so a slow endpoint never stalls the loop.
// A failed call is committed to the webhook outbox before the answer, which retries it; when the
// outbox cannot take it, the deliver_sm is refused with a temporary error so the SMSC keeps it.
//
// Thread safety: run() is the session loop (SMPPSessionLoop, smpp/session_loop.h) and the only
// thread that creates, reads or tears down sessions. Workers send on sessions through their own
// shared_ptr (sendPDU serialises writes per session). Lock order: the loop's sessionsLock, then its
// slotsLock; webhookLock is taken alone, and so is the outbox's own lock (inside WebhookOutbox, never around a
// post). printStats and stopFlag are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/environment.h"
#include "config/smsc_account.h"
#include "net/http_post.h"
#include "smpp/pdu.h"
#include "smpp/reconnect_backoff.h"
#include "smpp/session_loop.h"
#include "smpp/smpp_session.h"
#include "smpp_rx/dlr_record.h"
#include "smpp_rx/webhook_outbox.h"
#include "store/message_store.h"
#include "workers/auto_scaling_worker_pool.h"

class RedisConnection;

// Timings of the loop. Defaults are the service's; tests shorten them.
struct DeliverClientTiming {
  ReconnectBackoff reconnect;            // waits after failed connects and binds (2 s doubling to 120 s)
  JitterSource jitter = defaultJitterSource();  // spreads those waits; tests fix it
  uint64_t unbindWaitUs = 1000000;       // longest wait for unbind_resp before closing (all sessions at stop)
  uint64_t connectSpacingUs = 1000000;   // at most one new connection per this interval
  uint64_t minRetryAfterTeardownUs = 3000000;  // after a lasting session ended
  uint64_t bindAnswerTimeoutUs = 30000000;
  uint64_t readBoundUs = 1000000;        // longest continuous read of one session per pass
  uint64_t statsLineIntervalUs = 5000000;
  int waitTimeoutMs = 10;                // readiness wait bound while a connect is in progress
  uint64_t pduReadTimeoutUs = pduReadTimeoutUsFromEnvironment();  // first byte of a PDU to its last
  long webhookConnectTimeoutMs = kWebhookConnectTimeoutMs;
  long webhookTotalTimeoutMs = kWebhookTotalTimeoutMs;
  // deliver_sm taken and waiting for a worker, per pool (receipts, MO messages). An SMSC that does
  // not keep to a window could otherwise grow them until memory runs out; beyond this they are
  // refused with a temporary error, so the SMSC delivers them again later.
  size_t maxQueuedDeliveries = 10000;
};

// What became of one webhook document, which decides the deliver_sm's answer.
enum class WebhookOutcome {
  kDelivered,  // the endpoint answered 2xx
  kQueued,     // committed to the outbox for retry (the post failed, or the URL has a backlog)
  kNotStored,  // the post failed or had to wait and the outbox could not take it: refuse, temporarily
  kDropped,    // no document could be built, or no outbox is attached: logged and answered as taken
};

// A connection slot: one receiver session's place, with its back-off state.
using ReceiverSlot = SessionSlot;

class SMPPDeliverSMClient : private SessionLoopHooks {
 public:
  const char* const component = "SMPPDeliverSMClient";

  // The process-wide client, created on first use (its constructor starts the worker pools).
  static SMPPDeliverSMClient& getInstance();

  explicit SMPPDeliverSMClient(DeliverClientTiming timing = {});
  // Stops the workers; run() must have returned.
  ~SMPPDeliverSMClient() override;
  SMPPDeliverSMClient(const SMPPDeliverSMClient&) = delete;
  SMPPDeliverSMClient& operator=(const SMPPDeliverSMClient&) = delete;

  // The session loop. Returns when stopFlag is set (after closing every session) or at once when
  // no configuration could be loaded.
  void run(bool loadConfiguration, const std::string& fileName);
  // Appends the receive-side accounts of the file to `records`, applies the receipt worker
  // settings and fills the webhook maps. True when at least one account was read.
  bool loadFromJSONFile(const std::string& fileName, std::vector<SMSCAccount>& records);
  // Logs the worker, queue and session figures at INFO.
  void printStats();

  // Builds the receipt record from the deliver_sm and queues it for a receipt worker.
  void queueDLR(const std::shared_ptr<SMPPSessionClient>& session, const DeliverSM& deliverSM,
                uint32_t sequenceNumber, const std::string& webhookConfig);
  // Posts one MO document / DLR document, or stores it in the outbox (see WebhookOutcome); every
  // failure is logged here and never thrown.
  WebhookOutcome sendInboundMOSMS(const std::string& webhookConfig, const DeliverSM& deliverSM);
  WebhookOutcome sendDLR(const DlrRecord& record);

  // Opens the outbox at `path` and starts its retry thread; from then on a failed webhook post is
  // stored instead of lost. Call once, before run(). When the file cannot be used the outbox stays
  // attached but closed, so failed posts are refused rather than acknowledged; false, with `error`.
  bool openWebhookOutbox(const std::string& path, WebhookRetrySettings settings, std::string& error);
  // The same, with the documents in the Redis that the nodes share (RedisWebhookOutbox): any node
  // retries any node's failed posts. `nodeName` tells this node's leases apart. Call once, before run().
  void openSharedWebhookOutbox(std::shared_ptr<RedisConnection> connection, const std::string& nodeName,
                               WebhookRetrySettings settings);
  // The message store whose messages the receipts settle: each receipt's SMSC message id is looked
  // up there, after its deliver_sm is answered, and the message it settles is logged. Call before
  // run(); without a store no lookup is made.
  void attachMessageStore(std::shared_ptr<MessageStore> store);
  // Ends the MO and receipt workers: posts in flight finish (a failed one is still stored in the
  // outbox), queued ones are dropped with their deliver_sm unanswered, so the SMSC sends them
  // again. For shutdown, after run() has returned and before stopWebhookRetries().
  void stopWebhookWorkers();
  // Ends the outbox's retry thread (after its post in flight); documents stored later wait for the
  // next start. For shutdown, before libcurl's global clean-up.
  void stopWebhookRetries();
  // Waiting and dead documents of the outbox; zeros without one. Safe from any thread.
  WebhookOutboxCounts webhookOutboxCounts() const;

  // Unregisters the session from the loop, closes it, frees its slot for a later attempt and drops
  // it from the session list. Loop thread only.
  void cleanupsession(const std::shared_ptr<SMPPSessionClient>& session);

  std::atomic<bool> stopFlag{false};  // set by shutdown; the loop ends within one pass

  // Figures for printStats and tests.
  size_t sessionCount();
  size_t slotCount();
  // Slots, open and bound receiver sessions of each account; takes the loop's two locks.
  std::vector<AccountSessionCount> sessionsByAccount();
  WorkerPoolStats dlrWorkerStats() const { return dlrPool.stats(); }

  // Makes the account's receiver slots over hostList, or updates the account of the same smscId.
  // Called by run() for every loaded record; public for tests.
  void addAccount(const SMSCAccount& account);

 private:
  // What the shared loop leaves to the receive side (SessionLoopHooks); loop thread only.
  PDUOutcome handlePDU(const SessionPtr& session, uint64_t nowUs) override;
  void logStatsLine(size_t sessionCount, size_t slotCount) override;
  void handleDeliverSM(const std::shared_ptr<SMPPSessionClient>& session);
  void postMOThenAnswer(const std::shared_ptr<SMPPSessionClient>& session, const DeliverSM& deliverSM,
                        uint32_t sequenceNumber, std::string webhookConfig);
  void processDLR(const DlrRecord& record);
  // True after refusing the deliver_sm (temporary error) because `pool` already holds
  // maxQueuedDeliveries of them; `kind` names them in the WARNING line.
  bool refusedAsQueueFull(AutoScalingWorkerPool& pool, SMPPSessionClient& session, uint32_t sequenceNumber,
                          const char* kind);
  // Logs the outbox's figures and starts its retry thread; webhookOutbox is set and open.
  void startWebhookRetries();
  // Logs which stored message the receipt settles, if the store knows its SMSC id. Receipt worker.
  void logSettledMessage(const DlrRecord& record);
  HTTPPostRequest webhookRequest(const std::string& url, std::set<std::string> headerLines,
                                 std::string body) const;
  WebhookOutcome postOrStore(const HTTPPostRequest& request, const char* kind);
  WebhookOutcome postOrStoreUncounted(const HTTPPostRequest& request, const char* kind);
  // deliver_sm_resp for the outcome: 0 unless the document was neither delivered nor stored.
  bool answerDeliverSM(SMPPSessionClient& session, uint32_t sequenceNumber, WebhookOutcome outcome,
                       const char* function);

  const DeliverClientTiming timing;

  std::mutex webhookLock;
  std::map<uint64_t, std::string> webhookMoBySmsc;   // guarded by webhookLock
  std::map<uint64_t, std::string> webhookDlrBySmsc;  // guarded by webhookLock

  uint64_t deliverSMReceived = 0;  // loop thread only
  SMPPSessionLoop loop_;

  // Set by attachMessageStore before run() starts, then only read.
  std::shared_ptr<MessageStore> messageStore;

  // Set by openWebhookOutbox before run() starts, then only read. Destroyed after the pools, whose
  // workers store into it.
  std::unique_ptr<WebhookOutbox> webhookOutbox;

  // Declared last: destroyed first, so no worker outlives the members it uses.
  AutoScalingWorkerPool moPool;
  AutoScalingWorkerPool dlrPool;
};
