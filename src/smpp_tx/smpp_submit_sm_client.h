// SMPPSubmitSMClient: the submit side. It keeps transmitter sessions bound to every configured
// account on every configured host, reads what the SMSCs send back on one readiness loop, and
// turns outgoing messages into submit_sm PDUs, synchronously for the caller or through its message
// queue and auto-scaling workers. Every submit_sm_resp reaches the response callback.
//
// Thread safety: run() is the one loop thread (SMPPSessionLoop, smpp/session_loop.h); it alone
// creates, reads and destroys sessions. Every other public operation is safe from any thread.
// Sessions are held by std::shared_ptr, so a sender keeps its session alive while the loop tears it
// down (its send then simply fails). Lock order: the loop's sessionsLock, then its slotsLock, then
// spacingLock; pendingLock, then retryLock; claimingLock, then the message pool's lock; the
// admission lock, the pacer's lock and admittingLock are taken alone. The response callback runs
// with pendingLock held (on the loop thread, or on the resubmission thread when a part's retries
// run out), so a caller's own lock taken inside it must come after pendingLock everywhere. Parts that failed
// for a temporary reason (throttled, queue full, a lost link of a queued message) wait in
// `retries` for the resubmission thread.
// With a MessageStore attached, a queued message is stored before it is queued and claimed
// ("sending", durably) before any byte of it is written: its worker asks the embedded store and
// goes on, and a worker sends it once the claim is committed; every final outcome of its
// parts (the same places that call the response callback) is written to the store. A part sent
// again after a temporary status stays "sending" in the store meanwhile. The store's calls made
// under pendingLock never wait for the disk. With a shared store (several nodes, one queue) queued
// messages are only stored here; a consumer thread takes from the shared queue what the accounts
// bound on this node can send soon (consumerLock is taken alone).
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
#include "smpp_tx/admission_pacer.h"
#include "smpp_tx/async_admission.h"
#include "smpp_tx/submit_message.h"
#include "smpp_tx/submit_timing.h"
#include "store/message_store.h"
#include "workers/auto_scaling_worker_pool.h"

using SubmitResponseCallback =
    std::function<void(uint32_t sequenceNumber, uint32_t commandStatus, const std::string& messageId)>;

// Caller bookkeeping around each part. `beforeSend` runs with the part's sequence number before
// any byte of it is written (so a response can never outrun it); `sendFailed` runs when that part
// could not be written after all, so the caller can drop what it filed.
// `deadlineUs` is the caller's time budget: a synchronous caller waits for sessions, the window
// and throttling pauses no longer than that, and a throttled part is sent again only until then.
// 0 marks a queued message: it is sent again after temporary failures and lost links until its
// maximum age (SubmitTiming::queuedRetryMaxAgeUs), counted from `admittedAtUs` when set.
// `noWait`: the caller's thread must not sleep (an event loop). A destination sends at once, in one
// submit_sm, on a session outside its interval and pause with nothing outstanding and a socket
// that takes bytes; otherwise nothing of it is sent and its result says `would_wait`.
struct SubmitHooks {
  std::function<void(uint32_t sequenceNumber, const std::string& destination)> beforeSend;
  std::function<void(uint32_t sequenceNumber)> sendFailed;
  uint64_t deadlineUs = 0;
  uint64_t storeId = 0;       // the stored message this is (one destination); 0 when not stored
  uint64_t admittedAtUs = 0;  // when a queued message was accepted; 0 = now
  bool noWait = false;
};

