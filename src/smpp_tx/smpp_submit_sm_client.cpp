// SMPPSubmitSMClient: construction, accounts and slots, credentials and the readiness figures.
#include "smpp_tx/smpp_submit_sm_client.h"

#include "config/account_loader.h"
#include "config/host_list.h"
#include "config/slot_key.h"
#include "log/app_log.h"
#include "store/store_environment.h"

SMPPSubmitSMClient& SMPPSubmitSMClient::getInstance() {
  // Never destroyed: the detached loop thread and the workers may outlive main's return.
  static SMPPSubmitSMClient* instance = [] {
    SubmitTiming timing;
    uint64_t maxAgeUs = 0;
    std::string error;  // start-up has refused a malformed value already
    if (messageMaxAgeUsFromEnvironment(maxAgeUs, error)) timing.queuedRetryMaxAgeUs = maxAgeUs;
    return new SMPPSubmitSMClient(std::move(timing));
  }();
  return *instance;
}

SMPPSubmitSMClient::SMPPSubmitSMClient(SubmitTiming timing) : timing_(std::move(timing)) {
  workersTarget = timing_.initialWorkers;
  sweeper = std::thread(&SMPPSubmitSMClient::sweeperThread, this);
  resubmitter = std::thread(&SMPPSubmitSMClient::resubmissionThread, this);
  startMessageWorkers();
}

SMPPSubmitSMClient::~SMPPSubmitSMClient() {
  stopFlag = true;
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
  std::vector<std::thread> stopping;
  {
    std::lock_guard<std::mutex> lock(queueLock);
    workersRunning = false;
    stopping.swap(workers);
  }
  queueReady.notify_all();
  for (std::thread& worker : stopping) worker.join();
}

void SMPPSubmitSMClient::run(bool loadConfig, const std::string& configPath) {
  std::vector<SMSCAccount> records;
  WorkerPoolSettings settings = kMessageWorkerDefaults;
  if (!loadConfig || !loadSubmitSideAccounts(this, configPath, records, settings)) {
    appLog(WARNING, this, component, "run", "No configuration loaded. Exiting.");
    return;
  }
  applyWorkerSettings(settings);
  for (const SMSCAccount& account : records) registerAccount(account, hostList);
  runLoop();
}

void SMPPSubmitSMClient::startSessionThread(const std::string& configPath) {
  std::thread(&SMPPSubmitSMClient::run, this, true, configPath).detach();
}

void SMPPSubmitSMClient::stop() { stopFlag = true; }

void SMPPSubmitSMClient::registerAccount(const SMSCAccount& account, const std::vector<std::string>& hosts) {
  std::lock_guard<std::mutex> lock(accountsLock);
  auto existing = accounts.find(account.smscId);
  if (existing != accounts.end()) {
    for (auto& [slotKey, slot] : smscset) {
      if (smscIdOfSlot(slotKey) == account.smscId) applyAccountUpdate(slot.account, account);
    }
    applyAccountUpdate(existing->second, account);
    existing->second.host = account.host;
    return;
  }
  accounts[account.smscId] = account;

  SMSCAccount slotTemplate = account;
  slotTemplate.bindQuantityTrxMin = 0;
  slotTemplate.bindQuantityTrxMax = 0;
  if (slotTemplate.bindQuantityTxMin == 0) {
    slotTemplate.bindQuantityTxMin = 1;
    slotTemplate.bindQuantityTxMax = 1;
  }
  uint64_t slotIndex = 0;
  for (int round = 0; round < slotTemplate.bindQuantityTxMin; ++round) {
    for (const std::string& host : hosts) {
      // The index lives in the low 8 bits of the key; a 257th slot would take the key of the
      // next smscId's first slot and its session would be counted under that other account.
      if (slotIndex >= kSlotsPerAccount) {
        appLog(WARNING, this, component, "registerAccount",
               "Account %lu: only the first %lu of %lu transmitter sessions are opened",
               static_cast<unsigned long>(account.smscId), static_cast<unsigned long>(kSlotsPerAccount),
               static_cast<unsigned long>(static_cast<uint64_t>(slotTemplate.bindQuantityTxMin) * hosts.size()));
        return;
      }
      Slot slot;
      slot.account = slotTemplate;
      slot.account.host = host;
      smscset[makeSlotKey(account.smscId, slotIndex)] = slot;
      ++slotIndex;
    }
  }
}

void SMPPSubmitSMClient::applyWorkerSettings(const WorkerPoolSettings& settings) {
  workersMin = settings.minWorkers;
  workersMax = settings.maxWorkers;
  queueThreshold = settings.queueThreshold;
  submitIntervalUs = settings.intervalUs;
  workersTarget = settings.initialWorkers;
  adjustWorkerCount();
}

void SMPPSubmitSMClient::setResponseCallback(SubmitResponseCallback callback) {
  std::lock_guard<std::mutex> lock(pendingLock);
  responseCallback = std::move(callback);
}

bool SMPPSubmitSMClient::validateCredentials(const std::string& systemId, const std::string& password) {
  std::lock_guard<std::mutex> lock(accountsLock);
  for (const auto& [smscId, account] : accounts) {
    if (account.systemId == systemId && account.password == password) {
      appLog(INFO, this, component, "validateCredentials",
             "Valid credentials for system_id: %s (SMSC ID: %lu)", systemId.c_str(),
             static_cast<unsigned long>(smscId));
      return true;
    }
  }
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
  std::lock_guard<std::mutex> lock(sessionsLock);
  int count = 0;
  for (const SessionPtr& session : sessions) {
    if (isBoundTransmitter(*session)) ++count;
  }
  return count;
}

bool SMPPSubmitSMClient::isReady() { return connectedSessionCount() >= 1; }

size_t SMPPSubmitSMClient::slotCount() {
  std::lock_guard<std::mutex> lock(accountsLock);
  return smscset.size();
}
