// SMPPSessionLoop: the one readiness loop behind both SMPP clients. It owns the connection slots
// (one per account, host and bind round) with their reconnect back-off, connects one due slot per
// spacing interval, binds, keeps sessions alive (timedCheck), reads every readable session in bulk,
// answers the link PDUs itself (bind responses, enquire_link, unbind) and hands every other PDU to
// its client through SessionLoopHooks. It ends sessions politely (unbind first) and tears them down.
//
// Thread safety: run() is the loop thread; it alone creates, reads and tears down sessions, and the
// hooks are called on it. addAccount, updateAccount, wake, the counts and the snapshot accessors are
// safe from any thread. Lock order: sessionsLock, then slotsLock. The loop itself never holds both at
// once; withSessionsAndAccounts takes both in that order for a caller that needs a consistent view.
// No send is made while holding either (sends take the session's own sendLock, a leaf).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/environment.h"
#include "config/smsc_account.h"
#include "smpp/host_resolver.h"
#include "smpp/reconnect_backoff.h"
#include "smpp/smpp_session.h"

using SessionPtr = std::shared_ptr<SMPPSessionClient>;

// One account's share of the loop, for the metrics: its slots and the sessions that hold them.
struct AccountSessionCount {
  std::string systemId;
  size_t slots = 0;  // configured connection slots
  size_t open = 0;   // sessions in the list: connecting, binding, bound or unbinding
  size_t bound = 0;  // of those, the ones the client counts as bound
};

// Timings of the loop; each client maps its own timing struct onto this one.
struct SessionLoopTiming {
  ReconnectBackoff reconnect;                     // waits after failed connects and binds
  JitterSource jitter = defaultJitterSource();    // spreads those waits; tests fix it
  uint64_t unbindWaitUs = 1000000;                // longest wait for unbind_resp before closing
  uint64_t connectSpacingUs = 1000000;            // at most one new connection per this interval
  uint64_t bindDeadlineUs = 30000000;             // bind response expected within this after connect
  uint64_t retryAfterLastingSessionUs = 3000000;  // earliest retry of a slot after a lasting session ended
  uint64_t statsIntervalUs = 5000000;             // between two session count lines
  uint64_t readBudgetUs = 1000000;                // one session's reading per loop pass
  uint64_t pduReadTimeoutUs = kDefaultPduReadTimeoutUs;  // first byte of a PDU to its last
  int connectingWaitMs = 10;  // readiness wait bound while a connect is in progress
};

// A connection slot: one session's place, with its back-off state.
struct SessionSlot {
  SMSCAccount account;         // copy of the account with `host` set to the slot's host
  uint64_t nextAttemptAt = 0;  // microseconds since the epoch
  uint64_t attemptCount = 0;   // connects since the last bind that lasted (ReconnectBackoff::stableBindUs)
  bool slotActive = false;     // a session, connecting, bound or unbinding, holds the slot
};

// Words that make the loop's log lines read as each client's own: the submit side says "TX " where
// the receive side says nothing, and "TX session " where a line names the session being opened.
struct SessionLoopWords {
  const char* side = "";     // "TX " or ""
  const char* session = "";  // "TX session " or ""
};

enum class PDUOutcome {
  kHandled,     // the client dealt with it
  kNotHandled,  // a request gets generic_nack, a response is only activity
  kEndSession,  // tear the session down now
};

// What differs between the clients. Every hook runs on the loop thread.
class SessionLoopHooks {
 public:
  virtual ~SessionLoopHooks() = default;
  // Any PDU but the bind responses, enquire_link(_resp) and unbind(_resp), which the loop answers.
  virtual PDUOutcome handlePDU(const SessionPtr& session, uint64_t nowUs) = 0;
  // A bind response said yes.
  virtual void onBound(const SessionPtr&) {}
  // The session is closed and about to leave its slot: no response will come for what it sent.
  virtual void onSessionEnded(SMPPSessionClient&) {}
  // The periodic session count line.
  virtual void logStatsLine(size_t sessionCount, size_t slotCount) = 0;
  // At stop, PDUs read while waiting for the unbind answers (unbind_resp excepted). Default: dropped.
  virtual void handlePDUWhileStopping(const SessionPtr&) {}
};