// What became of an asynchronous request.
enum class QueueOutcome {
  kQueued,            // every message is stored (when a store is attached) and queued
  kQueueFull,         // the queue's maximum refused it: nothing of the request was stored or queued
  kStoreUnavailable,  // the store refused: nothing of the request was queued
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
  // Loads and registers the accounts on the caller's thread, then runs the loop on a detached one.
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
  // Hands the messages to the workers, all or none. The queue's maximum (asyncQueueMax) is checked
  // first: kQueueFull, and nothing is stored. With a store attached every destination of every
  // message is then stored (all or none, durably): kStoreUnavailable, and nothing is queued nor
  // counted. A queued message stays queued while its account has no bound session.
  QueueOutcome queueMessages(const std::vector<SubmitMessage>& messages);
  // The same without waiting for the store: `done` gets the outcome exactly once, on this thread
  // when it is known at once, otherwise on the store's own thread once the messages are durable,
  // or on the pacer's thread when the request had to wait for the backlog (setAsyncPacingBacklog).
  // `done` must be quick (post an answer) and must not call back into this client and wait.
  using QueueCallback = std::function<void(QueueOutcome)>;
  void queueMessagesAsync(const std::vector<SubmitMessage>& messages, QueueCallback done);
  // One message the same way; true when it was queued.
  bool queueMessage(const SubmitMessage& message);
  // The most accepted messages held at once (RELVANE_ASYNC_QUEUE_MAX in the service).
  void setAsyncQueueMax(size_t maxMessages);
  // Messages waiting for a free worker above which a new async request waits (at most a second)
  // before it is admitted; 0, the client's default, never waits (RELVANE_ASYNC_PACING_BACKLOG).
  void setAsyncPacingBacklog(size_t messages);
  // Async requests waiting for the backlog to shrink.
  size_t pacedRequestCount() const;

  // The store queued messages go through; call before the loop starts, then it stays fixed.
  void attachStore(std::shared_ptr<MessageStore> store);
  // For a service whose store could not be opened: from then on queueMessages refuses every request
  // with kStoreUnavailable instead of queueing messages nothing would keep.
  void refuseUnstoredMessages();
  // Queues every message the store holds as queued or sending (after a restart); returns how many.
  // They count against the queue's maximum, which does not refuse them: they were accepted before.
  // When part of an embedded store cannot be read, what could be is queued and a message worker
  // reads the rest later (after 1 s, doubling up to a minute while it keeps failing).
  size_t resumeStoredMessages();
  // Counts of the attached store (zeros without one). unsent() is what waits to go out.
  StoreCounts storeCounts();

  // Called on the loop thread for every submit_sm_resp; public for tests.
  void handleSubmitSMResp(uint32_t sequenceNumber, uint32_t status, const std::string& messageId);

  void getWorkerStats(int& current, int& target, int& min, int& max, size_t& queueSize);
  int connectedSessionCount();
  // A bound transmitter session that can carry the account's messages ("": any account's).
  bool hasBoundSessionFor(const std::string& systemId);
  bool isReady();
  size_t pendingCount();
  // Thread handles the pool holds, exited ones not yet joined included.
  size_t workerThreadCount();
  size_t slotCount();
  // Slots, open and bound transmitter sessions of each account; takes the loop's two locks.
  std::vector<AccountSessionCount> sessionsByAccount();
  // Reserves the account's first free bound session (waiting for spacing); null when none is bound.
  std::shared_ptr<SMPPSessionClient> selectBestSessionForSystemId(const std::string& systemId);
  // Parts waiting to be sent again.
  size_t retryCount();
  // Runs one scaling decision now if the check interval has passed; public for tests.
  void checkAndScaleWorkers();

