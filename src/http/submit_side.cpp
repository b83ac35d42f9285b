#include "http/submit_side.h"

namespace {

class ProcessSubmitSide : public SubmitSide {
 public:
  ProcessSubmitSide() : client_(SMPPSubmitSMClient::getInstance()) {}

  bool isReady() override { return client_.isReady(); }
  int connectedSessionCount() override { return client_.connectedSessionCount(); }
  void getWorkerStats(int& current, int& target, int& min, int& max, size_t& queueSize) override {
    client_.getWorkerStats(current, target, min, max, queueSize);
  }
  void queueMessages(const std::vector<SubmitMessage>& messages, std::function<void(QueueOutcome)> done) override {
    client_.queueMessagesAsync(messages, std::move(done));
  }
  std::vector<DestinationResult> sendSMSToSessionsForSystemId(const SubmitMessage& message,
                                                              const std::string& systemId,
                                                              const SubmitHooks& hooks) override {
    return client_.sendSMSToSessionsForSystemId(message, systemId, hooks);
  }
  bool sendsWithoutWaiting() const override { return true; }

  CredentialCheck checkCredentials(const std::string& systemId, const std::string& password) override {
    // The loop registers every account before it opens its first session, so once a session is
    // bound the account list is complete and a "no" is final. Asked before that, it is not.
    const bool accountsComplete = client_.connectedSessionCount() > 0;
    if (client_.validateCredentials(systemId, password)) return CredentialCheck::kAccepted;
    return accountsComplete ? CredentialCheck::kRejected : CredentialCheck::kAccountsNotLoaded;
  }

  void setResponseCallback(SubmitResponseCallback callback) override {
    client_.setResponseCallback(std::move(callback));
  }
  void startSessionThread(const std::string& configPath) override { client_.startSessionThread(configPath); }
  void stop() override { client_.stop(); }

 private:
  SMPPSubmitSMClient& client_;
};

}  // namespace

std::shared_ptr<SubmitSide> processSubmitSide() { return std::make_shared<ProcessSubmitSide>(); }
