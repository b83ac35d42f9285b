// SMPPSubmitSMClient: construction, accounts and slots, credentials and the readiness figures.
#include "smpp_tx/smpp_submit_sm_client.h"

#include "config/account_loader.h"
#include "config/host_list.h"
#include "config/slot_key.h"
#include "config/environment.h"
#include "log/app_log.h"
#include "store/store_environment.h"

namespace {

const WorkerPoolNames kMessagePoolNames{"message", "messageWorkerThread", "startMessageWorkers"};

// On this side the settings' interval paces destinations on a session; the scaling pace is timing.
WorkerPoolLimits messagePoolLimits(const WorkerPoolSettings& settings, uint64_t scaleCheckIntervalUs) {
  // The fourth field takes the timing's scaling interval, not settings.intervalUs.
  // applyWorkerSettings keeps intervalUs as the per-session submit spacing instead.
  return WorkerPoolLimits{settings.minWorkers, settings.maxWorkers, settings.queueThreshold, scaleCheckIntervalUs};
}

}  // namespace

SMPPSubmitSMClient& SMPPSubmitSMClient::getInstance() {
  // Never destroyed: the detached loop thread and the workers may outlive main's return.
  static SMPPSubmitSMClient* instance = [] {
    SubmitTiming timing;
    uint64_t maxAgeUs = 0;
    std::string error;  // start-up has refused a malformed value already
    // The environment value replaces the default maximum age only when it parses. Otherwise the
    // SubmitTiming default stays.
    if (messageMaxAgeUsFromEnvironment(maxAgeUs, error)) timing.queuedRetryMaxAgeUs = maxAgeUs;
    return new SMPPSubmitSMClient(std::move(timing));
  }();
  return *instance;
}

namespace {
// The loop gets only its own timing. cleanupRetryUs becomes its retryAfterLastingSessionUs.
SessionLoopTiming loopTiming(const SubmitTiming& timing) {
  SessionLoopTiming loop;
  loop.reconnect = timing.reconnect;
  loop.jitter = timing.jitter;
  loop.unbindWaitUs = timing.unbindWaitUs;
  loop.connectSpacingUs = timing.connectSpacingUs;
  loop.bindDeadlineUs = timing.bindDeadlineUs;
  loop.retryAfterLastingSessionUs = timing.cleanupRetryUs;
  loop.statsIntervalUs = timing.statsIntervalUs;
  loop.readBudgetUs = timing.readBudgetUs;
  loop.pduReadTimeoutUs = timing.pduReadTimeoutUs;
  return loop;
}
}  // namespace

// Members are initialised in declaration order, so timing_ exists before loop_ and messagePool
// read it. Both must read timing_, since the parameter has been moved from by then. loop_ keeps a
// reference to stopFlag.
SMPPSubmitSMClient::SMPPSubmitSMClient(SubmitTiming timing)
    : timing_(std::move(timing)),
      loop_(this, component, *this, SessionLoopWords{"TX ", "TX session "}, kBindModeTransmitter, loopTiming(timing_),
            stopFlag),
      admission(kDefaultAsyncQueueMax),
      messagePool(this, component, kMessagePoolNames,
                  messagePoolLimits(kMessageWorkerDefaults, timing_.scaleCheckIntervalUs), timing_.initialWorkers) {
  // The threads start in the body, after every member they touch (retries, pending, the pool) has
  // been constructed.
  sweeper = std::thread(&SMPPSubmitSMClient::sweeperThread, this);
  resubmitter = std::thread(&SMPPSubmitSMClient::resubmissionThread, this);
  messagePool.start();
}

// The shutdown order matters. In-flight admissions and claims push into the pool, so they are
// drained first. The sweeper and resubmitter are notified under their own locks, so a thread that
// has just checked stopFlag cannot miss the wake. The pool stops last.
SMPPSubmitSMClient::~SMPPSubmitSMClient() {
  stopFlag = true;
  // Requests held back by the pacer go on now; their admissions are then waited for below.
  pacer.stop();
  {
    std::unique_lock<std::mutex> lock(admittingLock);
    admissionsFinished.wait(lock, [this] { return admitting == 0; });
  }
  {
    std::unique_lock<std::mutex> lock(claimingLock);
    claimsFinished.wait(lock, [this] { return claiming == 0; });
  }
  stopSharedStoreConsumer();
  {
    std::lock_guard<std::mutex> lock(pendingLock);
    sweeperWake.notify_all();
  }
  if (sweeper.joinable()) sweeper.join();
  {
    std::lock_guard<std::mutex> lock(retryLock);
    retryWake.notify_all();
  }
  if (resubmitter.joinable()) resubmitter.join();
  messagePool.stop();
}

bool SMPPSubmitSMClient::loadAccounts(bool loadConfig, const std::string& configPath) {
  std::vector<SMSCAccount> records;
  WorkerPoolSettings settings = kMessageWorkerDefaults;
  // With loadConfig false the loader is never called and the function returns false.
  if (!loadConfig || !loadSubmitSideAccounts(this, configPath, records, settings)) {
    appLog(WARNING, this, component, "run", "No configuration loaded. Exiting.");
    return false;
  }
  // The pool settings are applied before any account is registered, so the loop starts with them.
  applyWorkerSettings(settings);
  for (const SMSCAccount& account : records) registerAccount(account, hostList);
  return true;
}