 private:
  // Reads the file's accounts and settings and registers them; false (logged) when nothing loaded.
  bool loadAccounts(bool loadConfig, const std::string& configPath);
  // One admitted message's place in the admission count, shared by whatever of it is still queued
  // (with a store, one task per destination); the last holder gives the place back.
  struct AdmissionHold {
    explicit AdmissionHold(AsyncAdmission& admission) : admission(admission) {}
    AdmissionHold(const AdmissionHold&) = delete;
    AdmissionHold& operator=(const AdmissionHold&) = delete;
    ~AdmissionHold() { admission.release(); }
    AsyncAdmission& admission;
  };
  // A request's messages split per destination while the store writes them.
  struct AdmittedRequest {
    size_t messageCount = 0;
    std::vector<SubmitMessage> singles;  // one per destination
    std::vector<size_t> ofMessage;       // index of each single's request message
  };
  // queueMessagesAsync once the request may go on: the queue's maximum, then the store.
  void admitMessages(const std::vector<SubmitMessage>& messages, QueueCallback done);
  // After the store answered an admission: queue the singles (or give their places back).
  QueueOutcome finishAdmission(AdmittedRequest& request, StoreResult result, const std::vector<uint64_t>& ids);
  // What one pool task sends.
  struct QueuedMessage {
    SubmitMessage message;
    uint64_t storeId = 0;       // its stored message (one destination); 0 when not stored
    uint64_t admittedAtUs = 0;  // when it was accepted, for the maximum age
    std::shared_ptr<AdmissionHold> hold;
  };
  // Parts of a stored message still awaiting their answer.
  struct StoredProgress {
    int partsLeft = 0;
  };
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
  // With `wouldWait` given it never waits and takes only an idle session: null with *wouldWait set
  // when no bound session is outside its interval and pause with nothing outstanding and a socket
  // the SMSC is emptying.
  SessionPtr reserveSession(const std::string& systemId, SessionScope scope, uint64_t deadlineUs = 0,
                            bool* throttled = nullptr, bool* wouldWait = nullptr);
  bool isBoundTransmitter(const SMPPSessionClient& session) const;
  // Bound, and of the account when the scope is one; `accounts` by smscId, as the loop keeps them.
  bool carries(const SMPPSessionClient& session, const std::map<uint64_t, SMSCAccount>& accounts,
               const std::string& systemId, SessionScope scope) const;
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
  // The session's pduTimeout in microseconds (0 for a negative one): how long it waits for an answer.
  static uint64_t answerWaitUsOf(const SMPPSessionClient& session);
  // How long a part waits before it is sent again after the SMSC answered it with a temporary
  // error `earlierRefusals` times before: queueRetryUs, doubling to throttlePauseMaxUs.
  uint64_t refusalBackoffUs(int earlierRefusals) const;
  // Takes a part out of `pending` for another try, or reports the status when its time is up.
  // Caller holds pendingLock; true when the part went to `retries`.
  bool retryLater(PendingSubmit entry, uint32_t status, uint64_t notBeforeUs);
  // The session has ended: its unanswered parts are sent again (queued) or failed (synchronous).
  void settleLostSubmits(SMPPSessionClient& session);
  void resubmissionThread();
  void resubmit(PendingSubmit entry);

  // Workers. Sends what it can; the destinations still waiting for a bound session go back to
  // the pool, parked for queueRetryUs. The message leaves the admission count once nothing of it
  // is queued any more (its hold is dropped here, not whenever the pool frees the task).
  void processMessage(QueuedMessage& item);
  bool pastMaximumAge(const QueuedMessage& item) const;
  // The rest of processMessage once the store has answered the message's claim.
  void sendClaimedMessage(QueuedMessage& item, StoreResult claim);
  // Asks for the claim without waiting for the disk or Redis; the message goes on in
  // sendClaimedMessage, ahead of the queue, on whichever worker is free when the claim is stored.
  // False (nothing asked, the item untouched) when kMaxClaimsInFlight claims are unanswered or the
  // client is stopping: a worker then waits for its claim as before. Called by workers, and by the
  // store's own thread for messages it has just admitted.
  bool claimStoredAsync(QueuedMessage& item);
  // A worker's task: sends every message whose claim was answered since the last such task.
  void sendClaimedMessages();
  AutoScalingWorkerPool::Task messageTask(QueuedMessage item);
  // Puts a message (back) into the pool, due at notBeforeUs (0: now).
  void parkMessage(QueuedMessage item, uint64_t notBeforeUs);
  // When a stored message that found no bound session at all is taken up again: at its maximum
  // age, at most kUnboundParkMaxUs from now (a bind makes it due at once), at least queueRetryUs.
  uint64_t unboundParkUntil(uint64_t admittedAtUs) const;
  static constexpr uint64_t kUnboundParkMaxUs = 60ULL * 1000000ULL;
  // The final outcome of one part of a stored message: done once every part got status 0, failed
  // at the first other status, except a temporary one while stopping (left for the next start).
  // Caller holds pendingLock.
  void settleStoredPart(uint64_t storeId, uint32_t status, const std::string& messageId);
  // Makes a stored message "sending" on disk before any of it is written: kOk to send;
  // kUnavailable, park it; kTakenElsewhere (shared store), drop this copy.
  StoreResult claimStored(const QueuedMessage& item);
  // Queues stored messages taken for this node (after a restart, or from the shared queue), each
  // due at its not-before time; returns how many. `function` names the caller in log lines.
  size_t queueTakenMessages(const std::vector<StoredMessage>& taken, const char* function);
  // Shared store: gives a message this node cannot send back to the queue for any node, and lets
  // go of the local copy.
  void handBackShared(QueuedMessage& item, uint32_t status);

