// The built binary's webhook outbox against the SMSC simulator and a real HTTP sink: documents whose
// post failed are acknowledged to the SMSC, kept in the store file and delivered in order once the
// sink answers again, also after the gateway was killed and restarted; a document that outlives the
// maximum age is kept as dead with a WARNING; and when the store cannot be used, the deliver_sm is
// refused with a temporary error instead of acknowledged. Every port is picked by the system.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/json_exchange.h"
#include "http/raw_http_client.h"
#include "support/child_process.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kBound = 20s;  // generous for the sanitizer build on a busy machine
constexpr const char* kSystemId = "relvane-rx";
constexpr const char* kBasicAuth = "Authorization: Basic cmVsdmFuZS1yeDpwdw==\r\n";  // relvane-rx:pw

// A webhook endpoint that fails until told otherwise and keeps, in arrival order, the bodies it
// accepted per path.
class Sink {
 public:
  explicit Sink(int port = 0) : stub_(StubResponse(500, "down"), port) {
    stub_.setHandler([this](const StubRequest& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!accepting_ || refusalsLeft_ > 0) {
        if (refusalsLeft_ > 0) --refusalsLeft_;
        return StubResponse(500, "down");
      }
      accepted_[r.target].push_back(r.body);
      headers_.push_back(r.header("X-Token"));
      return StubResponse(200, "ok");
    });
  }
  // Accepts from now on, after refusing the next `refusals` requests.
  void accept(int refusals = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_ = true;
    refusalsLeft_ = refusals;
  }
  std::vector<std::string> accepted(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_[path];
  }
  std::vector<std::string> tokens() {
    std::lock_guard<std::mutex> lock(mutex_);
    return headers_;
  }
  std::string url(const std::string& path) const { return stub_.url(path); }
  size_t requestCount() const { return stub_.requestCount(); }

 private:
  HttpStub stub_;
  std::mutex mutex_;
  bool accepting_ = false;                                    // guarded by mutex_
  int refusalsLeft_ = 0;                                      // guarded by mutex_
  std::map<std::string, std::vector<std::string>> accepted_;  // guarded by mutex_
  std::vector<std::string> headers_;                          // guarded by mutex_
};

std::vector<json> recorded(const std::string& recordText, const std::string& command) {
  std::vector<json> lines;
  std::istringstream in(recordText);
  for (std::string line; std::getline(in, line);) {
    json entry = json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("command", "") == command) lines.push_back(entry);
  }
  return lines;
}

class WebhookRetryProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    ChildOptions sim;
    sim.program = RELVANE_SMSC_SIM;
    sim.args = {"--port",
                "0",
                "--control-port",
                "0",
                "--any-account",
                "--ports-file",
                dir_.file("ports.json"),
                "--record",
                dir_.file("record.jsonl"),
                "--rate-interval-ms",
                "0"};
    sim.workingDirectory = dir_.path();
    sim_ = std::make_unique<ChildProcess>(sim);
    ASSERT_TRUE(waitUntil([&] { return dir_.exists("ports.json"); }, kBound)) << sim_->stderrText();
    const json ports = json::parse(dir_.read("ports.json"));
    smppPort_ = ports["smpp_port"];
    controlPort_ = ports["control_port"];
  }
  void TearDown() override {
    if (gateway_ && gateway_->running()) {
      gateway_->sendSignal(SIGKILL);
      gateway_->waitForExit(kBound);
    }
    if (sim_ && sim_->running()) {
      sim_->sendSignal(SIGTERM);
      sim_->waitForExit(kBound);
    }
  }

  // Starts the gateway with its MO and DLR webhooks under `webhookBase` and waits for both sessions.
  void startGateway(const std::string& webhookBase, std::map<std::string, std::string> env = {}) {
    const json account = {
        {"smscId", 1},
        {"port", smppPort_},
        {"systemId", kSystemId},
        {"password", "pw"},
        {"bindQuantityTxMin", 1},
        {"bindQuantityRxMin", 1},
        {"webhookMo",
         {{"url", webhookBase + "/mo"}, {"headers", {{"X-Token", "t1"}}}, {"shortMessage", "text"}}},
        {"webhookDlr", {{"url", webhookBase + "/dlr"}, {"headers", {{"X-Token", "t1"}}}, {"msgId", "id"}}}};
    ASSERT_TRUE(dir_.write("zelt.conf", json({{"hosts", {"127.0.0.1"}}, {"accounts", {account}}}).dump()));
    ChildOptions options;
    options.program = RELVANE_BINARY;
    options.workingDirectory = dir_.path();
    httpPort_ = unusedLocalPort();
    options.env = {{"RELVANE_PUBLIC_IP_URL", addressService_.url("/ip")},
                   {"RELVANE_HTTP_PORT", std::to_string(httpPort_)},
                   {"RELVANE_FORWARD_URL", "http://127.0.0.1:" + std::to_string(unusedLocalPort())},
                   {"RELVANE_WEBHOOK_RETRY_MAX_DELAY_S", "1"}};
    for (const auto& [name, value] : env) options.env[name] = value;
    gateway_ = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(
        waitUntil([&] { return sessionsIn("receiver") == 1 && sessionsIn("transmitter") == 1; }, kBound))
        << gateway_->stdoutText();
  }

  size_t sessionsIn(const std::string& mode) {
    const auto [status, sessions] = jsonExchange(controlPort_, "GET", "/sessions");
    size_t count = 0;
    if (status != 200 || !sessions.is_array()) return 0;
    for (const json& s : sessions)
      count += s.value("system_id", "") == kSystemId && s.value("mode", "") == mode;
    return count;
  }

  int answeredDeliverSMs() {
    const auto [status, counters] = jsonExchange(controlPort_, "GET", "/counters");
    return status == 200 ? counters.value("deliver_sm_resp_received", 0) : -1;
  }

  // Injects one MO and waits until the gateway has answered it, so documents are taken one by one.
  void injectMOAndWaitForTheAnswer(const std::string& text) {
    const int before = answeredDeliverSMs();
    const auto [status, answer] = jsonExchange(controlPort_, "POST", "/mo",
                                          {{"system_id", kSystemId},
                                           {"source_addr", "447700900001"},
                                           {"destination_addr", "5500"},
                                           {"text", text}});
    ASSERT_EQ(status, 200) << answer.dump();
    ASSERT_TRUE(waitUntil([&] { return answeredDeliverSMs() == before + 1; }, kBound))
        << gateway_->stdoutText();
  }

  // Submits a message with a receipt requested and waits until the receipt's deliver_sm is
  // answered; returns the message id the DLR document carries.
  std::string submitAndWaitForTheReceiptAnswer() {
    const int before = answeredDeliverSMs();
    const auto [status, answer] = jsonExchange(
        httpPort_, "POST", "/v1/sms/submit",
        {{"from", "5500"}, {"to", "447700900009"}, {"text", "receipt please"}, {"registered_delivery", 1}},
        kBasicAuth);
    EXPECT_EQ(status, 200) << answer.dump();
    EXPECT_TRUE(waitUntil([&] { return answeredDeliverSMs() == before + 1; }, kBound))
        << gateway_->stdoutText();
    return status == 200 ? answer["destinations"][0]["message_ids"][0].get<std::string>() : "";
  }

  // command_status of every deliver_sm_resp the simulator received; stops the simulator to flush its record.
  std::vector<int> answerStatuses() {
    sim_->sendSignal(SIGTERM);
    EXPECT_TRUE(sim_->waitForExit(kBound));
    std::vector<int> statuses;
    for (const json& line : recorded(dir_.read("record.jsonl"), "deliver_sm_resp")) {
      statuses.push_back(line.value("command_status", -1));
    }
    return statuses;
  }

  TempDir dir_;
  HttpStub addressService_{StubResponse(200, "203.0.113.7\n")};
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> gateway_;
  int smppPort_ = 0;
  int controlPort_ = 0;
  int httpPort_ = 0;
};

std::string moBody(const std::string& text) { return json{{"text", text}}.dump(); }
std::string dlrBody(const std::string& id) { return json{{"id", id}}.dump(); }

