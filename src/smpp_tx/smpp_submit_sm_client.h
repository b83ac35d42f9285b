// SMPPSubmitSMClient: the submit side. It keeps transmitter sessions bound to every configured
// account on every configured host, reads what the SMSCs send back on one readiness loop, and
// turns outgoing messages into submit_sm PDUs, synchronously for the caller or through its message
// queue and auto-scaling workers. Every submit_sm_resp reaches the response callback.
//
// Thread safety: run() is the one loop thread (SMPPSessionLoop, smpp/session_loop.h); it alone
// creates, reads and destroys sessions. Every other public operation is safe from any thread.
// Sessions are held by std::shared_ptr, so a sender keeps its session alive while the loop tears it
// down (its send then simply fails). Lock order: the loop's sessionsLock, then its slotsLock, then
// spacingLock; pendingLock, then retryLock; the message pool's lock and the admission lock are
// taken alone. The response callback runs with pendingLock held (on the loop thread, or on the
// resubmission thread when a part's retries run out), so a caller's own lock taken inside
// it must come after pendingLock everywhere. Parts that failed for a temporary reason (throttled,
// queue full, a lost link of a queued message) wait in `retries` for the resubmission thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/smsc_account.h"
#include "config/worker_pool_settings.h"
#include "smpp/session_loop.h"
#include "smpp/smpp_session.h"
#include "smpp_tx/async_admission.h"
#include "smpp_tx/submit_message.h"
#include "smpp_tx/submit_timing.h"
#include "workers/auto_scaling_worker_pool.h"

using SubmitResponseCallback =
    std::function<void(uint32_t sequenceNumber, uint32_t commandStatus, const std::string& messageId)>;

// Caller bookkeeping around each part. `beforeSend` runs with the part's sequence number before
// any byte of it is written (so a response can never outrun it); `sendFailed` runs when that part
// could not be written after all, so the caller can drop what it filed.
// `deadlineUs` is the caller's time budget: a synchronous caller waits for sessions, the window
// and throttling pauses no longer than that, and a throttled part is sent again only until then.
// 0 marks a queued message: it is sent again after temporary failures and lost links until its
// maximum age (SubmitTiming::queuedRetryMaxAgeUs).
struct SubmitHooks {
  std::function<void(uint32_t sequenceNumber, const std::string& destination)> beforeSend;
  std::function<void(uint32_t sequenceNumber)> sendFailed;
  uint64_t deadlineUs = 0;
};

class SMPPSubmitSMClient : private SessionLoopHooks {
 public:
  const char* const component = "SMPPSubmitSMClient";

  // The process's client, created on first use and never destroyed (the detached loop thread and
  // the workers may still run while the process exits).
  static SMPPSubmitSMClient& getInstance();

  // Starts the pending sweeper and the message workers. Tests construct their own with short timing.
  explicit SMPPSubmitSMClient(SubmitTiming timing = SubmitTiming{});
  // Stops and joins the sweeper and the workers; the loop must have returned (stop(), then join).
  ~SMPPSubmitSMClient() override;
  SMPPSubmitSMClient(const SMPPSubmitSMClient&) = delete;
  SMPPSubmitSMClient& operator=(const SMPPSubmitSMClient&) = delete;

  // Loop thread body: loads the accounts from the file (when `loadConfig`), registers them over
  // hostList and runs the loop until stop(). Returns at once when nothing could be loaded.
  void run(bool loadConfig, const std::string& configPath);
  // The loop without loading: for accounts registered by the caller.
  void runLoop();
  // Starts run(true, configPath) on a detached thread.
  void startSessionThread(const std::string& configPath);
  void stop();

  // Expands an account into slots over `hosts`, or updates the account of the same smscId.
  void registerAccount(const SMSCAccount& account, const std::vector<std::string>& hosts);
  // Applies "config" settings: pool bounds, threshold, initial target, spacing interval.
  void applyWorkerSettings(const WorkerPoolSettings& settings);

  void setResponseCallback(SubmitResponseCallback callback);
  bool validateCredentials(const std::string& systemId, const std::string& password);

  // Sends now, on the caller's thread, over the account's bound transmitter sessions. Waits for a
  // session's spacing interval instead of failing; error 13 only when the account has no bound
  // session at all.
  std::vector<DestinationResult> sendSMSToSessionsForSystemId(const SubmitMessage& message,
                                                              const std::string& systemId,
                                                              const SubmitHooks& hooks = {});
  // The same over any account's sessions.
  std::vector<DestinationResult> sendSMSToSessions(const SubmitMessage& message,
                                                   const SubmitHooks& hooks = {});
  // Hands the messages to the workers, all or none: false, queueing nothing, when they would
  // pass the queue's maximum (asyncQueueMax). A queued message stays queued while its account
  // has no bound session.
  bool queueMessages(const std::vector<SubmitMessage>& messages);
  bool queueMessage(const SubmitMessage& message);
  // The most accepted messages held at once (RELVANE_ASYNC_QUEUE_MAX in the service).
  void setAsyncQueueMax(size_t maxMessages);