void SMPPSubmitSMClient::run(bool loadConfig, const std::string& configPath) {
  // When nothing was loaded, run returns at once without running the loop.
  if (loadAccounts(loadConfig, configPath)) runLoop();
}

void SMPPSubmitSMClient::startSessionThread(const std::string& configPath) {
  // The accounts are registered before this returns: the HTTP API starts right after, and must not
  // refuse valid credentials in the moment before the loop thread would have read them.
  if (loadAccounts(true, configPath)) std::thread(&SMPPSubmitSMClient::runLoop, this).detach();
}

// stop only signals the threads and does not join any of them. The destructor waits for the
// threads it owns.
void SMPPSubmitSMClient::stop() {
  stopFlag = true;
  wakeSharedStoreConsumer();
  loop_.wake();
}

void SMPPSubmitSMClient::registerAccount(const SMSCAccount& account, const std::vector<std::string>& hosts) {
  // A known smscId only has its account replaced, and no new slots are added.
  if (loop_.updateAccount(account)) return;
  SMSCAccount slotTemplate = account;
  slotTemplate.bindQuantityTrxMin = 0;
  slotTemplate.bindQuantityTrxMax = 0;
  // Transceiver binds are zeroed on this side. A transmitter minimum of 0 becomes exactly one
  // session. For example, min 0 / max 5 becomes 1 / 1, while min 2 / max 4 is kept.
  if (slotTemplate.bindQuantityTxMin == 0) {
    slotTemplate.bindQuantityTxMin = 1;
    slotTemplate.bindQuantityTxMax = 1;
  }
  loop_.addAccount(account, slotTemplate, slotTemplate.bindQuantityTxMin, hosts, "registerAccount", "transmitter");
}

void SMPPSubmitSMClient::applyWorkerSettings(const WorkerPoolSettings& settings) {
  submitIntervalUs = settings.intervalUs;
  messagePool.configure(messagePoolLimits(settings, timing_.scaleCheckIntervalUs), settings.initialWorkers);
}

void SMPPSubmitSMClient::setResponseCallback(SubmitResponseCallback callback) {
  // The callback is set under pendingLock because it is invoked with that lock held.
  std::lock_guard<std::mutex> lock(pendingLock);
  responseCallback = std::move(callback);
}

bool SMPPSubmitSMClient::validateCredentials(const std::string& systemId, const std::string& password) {
  // Both system_id and password must match exactly. The first matching account ends the search.
  const bool valid = loop_.anyAccount([&](uint64_t smscId, const SMSCAccount& account) {
    if (account.systemId != systemId || account.password != password) return false;
    appLog(INFO, this, component, "validateCredentials", "Valid credentials for system_id: %s (SMSC ID: %lu)",
           systemId.c_str(), static_cast<unsigned long>(smscId));
    return true;
  });
  if (valid) return true;
  appLog(WARNING, this, component, "validateCredentials", "Invalid credentials for system_id: %s",
         systemId.c_str());
  return false;
}

bool SMPPSubmitSMClient::isBoundTransmitter(const SMPPSessionClient& session) const {
  // A send that failed on another thread marks the connection closed before the loop tears it
  // down; choosing it meanwhile would fail a destination that a live session could carry.
  return session.connection.connectState == kConnected && session.bindState == kBoundTransmitter &&
         !session.connection.closed;
}

int SMPPSubmitSMClient::connectedSessionCount() {
  int count = 0;
  // The count works on a snapshot, so no loop lock is held while checking sessions.
  for (const SessionPtr& session : loop_.sessionsSnapshot()) {
    if (isBoundTransmitter(*session)) ++count;
  }
  return count;
}

bool SMPPSubmitSMClient::carries(const SMPPSessionClient& session,
                                 const std::map<uint64_t, SMSCAccount>& accounts, const std::string& systemId,
                                 SessionScope scope) const {
  if (!isBoundTransmitter(session)) return false;
  // kAny accepts any bound session. kAccount also requires the slot's account to exist and carry
  // the same system_id.
  if (scope == SessionScope::kAny) return true;
  auto account = accounts.find(smscIdOfSlot(session.slotKey));
  return account != accounts.end() && account->second.systemId == systemId;
}

bool SMPPSubmitSMClient::hasBoundSessionFor(const std::string& systemId) {
  // An empty system_id means any account, so it returns true whenever any bound transmitter
  // exists.
  const SessionScope scope = systemId.empty() ? SessionScope::kAny : SessionScope::kAccount;
  bool found = false;
  loop_.withSessionsAndAccounts(
      [&](const std::vector<SessionPtr>& sessions, const std::map<uint64_t, SMSCAccount>& accounts) {
        for (const SessionPtr& session : sessions) {
          if (carries(*session, accounts, systemId, scope)) {
            found = true;
            break;
          }
        }
      });
  return found;
}

// A single bound transmitter session of any account makes the client ready.
bool SMPPSubmitSMClient::isReady() { return connectedSessionCount() >= 1; }

size_t SMPPSubmitSMClient::slotCount() {
  return loop_.slotCount();
}

std::vector<AccountSessionCount> SMPPSubmitSMClient::sessionsByAccount() {
  return loop_.countSessionsByAccount([this](const SMPPSessionClient& session) { return isBoundTransmitter(session); });
}