  // The shared store's consumer (shared_store_consumer.cpp): takes messages of the accounts bound
  // here from the shared queue, about as many as the bound sessions can send soon.
  void startSharedStoreConsumer();
  void wakeSharedStoreConsumer();
  void stopSharedStoreConsumer();
  void sharedStoreConsumerThread();
  // The accounts with a bound transmitter session here, plus "" (any account) when there is one.
  std::vector<std::string> boundAccounts(size_t& windowRoom);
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

  std::shared_ptr<MessageStore> store_;  // set by attachStore before the loop starts, then fixed
  std::atomic<bool> storeMissing_{false};  // set by refuseUnstoredMessages
  // The wait before the next read of stored messages that could not be read; 0 before a failure.
  // Used by one resumeStoredMessages at a time: each failed one schedules the next.
  uint64_t resumeRetryUs_ = 0;
  static constexpr uint64_t kResumeRetryMaxUs = 60ULL * 1000000ULL;

  std::mutex pendingLock;
  std::map<uint32_t, PendingSubmit> pending;  // guarded by pendingLock
  std::unordered_map<uint64_t, StoredProgress> storedProgress;  // by store id; guarded by pendingLock
  SubmitResponseCallback responseCallback;    // guarded by pendingLock
  std::condition_variable sweeperWake;
  std::thread sweeper;

  std::mutex retryLock;
  std::multimap<uint64_t, PendingSubmit> retries;  // by notBeforeUs; guarded by retryLock
  std::condition_variable retryWake;
  std::thread resubmitter;

  std::mutex consumerLock;
  std::condition_variable consumerWake;
  bool consumerWoken = false;  // guarded by consumerLock
  std::thread consumer;        // runs only with a shared store

  AsyncAdmission admission;
  // Reads messagePool, declared after it: its thread looks only while requests wait, and the
  // destructor stops it before the pool goes.
  AdmissionPacer pacer{[this] { return messagePool.dueCount(); }};
  // Admissions the store has not answered yet; the destructor waits for them, since their
  // follow-up uses the pool and the counts.
  std::mutex admittingLock;
  std::condition_variable admissionsFinished;
  size_t admitting = 0;  // guarded by admittingLock
  // Claims asked for without waiting and not yet answered; the destructor waits for them, since
  // their answer pushes to the pool. Bounded so that one commit does not carry so many claims that
  // the admissions sharing it wait long. claimingLock comes before the pool's lock.
  static constexpr size_t kMaxClaimsInFlight = 64;
  std::mutex claimingLock;
  std::condition_variable claimsFinished;
  size_t claiming = 0;  // guarded by claimingLock
  std::deque<std::pair<QueuedMessage, StoreResult>> claimedReady;  // answered claims; guarded by claimingLock
  // Declared last: destroyed (its workers joined) first, while everything a task touches lives.
  AutoScalingWorkerPool messagePool;
};

// True for a destination that failed only for want of a bound session (or whose first part could
// not be written), so a queued message may try it again later without duplicating anything.
bool isRetryableSubmitFailure(const DestinationResult& result);
