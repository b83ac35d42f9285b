// An asynchronous request's outcome arrives on the store's thread, which knows nothing of the HTTP
// front: it may come after the listener and the endpoint are gone (an admission finishing during
// the stop's final flush). It must then be dropped, not written through freed loops.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/http_api_endpoint.h"
#include "http/raw_http_client.h"
#include "http/running_endpoint.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// Accepts every credential and keeps each asynchronous request's `done` for the test to call.
class HeldAnswersSubmitSide : public SubmitSide {
 public:
  bool isReady() override { return true; }
  int connectedSessionCount() override { return 1; }
  void getWorkerStats(int& current, int& target, int& min, int& max, size_t& queueSize) override {
    current = target = min = max = 1;
    queueSize = 0;
  }
  void queueMessages(const std::vector<SubmitMessage>&, std::function<void(QueueOutcome)> done) override {
    std::lock_guard<std::mutex> lock(mutex);
    held.push_back(std::move(done));
  }
  std::vector<DestinationResult> sendSMSToSessionsForSystemId(const SubmitMessage&, const std::string&,
                                                              const SubmitHooks&) override {
    return {};
  }
  CredentialCheck checkCredentials(const std::string&, const std::string&) override {
    return CredentialCheck::kAccepted;
  }
  void setResponseCallback(SubmitResponseCallback) override {}
  void startSessionThread(const std::string&) override {}
  void stop() override {}

  size_t heldCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return held.size();
  }
  std::vector<std::function<void(QueueOutcome)>> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(held);
  }

 private:
  std::mutex mutex;
  std::vector<std::function<void(QueueOutcome)>> held;
};

TEST(LateAsyncAnswer, AnOutcomeAfterTheEndpointStoppedIsDropped) {
  auto side = std::make_shared<HeldAnswersSubmitSide>();
  std::vector<std::function<void(QueueOutcome)>> answers;
  {
    HTTPAPIEndpoint endpoint(fastTestLimits(), ForwardingSettings{}, EndpointTiming{}, [side] { return side; });
    std::thread server([&endpoint] { endpoint.webserver(0); });
    ASSERT_TRUE(waitUntil([&] { return endpoint.listeningPort() != 0; }, 2000ms));
    RawHTTPClient client(endpoint.listeningPort());
    ASSERT_TRUE(client.connected());
    const std::string body = R"({"from":"1","to":"2","text":"t","async":true})";
    client.send("POST /v1/sms/submit HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YTpi\r\n"
                "Content-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(waitUntil([&] { return side->heldCount() == 1; }, 2000ms));
    webserverStopRequested = true;
    server.join();
    answers = side->take();
  }
  // The loops and the endpoint are destroyed; the outcome comes now, from another thread.
  ASSERT_EQ(answers.size(), 1u);
  std::thread late([&] { answers[0](QueueOutcome::kQueued); });
  late.join();
}

}  // namespace
