// The mobile-terminated path of the built service against the SMSC simulator: every document of
// the API byte for byte, message ids filed under the destination and part they were sent for, and
// the connection handling that real HTTP clients rely on.
#include <sys/socket.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "e2e/gateway_fixture.h"

namespace e2e {
namespace {

using std::chrono::steady_clock;

// Message ids of the record, by destination, in sequence (= part) order.
std::map<std::string, std::vector<std::string>> idsByDestination(const std::vector<json>& submits) {
  std::map<uint32_t, std::pair<std::string, std::string>> bySequence;
  for (const json& submit : submits) {
    bySequence[submit.at("sequence_number").get<uint32_t>()] = {submit.at("destination_addr").get<std::string>(),
                                                                 submit.at("message_id").get<std::string>()};
  }
  std::map<std::string, std::vector<std::string>> ids;
  for (const auto& [sequence, entry] : bySequence) ids[entry.first].push_back(entry.second);
  return ids;
}

std::string successBody(const std::string& requestId, const json& destinations) {
  return json{{"destinations", destinations},
              {"message", "Message submitted successfully"},
              {"request_id", requestId},
              {"success", true}}
      .dump();
}

TEST_F(GatewayTest, SyncSingleWithCurlGetsTheMessageIdOfTheSimulator) {
  startBoth();
  const std::string out = runCurl({"-u", "user:pass", "-H", "Content-Type: application/json", "--data-binary",
                                   R"({"from":"100","to":"4470","text":"hello"})", url("/v1/sms/submit")});
  const std::string text = body(out);
  const std::string id = requestIdOf(text);
  ASSERT_TRUE(isRequestId(id)) << out;
  ASSERT_TRUE(waitForSubmits(1));
  const auto ids = idsByDestination(recordedSubmits());
  const std::string expected = successBody(id, {{{"destination", "4470"}, {"message_ids", ids.at("4470")}, {"parts", 1}}});
  EXPECT_EQ(out, jsonHead(expected) + expected);
}

TEST_F(GatewayTest, MultiPartMessageListsEveryPartInOrder) {
  startBoth();
  const std::string longText(400, 'x');  // three parts of 153 characters
  const std::string response = submit({{"from", "100"}, {"to", "4471"}, {"text", longText}});
  const std::string text = body(response);
  // The simulator records a PDU after answering it, so the record may trail the HTTP answer.
  ASSERT_TRUE(waitForSubmits(3)) << response;
  const auto submits = recordedSubmits();
  ASSERT_EQ(submits.size(), 3u) << response;
  const auto ids = idsByDestination(submits);
  EXPECT_EQ(text, successBody(requestIdOf(text), {{{"destination", "4471"}, {"message_ids", ids.at("4471")}, {"parts", 3}}}));
}

TEST_F(GatewayTest, ResultsAnsweredOutOfOrderAreFiledUnderTheirOwnDestination) {
  startSimulator({"submit_reverse_window=2"});
  startService();
  waitHealthy();
  const std::string text = body(submit({{"from", "100"}, {"to", {"111", "222"}}, {"text", "hi"}}));
  ASSERT_TRUE(waitForSubmits(2)) << text;
  const auto submits = recordedSubmits();
  ASSERT_EQ(submits.size(), 2u) << text;
  const auto ids = idsByDestination(submits);
  EXPECT_NE(ids.at("111"), ids.at("222"));
  EXPECT_EQ(text, successBody(requestIdOf(text), {{{"destination", "111"}, {"message_ids", ids.at("111")}, {"parts", 1}},
                                                  {{"destination", "222"}, {"message_ids", ids.at("222")}, {"parts", 1}}}));
}

TEST_F(GatewayTest, SyncBatchAnswersOnceEveryMessageIsConfirmed) {
  startBoth();
  const json batch = {{"messages",
                       {{{"from", "1"}, {"to", "2"}, {"text", "a"}}, {{"from", "1"}, {"to", {"3", "4"}}, {"text", "b"}}}}};
  const std::string text = body(submit(batch, "/v1/sms/batch"));
  EXPECT_EQ(text, successBody(requestIdOf(text), json::array()));
  EXPECT_TRUE(waitForSubmits(3));
  EXPECT_EQ(recordedSubmits().size(), 3u);
}

TEST_F(GatewayTest, AsyncSingleAndBatchAnswerAtOnceAndSendLater) {
  startBoth();
  EXPECT_EQ(body(submit({{"from", "1"}, {"to", "2"}, {"text", "a"}, {"async", true}})),
            R"({"async":true,"destinations":1,"message":"Message queued for processing","success":true})");
  const json batch = {{"async", true},
                      {"messages",
                       {{{"from", "1"}, {"to", "3"}, {"text", "b"}}, {{"from", "1"}, {"to", {"4", "5"}}, {"text", "c"}}}}};
  EXPECT_EQ(body(submit(batch, "/sms/batch")),
            R"({"async":true,"message":"Batch messages queued for processing","message_count":2,"success":true})");
  EXPECT_TRUE(waitForSubmits(4));
}

// Every thread the service starts says what it is for, so `top -H` and a profile can tell them
// apart; only the main thread keeps the program's name.
TEST_F(GatewayTest, EveryThreadButTheMainOneIsNamed) {
  startBoth();
  EXPECT_NE(body(submit({{"from", "1"}, {"to", "2"}, {"text", "a"}})).find("\"success\":true"),
            std::string::npos);
  submit({{"from", "1"}, {"to", "3"}, {"text", "b"}, {"async", true}});
  ASSERT_TRUE(waitForSubmits(2));
  const std::string task = "/proc/" + std::to_string(service_->pid()) + "/task";
  std::multiset<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(task)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (entry.path().filename() == std::to_string(service_->pid())) {
      EXPECT_EQ(name, "relvane");
      continue;
    }
    EXPECT_NE(name, "relvane") << "thread " << entry.path().filename() << " has no name of its own";
    names.insert(name);
  }
  for (const char* expected : {"log-writer", "http-loop-0", "smpp-tx", "smpp-rx", "store-writer",
                               "store-answers", "message-worker", "DLR-worker", "MO-worker", "async-pacer"}) {
    EXPECT_GT(names.count(expected), 0u) << expected;
  }
}

TEST_F(GatewayTest, RefusedSubmissionEndsWithTheSMPPErrorDocument) {
  startSimulator({"submit_status=69"});
  startService();
  waitHealthy();
  const std::string text = body(submit({{"from", "1"}, {"to", {"2", "3"}}, {"text", "a"}}));
  EXPECT_EQ(text, R"({"error":"SMPP error: 69","error_code":"SMPP_ERROR","request_id":")" + requestIdOf(text) +
                      R"(","success":false})");
}