// The sink answers 500 to everything at first: every MO and receipt is still acknowledged, waits in
// the outbox (counted in the periodic line), and reaches the sink once, in order, after it recovers.
TEST_F(WebhookRetryProcessTest, DocumentsRefusedBySinkArriveInOrderOnceItRecovers) {
  Sink sink;
  startGateway(sink.url(""));
  const std::vector<std::string> texts = {"first", "second", "third", "fourth"};
  std::vector<std::string> ids;
  for (size_t i = 0; i < texts.size(); ++i) {
    injectMOAndWaitForTheAnswer(texts[i]);
    if (i % 2 == 1) ids.push_back(submitAndWaitForTheReceiptAnswer());
  }
  ASSERT_EQ(ids.size(), 2u);
  // The stats line comes every 5 s; wait for one that counts all six documents.
  ASSERT_TRUE(waitUntil(
      [&] { return gateway_->stdoutText().find("[Webhooks waiting=6; dead=0]") != std::string::npos; },
      kBound))
      << gateway_->stdoutText();
  EXPECT_TRUE(sink.accepted("/mo").empty());

  sink.accept();
  std::vector<std::string> expectedMO;
  for (const std::string& text : texts) expectedMO.push_back(moBody(text));
  const std::vector<std::string> expectedDLR = {dlrBody(ids[0]), dlrBody(ids[1])};
  ASSERT_TRUE(waitUntil([&] { return sink.accepted("/mo").size() >= 4 && sink.accepted("/dlr").size() >= 2; },
                        kBound))
      << gateway_->stdoutText();
  EXPECT_EQ(sink.accepted("/mo"), expectedMO);
  EXPECT_EQ(sink.accepted("/dlr"), expectedDLR);
  EXPECT_EQ(sink.tokens(), std::vector<std::string>(6, "t1")) << "headers reproduced on retry";

  // Fresh documents after the backlog drained go straight through.
  injectMOAndWaitForTheAnswer("fifth");
  expectedMO.push_back(moBody("fifth"));
  EXPECT_EQ(sink.accepted("/mo"), expectedMO);

  // The counters tell the same story: six documents stored on first handling, one delivered at
  // once, and seven successful posts in all.
  RawHTTPClient scrape(httpPort_);
  ASSERT_TRUE(scrape.connected());
  scrape.send("GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  const std::string metrics = scrape.readResponse(5000);
  for (const char* line : {"relvane_webhook_documents_total{kind=\"MO\",outcome=\"queued\"} 4\n",
                           "relvane_webhook_documents_total{kind=\"DLR\",outcome=\"queued\"} 2\n",
                           "relvane_webhook_documents_total{kind=\"MO\",outcome=\"delivered\"} 1\n",
                           "relvane_webhook_posts_total{kind=\"MO\",result=\"success\"} 5\n",
                           "relvane_webhook_posts_total{kind=\"DLR\",result=\"success\"} 2\n",
                           "relvane_webhook_documents{state=\"waiting\"} 0\n"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }

  ASSERT_TRUE(gateway_->sendSignal(SIGTERM));
  ASSERT_TRUE(gateway_->waitForExit(kBound));
  const std::string out = gateway_->stdoutText();
  EXPECT_NE(out.find("INFO SMPPDeliverSMClient::printStats Webhooks waiting: 0, dead: 0\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(answerStatuses(), std::vector<int>(7, 0)) << "every deliver_sm acknowledged";
}

// A sink that refuses only the first post: the next MO, which it would take, must not overtake the
// stored one; it is stored behind it and both arrive in order with the first retry, each once.
TEST_F(WebhookRetryProcessTest, FreshDocumentQueuesBehindTheBacklogOfItsURL) {
  Sink sink;
  sink.accept(1);
  startGateway(sink.url(""));
  injectMOAndWaitForTheAnswer("refused once");
  injectMOAndWaitForTheAnswer("would overtake");
  EXPECT_NE(gateway_->stdoutText().find("stored for retry (behind earlier documents)"), std::string::npos)
      << gateway_->stdoutText();
  ASSERT_TRUE(waitUntil([&] { return sink.accepted("/mo").size() >= 2; }, kBound)) << gateway_->stdoutText();
  EXPECT_EQ(sink.accepted("/mo"),
            (std::vector<std::string>{moBody("refused once"), moBody("would overtake")}));
  EXPECT_EQ(sink.requestCount(), 3u) << "one refusal, then each document once";
  EXPECT_EQ(answerStatuses(), std::vector<int>(2, 0));
}

// Documents stored while nothing listens survive a SIGKILL: the restarted gateway loads them and
// delivers them, in order, once the endpoint comes up where the webhook points.
TEST_F(WebhookRetryProcessTest, StoredDocumentsSurviveSIGKILLAndArriveAfterRestart) {
  const int sinkPort = unusedLocalPort();
  ASSERT_NE(sinkPort, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(sinkPort);
  startGateway(base);
  injectMOAndWaitForTheAnswer("before the crash 1");
  injectMOAndWaitForTheAnswer("before the crash 2");
  const std::string id = submitAndWaitForTheReceiptAnswer();

  ASSERT_TRUE(gateway_->sendSignal(SIGKILL));
  ASSERT_TRUE(gateway_->waitForExit(kBound));
  ASSERT_TRUE(
      waitUntil([&] { return sessionsIn("receiver") == 0 && sessionsIn("transmitter") == 0; }, kBound));

  startGateway(base);
  ASSERT_TRUE(waitUntil([&] { return gateway_->stdoutText().find("3 waiting, 0 dead") != std::string::npos; },
                        kBound))
      << gateway_->stdoutText();
  Sink sink(sinkPort);
  sink.accept();
  ASSERT_TRUE(
      waitUntil([&] { return sink.accepted("/mo").size() >= 2 && !sink.accepted("/dlr").empty(); }, kBound))
      << gateway_->stdoutText();
  EXPECT_EQ(sink.accepted("/mo"),
            (std::vector<std::string>{moBody("before the crash 1"), moBody("before the crash 2")}));
  EXPECT_EQ(sink.accepted("/dlr"), std::vector<std::string>{dlrBody(id)});
  EXPECT_EQ(answerStatuses(), std::vector<int>(3, 0));
}

// With a short maximum age a document the sink keeps refusing is given up: a WARNING names it, it is
// counted as dead, and it stays in the store file.
TEST_F(WebhookRetryProcessTest, DocumentOlderThanTheMaximumAgeIsKeptAsDead) {
  Sink sink;
  startGateway(sink.url(""), {{"RELVANE_WEBHOOK_RETRY_MAX_AGE_S", "2"}});
  injectMOAndWaitForTheAnswer("never taken");
  ASSERT_TRUE(
      waitUntil([&] { return gateway_->stdoutText().find(" is dead: ") != std::string::npos; }, kBound))
      << gateway_->stdoutText();
  const std::string out = gateway_->stdoutText();
  const size_t at = out.find(" is dead: ");
  const std::string line = out.substr(out.rfind('\n', at) + 1, out.find('\n', at) - out.rfind('\n', at) - 1);
  EXPECT_NE(line.find(" WARNING WebhookOutbox::retry MO document 1 for " + sink.url("/mo") + " is dead: "),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("last response 500; kept in the outbox"), std::string::npos) << line;
  EXPECT_GE(sink.requestCount(), 3u) << "the first post and retries at 1 s and 2 s";

  ASSERT_TRUE(gateway_->sendSignal(SIGTERM));
  ASSERT_TRUE(gateway_->waitForExit(kBound));
  EXPECT_NE(
      gateway_->stdoutText().find("INFO SMPPDeliverSMClient::printStats Webhooks waiting: 0, dead: 1\n"),
      std::string::npos)
      << gateway_->stdoutText();
  EXPECT_EQ(answerStatuses(), std::vector<int>{0});
}

// When the store file cannot be opened the gateway still runs: what the sink takes is acknowledged,
// what it refuses is answered 0x64 so the SMSC keeps it.
TEST_F(WebhookRetryProcessTest, UnusableStoreRefusesFailedDocumentsWithATemporaryError) {
  Sink sink;
  startGateway(sink.url(""), {{"RELVANE_STORE_PATH", dir_.file("missing/relvane-store.db")}});
  EXPECT_NE(gateway_->stdoutText().find(
                " SEVERE Application::main Webhook outbox unavailable, failed posts will be "
                "refused: cannot open " +
                dir_.file("missing/relvane-store.db")),
            std::string::npos)
      << gateway_->stdoutText();
  injectMOAndWaitForTheAnswer("refused");
  sink.accept();
  injectMOAndWaitForTheAnswer("taken");
  EXPECT_EQ(sink.accepted("/mo"), std::vector<std::string>{moBody("taken")});
  const std::string out = gateway_->stdoutText();
  EXPECT_NE(out.find("refused with status 0x64: the webhook post failed and the outbox cannot store it"),
            std::string::npos)
      << out;
  // Whatever the simulator does with the refusal, the gateway's first answer is the temporary error.
  const std::vector<int> statuses = answerStatuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front(), 0x64);
  EXPECT_EQ(statuses.back(), 0);
}

}  // namespace
