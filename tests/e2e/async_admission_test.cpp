// The bound of the asynchronous queue, seen by a client with curl: requests are queued up to the
// maximum, the next is refused with 503 QUEUE_FULL, a batch that does not fit is refused whole,
// and once the account's session binds exactly the accepted messages reach the SMSC.
#include <set>

#include "e2e/gateway_fixture.h"

namespace e2e {
namespace {

// The account the requests come from: its password is not the one the simulator knows, so its
// session cannot bind and nothing drains until the simulator accepts any account.
constexpr const char* kParkedPassword = "later";

TEST_F(GatewayTest, AsyncQueueAdmitsUpToItsMaximumAndRefusesTheRestWhole) {
  // A second account that binds at once keeps the gateway ready, so the async routes answer.
  startSimulator({}, {"--account", "keeper:pw"});
  const json keeper = {{"smscId", 2},
                       {"port", smppPort_},
                       {"systemId", "keeper"},
                       {"password", "pw"},
                       {"bindQuantityTxMin", 1}};
  startService({{"RELVANE_ASYNC_QUEUE_MAX", "5"}}, {{"password", kParkedPassword}}, json::array({keeper}));
  waitHealthy();

  auto single = [](const std::string& to) {
    return json{{"from", "1"}, {"to", to}, {"text", "q"}, {"async", true}};
  };
  auto batch = [](const std::vector<std::string>& destinations) {
    json messages = json::array();
    for (const std::string& to : destinations) messages.push_back({{"from", "1"}, {"to", to}, {"text", "b"}});
    return json{{"async", true}, {"messages", messages}};
  };
  const std::string queueFull =
      R"({"error":"Message queue full, nothing of the request was queued; try again )"
      R"(later","error_code":"QUEUE_FULL","success":false})";
  struct Step {
    const char* what;
    json document;
    const char* route;
    const char* status;        // status line of the answer
    std::string expectedBody;  // exact
  };
  const std::vector<Step> steps = {
      {"first single", single("901"), "/v1/sms/submit", "HTTP/1.1 200 OK",
       R"({"async":true,"destinations":1,"message":"Message queued for processing","success":true})"},
      {"batch of two", batch({"902", "903"}), "/v1/sms/batch", "HTTP/1.1 200 OK",
       R"({"async":true,"message":"Batch messages queued for processing","message_count":2,"success":true})"},
      {"batch of three, one too many", batch({"904", "905", "906"}), "/v1/sms/batch",
       "HTTP/1.1 503 Service Unavailable", queueFull},
      {"batch of two fills the queue", batch({"907", "908"}), "/v1/sms/batch", "HTTP/1.1 200 OK",
       R"({"async":true,"message":"Batch messages queued for processing","message_count":2,"success":true})"},
      {"single into a full queue", single("909"), "/v1/sms/submit", "HTTP/1.1 503 Service Unavailable",
       queueFull},
      {"batch of one into a full queue", batch({"910"}), "/v1/sms/batch", "HTTP/1.1 503 Service Unavailable",
       queueFull},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string answer =
        runCurl({"-u", std::string(kSystemId) + ":" + kParkedPassword, "-H", "Content-Type: application/json",
                 "--data-binary", step.document.dump(), url(step.route)});
    EXPECT_EQ(answer.rfind(step.status, 0), 0u) << answer;
    EXPECT_EQ(body(answer), step.expectedBody);
  }
  EXPECT_TRUE(recordedSubmits().empty());
  // The refusals were said in the log too, not only to the client.
  EXPECT_TRUE(
      service_->waitForStdout("Message queue full: 3 messages refused, 3 held of at most 5", kStartBound));

  simulatorBehaviour({{"any_account", true}});
  ASSERT_TRUE(waitForSubmits(5)) << service_->stdoutText();
  // Room again once the queue has drained: the bound counts what is held, not what was ever taken.
  ASSERT_TRUE(waitUntil(
      [&] {
        return runCurl({"-u", std::string(kSystemId) + ":" + kParkedPassword, "-H",
                        "Content-Type: application/json", "--data-binary", single("911").dump(),
                        url("/v1/sms/submit")})
                   .rfind("HTTP/1.1 200 OK", 0) == 0;
      },
      kStartBound, milliseconds(100)));
  ASSERT_TRUE(waitForSubmits(6));
  std::this_thread::sleep_for(milliseconds(500));  // anything refused that leaked would show by now
  std::multiset<std::string> destinations;
  for (const json& submit : recordedSubmits()) destinations.insert(submit.value("destination_addr", ""));
  EXPECT_EQ(destinations, (std::multiset<std::string>{"901", "902", "903", "907", "908", "911"}));
}

}  // namespace
}  // namespace e2e