TEST_F(GatewayTest, UnansweredSubmissionEndsWithTheTimeoutDocument) {
  startSimulator({"submit_answer=false"});
  startService({{"RELVANE_REQUEST_TIMEOUT_MS", "1000"}});
  waitHealthy();
  const auto start = steady_clock::now();
  const std::string text = body(submit({{"from", "1"}, {"to", "2"}, {"text", "a"}}));
  const auto took = steady_clock::now() - start;
  EXPECT_EQ(text, R"({"error":"Request timeout","error_code":"TIMEOUT","request_id":")" + requestIdOf(text) +
                      R"(","success":false})");
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(8000));
}

TEST_F(GatewayTest, EachRequestEndsAtItsOwnDeadlineWhateverTheSweepInterval) {
  startSimulator({"submit_answer=false"});
  startService({{"RELVANE_REQUEST_TIMEOUT_MS", "1000"}, {"RELVANE_CLEANUP_INTERVAL_MS", "30000"}});
  waitHealthy();
  auto timed = [&](const std::string& to) {
    const auto start = steady_clock::now();
    const std::string text = body(submit({{"from", "1"}, {"to", to}, {"text", "a"}}));
    EXPECT_NE(text.find("\"TIMEOUT\""), std::string::npos) << text;
    return steady_clock::now() - start;
  };
  auto first = std::async(std::launch::async, timed, "2");
  std::this_thread::sleep_for(milliseconds(400));
  auto second = std::async(std::launch::async, timed, "3");
  for (auto* took : {&first, &second}) {
    const auto elapsed = took->get();
    EXPECT_GE(elapsed, milliseconds(1000));
    EXPECT_LT(elapsed, milliseconds(2500));  // not the 30 s of the sweep interval
  }
}

TEST_F(GatewayTest, RequestsQueuedBehindBusyWorkersStillEndAtTheirDeadline) {
  // The SMSC answers nothing: the window fills and every worker waits for room until its
  // request's deadline, while the other requests queue for a worker.
  startSimulator({"submit_answer=false"});
  startService({{"RELVANE_REQUEST_TIMEOUT_MS", "1000"}});
  waitHealthy();
  std::vector<std::future<milliseconds>> answers;
  for (int i = 0; i < 12; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      const auto start = steady_clock::now();
      const std::string base = std::to_string(5000 + 10 * i);
      const std::string text = body(
          submit({{"from", "1"}, {"to", {base + "1", base + "2", base + "3", base + "4"}}, {"text", "a"}}));
      // The time-out document, or "SMPP error: 69" for destinations the full window kept back.
      EXPECT_NE(text.find("\"success\":false"), std::string::npos) << text;
      return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    }));
  }
  for (auto& answer : answers)
    EXPECT_LT(answer.get(), milliseconds(2500)) << "not one time-out after another";
}

