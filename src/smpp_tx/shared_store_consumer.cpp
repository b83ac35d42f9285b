// The consumer of a shared message store: with several nodes on one queue, a node takes messages
// only for the accounts it has a bound transmitter session for, and only about as many as those
// sessions can have outstanding in the next moments, so that a node with a slow or lost link does
// not hoard what the others could send. The room is shared evenly between the accounts first
// (fair_take.h). What it takes is queued like messages resumed after a restart.
#include <algorithm>
#include <chrono>
#include <set>

#include "config/slot_key.h"
#include "log/app_log.h"
#include "smpp_tx/fair_take.h"
#include "smpp_tx/smpp_submit_sm_client.h"
#include "thread/thread_name.h"

namespace {

// A node takes up to this many windows' worth of each bound session.
constexpr size_t kWindowsTaken = 3;
// The share of a session whose window is unlimited (0).
constexpr size_t kUnlimitedWindowShare = 10;
// How long the consumer rests when there was nothing to take (admissions here wake it at once).
constexpr auto kIdlePause = std::chrono::milliseconds(200);
// How long it rests when the store did not answer; the store paces its own reconnects.
constexpr auto kUnavailablePause = std::chrono::milliseconds(500);

}  // namespace

void SMPPSubmitSMClient::startSharedStoreConsumer() {
  if (consumer.joinable()) return;
  consumer = std::thread(&SMPPSubmitSMClient::sharedStoreConsumerThread, this);
}

void SMPPSubmitSMClient::wakeSharedStoreConsumer() {
  {
    std::lock_guard<std::mutex> lock(consumerLock);
    consumerWoken = true;
  }
  consumerWake.notify_all();
}

void SMPPSubmitSMClient::stopSharedStoreConsumer() {
  wakeSharedStoreConsumer();
  if (consumer.joinable()) consumer.join();
}

std::vector<std::string> SMPPSubmitSMClient::boundAccounts(size_t& windowRoom) {
  std::set<std::string> accounts;
  windowRoom = 0;
  loop_.withSessionsAndAccounts(
      [&](const std::vector<SessionPtr>& sessions, const std::map<uint64_t, SMSCAccount>& byId) {
        for (const SessionPtr& session : sessions) {
          if (!isBoundTransmitter(*session)) continue;
          auto account = byId.find(smscIdOfSlot(session->slotKey));
          if (account == byId.end()) continue;
          accounts.insert(account->second.systemId);
          const int window = session->submitWindow;
          windowRoom += kWindowsTaken * (window > 0 ? static_cast<size_t>(window) : kUnlimitedWindowShare);
        }
      });
  // Messages admitted without an account go out on any session.
  if (!accounts.empty()) accounts.insert("");
  return std::vector<std::string>(accounts.begin(), accounts.end());
}

void SMPPSubmitSMClient::sharedStoreConsumerThread() {
  nameThisThread("store-consumer");
  while (!stopFlag.load()) {
    size_t windowRoom = 0;
    const std::vector<std::string> accounts = boundAccounts(windowRoom);
    // Messages taken but not yet handed to a session count against the room.
    const size_t held = admission.heldCount();
    auto pause = kIdlePause;
    if (!accounts.empty() && windowRoom > held) {
      std::vector<StoredMessage> taken;
      const StoreResult result = takeDueFairly(*store_, accounts, windowRoom - held, taken);
      // What was taken before a failure is held by this node: it is queued all the same.
      if (result != StoreResult::kOk) pause = kUnavailablePause;
      if (!taken.empty()) {
        const size_t queued = queueTakenMessages(taken, "sharedStoreConsumerThread");
        appLog(FINE, this, component, "sharedStoreConsumerThread", "Took %lu messages from the shared queue",
               static_cast<unsigned long>(queued));
        // More may be waiting: look again as soon as the sessions have room.
        if (result == StoreResult::kOk) pause = std::chrono::milliseconds(5);
      }
    }
    std::unique_lock<std::mutex> lock(consumerLock);
    consumerWake.wait_for(lock, pause, [&] { return consumerWoken || stopFlag.load(); });
    consumerWoken = false;
  }
}