  // Called on the loop thread for every submit_sm_resp; public for tests.
  void handleSubmitSMResp(uint32_t sequenceNumber, uint32_t status, const std::string& messageId);

  void getWorkerStats(int& current, int& target, int& min, int& max, size_t& queueSize);
  int connectedSessionCount();
  bool isReady();
  size_t pendingCount();
  // Thread handles the pool holds, exited ones not yet joined included.
  size_t workerThreadCount();
  size_t slotCount();
  // Reserves the account's first free bound session (waiting for spacing); null when none is bound.
  std::shared_ptr<SMPPSessionClient> selectBestSessionForSystemId(const std::string& systemId);
  // Parts waiting to be sent again.
  size_t retryCount();
  // Runs one scaling decision now if the check interval has passed; public for tests.
  void checkAndScaleWorkers();

 private:
  enum class SessionScope { kAccount, kAny };

  // What the shared loop leaves to the submit side (SessionLoopHooks); loop thread only.
  PDUOutcome handlePDU(const SessionPtr& session, uint64_t nowUs) override;
  void onBound(const SessionPtr& session) override;
  void onSessionEnded(SMPPSessionClient& session) override;
  void logStatsLine(size_t sessionCount, size_t slotCount) override;
  void handlePDUWhileStopping(const SessionPtr& session) override;

  // Submission.
  std::vector<DestinationResult> sendToSessions(const SubmitMessage& message, const std::string& systemId,
                                                SessionScope scope, const SubmitHooks& hooks);
  // Picks the first bound session (of the account, or any) outside its spacing interval and its
  // throttling pause, preferring one with room in its window, and marks it used; waits while all
  // are inside it, until deadlineUs (0: without end); null when there is no bound session at all
  // or the wait would pass the deadline (then *throttled tells whether a pause was the cause).
  SessionPtr reserveSession(const std::string& systemId, SessionScope scope, uint64_t deadlineUs = 0,
                            bool* throttled = nullptr);
  bool isBoundTransmitter(const SMPPSessionClient& session) const;
  // The gsm7 setting of the slot's account; takes accountsLock.
  Gsm7Mode gsm7ModeOfSlot(uint64_t slotKey);
  bool isSessionReady(uint64_t slotKey, uint64_t now);
  void recordSubmit(uint64_t slotKey, uint64_t now);
  void addPendingSubmit(PendingSubmit entry);
  void removePendingSubmit(uint32_t sequenceNumber);
  void sweeperThread();
  void cleanupExpiredPending();

  // Resubmission (resubmission.cpp).
  // A throttling answer pauses the session: 1 s, doubling to 30 s, until the next success.
  void noteSubmitOutcome(SMPPSessionClient& session, uint32_t status, uint64_t now);
  // Takes a part out of `pending` for another try, or reports the status when its time is up.
  // Caller holds pendingLock; true when the part went to `retries`.
  bool retryLater(PendingSubmit entry, uint32_t status, uint64_t notBeforeUs);
  // The session has ended: its unanswered parts are sent again (queued) or failed (synchronous).
  void settleLostSubmits(SMPPSessionClient& session);
  void resubmissionThread();
  void resubmit(PendingSubmit entry);

  // Workers. Sends what it can; the destinations still waiting for a bound session go back to
  // the queue, parked for queueRetryUs. The message leaves the admission count once nothing of it
  // is queued any more.
  void processMessage(const SubmitMessage& message);
  AutoScalingWorkerPool::Task messageTask(SubmitMessage message);
  // A session just bound: messages parked for want of one are due now.
  void wakeParkedMessages();

  const SubmitTiming timing_;
  std::atomic<bool> stopFlag{false};
  std::atomic<bool> loopRunning{false};

  uint64_t submitRespRead = 0;  // loop thread only
  SMPPSessionLoop loop_;

  std::mutex spacingLock;
  std::map<uint64_t, uint64_t> lastSubmitBySession;  // slotKey -> us; guarded by spacingLock
  std::atomic<uint64_t> submitIntervalUs{100000};

  std::mutex pendingLock;
  std::map<uint32_t, PendingSubmit> pending;  // guarded by pendingLock
  SubmitResponseCallback responseCallback;    // guarded by pendingLock
  std::condition_variable sweeperWake;
  std::thread sweeper;

  std::mutex retryLock;
  std::multimap<uint64_t, PendingSubmit> retries;  // by notBeforeUs; guarded by retryLock
  std::condition_variable retryWake;
  std::thread resubmitter;

  AsyncAdmission admission;
  // Declared last: destroyed (its workers joined) first, while everything a task touches lives.
  AutoScalingWorkerPool messagePool;
};

// True for a destination that failed only for want of a bound session (or whose first part could
// not be written), so a queued message may try it again later without duplicating anything.
bool isRetryableSubmitFailure(const DestinationResult& result);