// A single message on an idle link is submitted by the event loop itself. When the link is busy
// after all (here: queued messages the SMSC never answers fill the window of 10), the request
// must go to a worker to wait for room, and the loop must go on serving everyone else meanwhile.
TEST_F(GatewayTest, AFullWindowSendsRequestsToTheWorkersAndTheLoopsKeepServing) {
  startSimulator({"submit_answer=false"});
  startService({{"RELVANE_REQUEST_TIMEOUT_MS", "1500"}});
  waitHealthy();
  for (int i = 0; i < 10; ++i) {
    const std::string queued =
        body(submit({{"from", "1"}, {"to", std::to_string(7000 + i)}, {"text", "a"}, {"async", true}}));
    ASSERT_NE(queued.find("\"success\":true"), std::string::npos) << queued;
  }
  ASSERT_TRUE(waitForSubmits(10));
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      return body(submit({{"from", "1"}, {"to", std::to_string(7100 + i)}, {"text", "a"}}));
    }));
  }
  std::this_thread::sleep_for(milliseconds(100));
  for (int i = 0; i < 6; ++i) {  // new connections, spread over every loop
    const auto start = steady_clock::now();
    const std::string health = body(exchange(get("/v1/health")));
    EXPECT_NE(health.find("healthy"), std::string::npos) << health;
    EXPECT_LT(steady_clock::now() - start, milliseconds(500)) << "a loop waited for the window";
  }
  // Kept back by the window until the deadline: "not sent", or the time-out when no worker was
  // free before it.
  for (auto& answer : answers) {
    const std::string text = answer.get();
    EXPECT_TRUE(text.find("\"TIMEOUT\"") != std::string::npos ||
                text.find("\"SMPP error: 69\"") != std::string::npos)
        << text;
  }
  EXPECT_EQ(recordedSubmits().size(), 10u);
}

TEST_F(GatewayTest, NothingToSendIsAnsweredAtOnce) {
  startBoth({{"RELVANE_REQUEST_TIMEOUT_MS", "60000"}});
  const auto start = steady_clock::now();
  const std::string single = body(submit({{"from", "1"}, {"to", json::array()}, {"text", "a"}}));
  EXPECT_EQ(single, successBody(requestIdOf(single), json::array()));
  const std::string batch = body(submit({{"messages", json::array()}}, "/v1/sms/batch"));
  EXPECT_EQ(batch, successBody(requestIdOf(batch), json::array()));
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
}

TEST_F(GatewayTest, WrongCredentialsGetTheExactChallenge) {
  startBoth();
  const std::string document =
      R"({"error":"Authentication required","error_code":"UNAUTHORIZED","message":"Valid SMPP credentials required in Authorization header","success":false})";
  const std::string expected = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"SMPP SMS API\"\r\n"
                               "Content-type: application/json\r\nContent-length: " +
                               std::to_string(document.size()) + "\r\n\r\n" + document;
  const std::string body = R"({"from":"1","to":"2","text":"a"})";
  for (const std::string authorization : {"Basic dXNlcjp3cm9uZw==", "basic dXNlcjpwYXNz", ""}) {
    SCOPED_TRACE(authorization);
    std::string request = "POST /v1/sms/submit HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n";
    if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(exchange(request), expected);
  }
  EXPECT_TRUE(recordedSubmits().empty());
}

