// The receive side: receiver sessions to every SMSC account, the loop that keeps them connected and
// bound and reads their PDUs, and the hand-off of every deliver_sm. Mobile-originated messages and
// delivery receipts are posted to the account's webhooks by two worker pools, and each deliver_sm
// is answered only after its webhook call has returned, so a slow endpoint never stalls the loop.
//
// Thread safety: run() is the session loop (SMPPSessionLoop, smpp/session_loop.h) and the only
// thread that creates, reads or tears down sessions. Workers send on sessions through their own
// shared_ptr (sendPDU serialises writes per session). Lock order: the loop's sessionsLock, then its
// slotsLock; webhookLock is taken alone. printStats and stopFlag are safe from any thread.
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
#include "smpp_rx/worker_pool.h"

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
  // Posts one MO document / DLR document. True when the endpoint answered 2xx; every failure is
  // logged here and never thrown.
  bool sendInboundMOSMS(const std::string& webhookConfig, const DeliverSM& deliverSM);
  bool sendDLR(const DlrRecord& record);

  // Unregisters the session from the loop, closes it, frees its slot for a later attempt and drops
  // it from the session list. Loop thread only.
  void cleanupsession(const std::shared_ptr<SMPPSessionClient>& session);

  std::atomic<bool> stopFlag{false};  // set by shutdown; the loop ends within one pass

  // Figures for printStats and tests.
  size_t sessionCount();
  size_t slotCount();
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
  HTTPPostRequest webhookRequest(const std::string& url, std::set<std::string> headerLines,
                                 std::string body) const;

  const DeliverClientTiming timing;

  std::mutex webhookLock;
  std::map<uint64_t, std::string> webhookMoBySmsc;   // guarded by webhookLock
  std::map<uint64_t, std::string> webhookDlrBySmsc;  // guarded by webhookLock

  uint64_t deliverSMReceived = 0;  // loop thread only
  SMPPSessionLoop loop_;

  // Declared last: destroyed first, so no worker outlives the members it uses.
  AutoScalingWorkerPool moPool;
  AutoScalingWorkerPool dlrPool;
};
