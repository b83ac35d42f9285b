// What the API endpoint needs from the submit side, as an interface: the process's
// SMPPSubmitSMClient in the service, a scripted stand-in in tests of the endpoint core.
//
// Thread safety: every operation is safe from any thread, as the submit client's are.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/credential_cache.h"
#include "smpp_tx/smpp_submit_sm_client.h"

class SubmitSide {
 public:
  virtual ~SubmitSide() = default;

  virtual bool isReady() = 0;
  virtual int connectedSessionCount() = 0;
  virtual void getWorkerStats(int& current, int& target, int& min, int& max, size_t& queueSize) = 0;
  // An asynchronous request's messages, all or none: queued (and stored, where a store is attached),
  // refused for want of room in the queue (nothing stored), or refused by the store (nothing queued).
  // `done` gets the outcome once, on this thread or (after a durable write) on the store's.
  virtual void queueMessages(const std::vector<SubmitMessage>& messages,
                             std::function<void(QueueOutcome)> done) = 0;
  virtual std::vector<DestinationResult> sendSMSToSessionsForSystemId(const SubmitMessage& message,
                                                                      const std::string& systemId,
                                                                      const SubmitHooks& hooks) = 0;
  // Whether sendSMSToSessionsForSystemId honours SubmitHooks::noWait (returns `would_wait` instead
  // of sleeping), so that an event loop may call it.
  virtual bool sendsWithoutWaiting() const { return false; }
  // kAccountsNotLoaded while a "no" could only mean that the accounts are not known yet.
  virtual CredentialCheck checkCredentials(const std::string& systemId, const std::string& password) = 0;
  virtual void setResponseCallback(SubmitResponseCallback callback) = 0;
  // Starts the submit loop, which loads the accounts from the file, on a detached thread.
  virtual void startSessionThread(const std::string& configPath) = 0;
  virtual void stop() = 0;
};

// The process's SMPPSubmitSMClient (created on the first call) behind the interface.
std::shared_ptr<SubmitSide> processSubmitSide();