class SMPPSessionLoop {
 public:
  // `owner` and `component` name the client in log lines; `stopFlag` ends run() within one pass
  // (call wake() after setting it for an immediate end).
  SMPPSessionLoop(const void* owner, const char* component, SessionLoopHooks& hooks, SessionLoopWords words,
                  int bindMode, SessionLoopTiming timing, const std::atomic<bool>& stopFlag);
  ~SMPPSessionLoop();
  SMPPSessionLoop(const SMPPSessionLoop&) = delete;
  SMPPSessionLoop& operator=(const SMPPSessionLoop&) = delete;

  // Runs until stopFlag, then unbinds every bound session (bounded by unbindWaitUs) and closes all.
  void run();
  // Interrupts the readiness wait: a new account, a stop.
  void wake();

  // Applies an update to an account already registered (true), or does nothing (false).
  bool updateAccount(const SMSCAccount& account);
  // Registers the account and its slots: `rounds` times over `hosts`, each slot a copy of
  // `slotTemplate` with the slot's host. At most kSlotsPerAccount slots; beyond that a WARNING
  // from `function` names how many `sessionKind` sessions are opened.
  void addAccount(const SMSCAccount& account, const SMSCAccount& slotTemplate, int rounds,
                  const std::vector<std::string>& hosts, const char* function, const char* sessionKind);

  size_t sessionCount();
  size_t slotCount();
  std::vector<SessionPtr> sessionsSnapshot();
  // Calls `visit` with the sessions (creation order) and the accounts by smscId, both locks held.
  void withSessionsAndAccounts(const std::function<void(const std::vector<SessionPtr>&,
                                                        const std::map<uint64_t, SMSCAccount>&)>& visit);
  // Per system_id (accounts sharing one are added up), in system_id order. `isBound` runs with
  // both locks held on every listed session, so it must only read the session's own fields.
  std::vector<AccountSessionCount> countSessionsByAccount(const std::function<bool(const SMPPSessionClient&)>& isBound);
  // True, with the account copied to `out`, when smscId is registered.
  bool findAccount(uint64_t smscId, SMSCAccount& out);
  // Calls `visit` for each account until it returns true; true when one did. Takes slotsLock.
  bool anyAccount(const std::function<bool(uint64_t smscId, const SMSCAccount&)>& visit);

  // Loop thread only. Closes the session, lets the client settle it, frees its slot with the back-off
  // its end calls for and drops it from the session list.
  void tearDown(const SessionPtr& session);
  // Loop thread only. The polite end: unbind first when bound (closing later on the answer or the
  // wait), else tearDown at once.
  void endSession(const SessionPtr& session, uint64_t nowUs);

 private:
  // One pass's phases.
  void connectDueSlot(uint64_t nowUs);
  void connectSlot(uint64_t slotKey, uint64_t nowUs);
  void checkSessions(uint64_t nowUs);
  void onConnected(const SessionPtr& session, uint64_t nowUs);
  void logStats(uint64_t nowUs);
  std::vector<SessionPtr> waitForReadable(uint64_t nowUs);
  int waitBoundMs(uint64_t nowUs);
  void readSession(const SessionPtr& session);
  bool dispatch(const SessionPtr& session, uint64_t nowUs);  // false: the session must go
  // When the slot may connect again after its session ended; caller holds slotsLock.
  void scheduleReconnect(uint64_t slotKey, SessionSlot& slot, uint64_t boundForUs, uint32_t bindStatus,
                         uint64_t nowUs);
  void shutdownSessions();
  bool isAdminDown(uint64_t slotKey);
  // The metrics' word for the sessions this loop opens.
  const char* sideLabel() const {
    return bindMode_ == kBindModeReceiver ? "receiver" : bindMode_ == kBindModeTransceiver ? "transceiver" : "transmitter";
  }

  const void* owner_;
  const char* component_;
  SessionLoopHooks& hooks_;
  const SessionLoopWords words_;
  const int bindMode_;
  const SessionLoopTiming timing_;
  const std::atomic<bool>& stopFlag_;
  int wakeFd_ = -1;  // eventfd; readable after wake()

  std::mutex sessionsLock;
  std::vector<SessionPtr> sessions;  // creation order; guarded by sessionsLock

  std::mutex slotsLock;
  std::map<uint64_t, SMSCAccount> accounts;  // smscId -> account; guarded by slotsLock
  std::map<uint64_t, SessionSlot> slots;     // slotKey -> slot ("smscset"); guarded by slotsLock

  HostResolver resolver_;                  // host names of the slots, looked up off this thread
  std::map<int, SessionPtr> sessionsByFd;  // loop thread only; ascending descriptor order
  uint64_t nextConnectAt = 0;              // us; loop thread only
  uint64_t lastStatsLineAt = 0;            // us; loop thread only
};