TEST_F(GatewayTest, ValidationAndInternalErrors) {
  startBoth();
  struct Case {
    const char* target;
    std::string body;
    std::string expected;  // "<id>" stands for the request id of the answer
  };
  const std::vector<Case> cases = {
      {"/v1/sms/submit", R"({"from":"1","to":"2"})",
       R"({"error":"Missing required fields: from, to, text","error_code":"VALIDATION_ERROR","success":false})"},
      {"/v1/sms/submit", R"([1,2])",
       R"({"error":"Missing required fields: from, to, text","error_code":"VALIDATION_ERROR","success":false})"},
      {"/v1/sms/batch", R"({"messages":{}})",
       R"j({"error":"Missing required field: messages (array)","error_code":"VALIDATION_ERROR","success":false})j"},
      {"/v1/sms/batch", R"({"async":true,"messages":[{"from":"1","to":"2","text":"a"},{"from":"1","to":"2"}]})",
       R"({"error":"Each message must have: from, to, text","error_code":"VALIDATION_ERROR","success":false})"},
      {"/v1/sms/batch", R"({"messages":[{"from":"1","to":"2","text":"a"},{"from":"1","to":"2"}]})",
       R"({"error":"Each message must have: from, to, text","error_code":"VALIDATION_ERROR","request_id":"<id>","success":false})"},
      {"/v1/sms/submit", R"({"from":"1","to":"2","text":"a","async":true,"data_coding":"8"})",
       R"({"details":"[json.exception.type_error.302] type must be number, but is string","error":"Internal server error","error_code":"INTERNAL_ERROR","success":false})"},
      {"/v1/sms/submit", R"({"from":"1","to":"2","text":"a","async":1})",
       R"({"details":"[json.exception.type_error.302] type must be boolean, but is number","error":"Internal server error","error_code":"INTERNAL_ERROR","success":false})"},
      {"/v1/sms/submit", R"({"from":"1","to":[2],"text":"a"})",
       R"({"details":"[json.exception.type_error.302] type must be string, but is number","error":"Internal server error","error_code":"INTERNAL_ERROR","request_id":"<id>","success":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string response = exchange(postJSON(c.target, c.body));
    const std::string text = body(response);
    std::string expected = c.expected;
    if (const auto at = expected.find("<id>"); at != std::string::npos) expected.replace(at, 4, requestIdOf(text));
    EXPECT_EQ(response, jsonHead(expected) + expected);
  }
  EXPECT_TRUE(recordedSubmits().empty());
}

TEST_F(GatewayTest, HealthIsDegradedUntilATransmitterIsBound) {
  startSimulator({"bind_status=13"});
  startService();
  const std::string degraded = body(exchange(get("/v1/health")));
  const json health = json::parse(degraded);
  ASSERT_TRUE(isISOTimestamp(health.value("timestamp", ""))) << degraded;
  EXPECT_EQ(degraded, R"({"service":"HTTPAPIEndpoint","smpp_client":{"connected_sessions":0,"has_connections":false},)"
                      R"("status":"degraded","timestamp":")" + health.at("timestamp").get<std::string>() + R"("})");
  EXPECT_EQ(body(submit({{"from", "1"}, {"to", "2"}, {"text", "a"}})),
            R"({"error":"No SMPP sessions available","error_code":"SMPP_NO_SESSIONS","success":false})");
  simulatorBehaviour({{"bind_status", 0}});
  waitHealthy();
  const std::string healthy = body(exchange(get("/health")));
  EXPECT_NE(healthy.find(R"("smpp_client":{"connected_sessions":1,"has_connections":true},"status":"healthy")"),
            std::string::npos)
      << healthy;
}

TEST_F(GatewayTest, StatisticsDescribeTheSubmitSide) {
  startBoth();
  const std::string text = body(exchange(get("/v1/sms/stats")));
  const json stats = json::parse(text);
  const json& workers = stats.at("smpp_submit_client").at("message_workers");
  EXPECT_EQ(text, R"({"smpp_submit_client":{"connected_sessions":1,"has_connections":true,"message_queue_size":0,)"
                  R"("message_workers":{"current":)" + workers.at("current").dump() + R"(,"max":16,"min":2,"target":)" +
                      workers.at("target").dump() + R"(}},"success":true})");
}

TEST_F(GatewayTest, PlainAcknowledgementIsTwentyTwoBytesThenClose) {
  startBoth();
  RawHTTPClient client(httpPort_);
  client.send("GET /v1/sms/submit HTTP/1.1\r\nHost: t\r\nAuthorization: " + std::string(kBasicUserPass) + "\r\n\r\n");
  EXPECT_TRUE(client.readUntilClosed());
  EXPECT_EQ(client.buffered(), std::string("HTTP/1.1 200 OK\r\n\r\nOK\0", 22));
}

TEST_F(GatewayTest, KeepAliveAnswersPipelinedRequestsInOrder) {
  startBoth();
  RawHTTPClient client(httpPort_);
  const std::string one = R"({"from":"1","to":"21","text":"a"})";
  const std::string two = R"({"from":"1","to":"22","text":"b"})";
  client.send(postJSON("/v1/sms/submit", one) + postJSON("/v1/sms/submit", two) +
              "GET /v1/health HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string first = body(client.readResponse(15000));
  const std::string second = body(client.readResponse(15000));
  const std::string third = body(client.readResponse(15000));
  EXPECT_NE(first.find(R"("destination":"21")"), std::string::npos) << first;
  EXPECT_NE(second.find(R"("destination":"22")"), std::string::npos) << second;
  EXPECT_NE(third.find(R"("status":"healthy")"), std::string::npos) << third;
}

// A client that asks to close gets its worker-written answer and then the close at once, not after
// the idle time-out.
TEST_F(GatewayTest, ConnectionCloseEndsTheConnectionRightAfterAWorkerAnswer) {
  startBoth();
  RawHTTPClient client(httpPort_);
  client.send(postJSON("/v1/sms/submit", R"({"from":"1","to":"23","text":"a"})", "Connection: close\r\n"));
  const auto started = steady_clock::now();
  EXPECT_TRUE(client.readUntilClosed());
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_NE(client.buffered().find(R"("destination":"23")"), std::string::npos) << client.buffered();
}

TEST_F(GatewayTest, ExpectContinueWithCurlIsRoutedWithItsOwnCredentials) {
  startBoth();
  const std::string out =
      runCurl({"-u", "user:pass", "-H", "Content-Type: application/json", "-H", "Expect: 100-continue",
               "--data-binary", R"({"from":"100","to":"4480","text":"continue"})", url("/v1/sms/submit")});
  EXPECT_EQ(out.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << out;
  EXPECT_NE(out.find(R"("destination":"4480")"), std::string::npos) << out;
}

TEST_F(GatewayTest, BodyInSeveralSegmentsIsReadWhole) {
  startBoth();
  const std::string document = R"({"from":"1","to":"4490","text":"split"})";
  const std::string request = postJSON("/v1/sms/submit", document);
  RawHTTPClient client(httpPort_);
  const std::size_t cut = request.size() - 12;
  client.send(request.substr(0, cut));
  std::this_thread::sleep_for(milliseconds(100));
  client.send(request.substr(cut, 6));
  std::this_thread::sleep_for(milliseconds(100));
  client.send(request.substr(cut + 6));
  EXPECT_NE(body(client.readResponse(15000)).find(R"("destination":"4490")"), std::string::npos);
}

TEST_F(GatewayTest, IdleClientDoesNotDelayAnother) {
  startBoth();
  RawHTTPClient idle(httpPort_);
  idle.send("POST /v1/sms/submit HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
  RawHTTPClient other(httpPort_);
  const auto start = steady_clock::now();
  other.send(postJSON("/v1/sms/submit", R"({"from":"1","to":"4491","text":"a"})"));
  EXPECT_NE(body(other.readResponse(15000)).find(R"("destination":"4491")"), std::string::npos);
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
}

TEST_F(GatewayTest, AnswerLargerThan64KiBGoesOutWhole) {
  startBoth();
  json to = json::array();
  for (int i = 0; i < 1500; ++i) to.push_back(std::to_string(100000 + i));
  const std::string response = exchange(postJSON("/v1/sms/submit", json{{"from", "1"}, {"to", to}, {"text", "a"}}.dump()), 60000);
  const std::string text = body(response);
  ASSERT_GT(text.size(), 65536u);
  EXPECT_EQ(response, jsonHead(text) + text);
  const json document = json::parse(text);
  ASSERT_EQ(document.at("destinations").size(), 1500u);
  ASSERT_TRUE(waitForSubmits(1500));
  const auto ids = idsByDestination(recordedSubmits());
  for (const json& entry : document.at("destinations")) {
    EXPECT_EQ(entry.at("message_ids"), json(ids.at(entry.at("destination").get<std::string>())));
  }
}


// The service serves the reference it was built with, byte for byte, without credentials.
TEST_F(GatewayTest, ServesItsAPIReference) {
  startBoth();
  std::ifstream file(std::string(RELVANE_SOURCE_DIR) + "/docs/openapi.yaml", std::ios::binary);
  const std::string reference((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(reference.empty());
  for (const char* target : {"/v1/openapi.yaml", "/openapi.yaml?download=1"}) {
    SCOPED_TRACE(target);
    const std::string response = exchange(get(target));
    EXPECT_EQ(response, "HTTP/1.1 200 OK\r\nContent-type: application/yaml\r\nContent-length: " +
                            std::to_string(reference.size()) + "\r\n\r\n" + reference);
  }
}

}  // namespace
}  // namespace e2e
