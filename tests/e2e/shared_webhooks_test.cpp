// Two gateway nodes sharing one redis-server against one SMSC simulator. Node A binds only a
// transmitter and node B only a receiver, so a message submitted on A comes back as a receipt on B:
// B posts the DLR document, built from the receipt alone, to the webhook. The webhook refuses at
// first, so B keeps the document in Redis; B is killed, and A, which never saw the receipt,
// delivers it. A receipt for an asynchronous message names the stored message it settles, and a
// node whose account list differs from the shared one says so at start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/json_exchange.h"
#include "http/raw_http_client.h"
#include "store/redis_connection.h"
#include "support/child_process.h"
#include "support/http_stub.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kBound = 20s;  // generous for the sanitizer build on a busy machine
constexpr const char* kSystemId = "relvane-rx";
constexpr const char* kAuthorization = "Authorization: Basic cmVsdmFuZS1yeDpwdw==\r\n";  // relvane-rx:pw

// One gateway node: its own working directory, configuration and HTTP port.
struct Node {
  TempDir dir;
  int httpPort = 0;
  std::unique_ptr<ChildProcess> process;
};

class SharedWebhooksTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::installed()) GTEST_SKIP() << kRedisServerProgram << " is not installed";
    std::string error;
    ASSERT_TRUE(redis_.start(error)) << error;
    ChildOptions sim;
    sim.program = RELVANE_SMSC_SIM;
    sim.args = {"--port",
                "0",
                "--control-port",
                "0",
                "--any-account",
                "--ports-file",
                simDir_.file("ports.json"),
                "--rate-interval-ms",
                "0"};
    sim.workingDirectory = simDir_.path();
    sim_ = std::make_unique<ChildProcess>(sim);
    ASSERT_TRUE(waitUntil([&] { return simDir_.exists("ports.json"); }, kBound)) << sim_->stderrText();
    const json ports = json::parse(simDir_.read("ports.json"));
    smppPort_ = ports["smpp_port"];
    controlPort_ = ports["control_port"];
  }

  void TearDown() override {
    for (Node* node : {&nodeA_, &nodeB_}) {
      if (node->process && node->process->running()) {
        node->process->sendSignal(SIGTERM);
        if (!node->process->waitForExit(kBound)) node->process->sendSignal(SIGKILL);
      }
    }
    if (sim_) {
      sim_->sendSignal(SIGTERM);
      sim_->waitForExit(kBound);
    }
    webhook_.stop();
  }

  // Starts `node` with the account on the simulator; `binds` sets its share of the sessions and
  // `password` lets a test give one node a different account list.
  void startNode(Node& node, const std::string& name, const json& binds, const std::string& password = "pw") {
    json account = {
        {"smscId", 1},
        {"port", smppPort_},
        {"systemId", kSystemId},
        {"password", password},
        {"webhookDlr", {{"url", webhook_.url("/dlr")}, {"msgId", "id"}, {"statusTxt", "status"}}}};
    account.update(binds);
    const json config = {{"hosts", {"127.0.0.1"}}, {"accounts", {account}}};
    ASSERT_TRUE(node.dir.write("zelt.conf", config.dump()));
    node.httpPort = unusedLocalPort();
    ChildOptions options;
    options.program = RELVANE_BINARY;
    options.workingDirectory = node.dir.path();
    options.env = {{"RELVANE_PUBLIC_IP_URL", addressService_.url("/ip")},
                   {"RELVANE_HTTP_PORT", std::to_string(node.httpPort)},
                   {"RELVANE_FORWARD_URL", "http://127.0.0.1:" + std::to_string(unusedLocalPort())},
                   {"RELVANE_STORE", redis_.url() + "/0"},
                   {"RELVANE_NODE_ID", name}};
    node.process = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(node.process->waitForStdout("webserver: waiting for connections", kBound))
        << node.process->stdoutText();
  }

  size_t sessionsIn(const std::string& mode) {
    const auto [status, sessions] = jsonExchange(controlPort_, "GET", "/sessions");
    size_t count = 0;
    if (status != 200 || !sessions.is_array()) return 0;
    for (const json& s : sessions)
      count += s.value("system_id", "") == kSystemId && s.value("mode", "") == mode;
    return count;
  }

  size_t dlrPosts() const {
    size_t count = 0;
    for (const StubRequest& r : webhook_.requests()) count += r.target == "/dlr";
    return count;
  }

  RedisServer redis_;
  TempDir simDir_;
  HttpStub addressService_{StubResponse(200, "203.0.113.7\n")};
  HttpStub webhook_{StubResponse(503, "not now")};
  std::unique_ptr<ChildProcess> sim_;
  int smppPort_ = 0;
  int controlPort_ = 0;
  Node nodeA_;
  Node nodeB_;
};

TEST_F(SharedWebhooksTest, ReceiptOnTheOtherNodeIsPostedAndItsRetryOutlivesThatNode) {
  startNode(nodeA_, "node-a", {{"bindQuantityTxMin", 1}, {"bindQuantityRxMin", 0}});
  startNode(nodeB_, "node-b", {{"bindQuantityTxMin", -1}, {"bindQuantityRxMin", 1}});
  ASSERT_TRUE(
      waitUntil([&] { return sessionsIn("receiver") == 1 && sessionsIn("transmitter") == 1; }, kBound))
      << nodeA_.process->stdoutText() << nodeB_.process->stdoutText();

  const auto [status, answer] = jsonExchange(
      nodeA_.httpPort, "POST", "/v1/sms/submit",
      {{"from", "5500"}, {"to", "447700900009"}, {"text", "receipt please"}, {"registered_delivery", 1}},
      kAuthorization);
  ASSERT_EQ(status, 200) << answer.dump();
  const std::string messageId = answer["destinations"][0]["message_ids"][0];

  // Node B received the receipt, its post failed, and the document went to the shared outbox.
  ASSERT_TRUE(waitUntil([&] { return dlrPosts() >= 1; }, kBound)) << nodeB_.process->stdoutText();
  ASSERT_TRUE(nodeB_.process->waitForStdout("stored for retry (post failed)", kBound))
      << nodeB_.process->stdoutText();
  EXPECT_EQ(nodeA_.process->stdoutText().find("Received DeliverSM"), std::string::npos);
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto [code, counters] = jsonExchange(controlPort_, "GET", "/counters");
        return code == 200 && counters.value("deliver_sm_resp_received", 0) == 1;
      },
      kBound));

  nodeB_.process->sendSignal(SIGKILL);
  ASSERT_TRUE(nodeB_.process->waitForExit(kBound));
  webhook_.setResponse(StubResponse(200, "ok"));
  ASSERT_TRUE(waitUntil(
      [&] { return nodeA_.process->stdoutText().find("DLR document 1 delivered to") != std::string::npos; },
      60s))
      << nodeA_.process->stdoutText();
  for (const StubRequest& r : webhook_.requests()) {
    ASSERT_EQ(r.target, "/dlr");
    EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"id", messageId}, {"status", "delivered"}}))
        << r.body;
  }

  // Nothing is left waiting in Redis.
  RedisConnectionOptions options;
  std::string error;
  ASSERT_TRUE(parseRedisUrl(redis_.url(), options.endpoint, error)) << error;
  RedisConnection connection(options);
  ASSERT_TRUE(connection.connect(error)) << error;
  RedisReply waiting;
  ASSERT_TRUE(connection.command({"SCARD", "relvane:webhook-urls"}, waiting));
  EXPECT_EQ(waiting.integer, 0);

  // Both nodes ran with the same accounts (only their share of the sessions differs).
  EXPECT_EQ(nodeA_.process->stdoutText().find("different account list"), std::string::npos);
  EXPECT_EQ(nodeB_.process->stdoutText().find("different account list"), std::string::npos);
}

// An asynchronous message, kept in the shared store and sent by A: the receipt that reaches B names
// the stored message it settles. The simulator waits a moment with the receipt, so the SMSC id is
// recorded before it arrives.
TEST_F(SharedWebhooksTest, ReceiptOnTheOtherNodeNamesTheStoredMessageItSettles) {
  webhook_.setResponse(StubResponse(200, "ok"));
  startNode(nodeA_, "node-a", {{"bindQuantityTxMin", 1}, {"bindQuantityRxMin", 0}});
  startNode(nodeB_, "node-b", {{"bindQuantityTxMin", -1}, {"bindQuantityRxMin", 1}});
  ASSERT_TRUE(
      waitUntil([&] { return sessionsIn("receiver") == 1 && sessionsIn("transmitter") == 1; }, kBound));
  ASSERT_EQ(jsonExchange(controlPort_, "POST", "/behaviour", {{"dlr_delay_ms", 1000}}).first, 200);

  const auto [status, answer] = jsonExchange(nodeA_.httpPort, "POST", "/v1/sms/submit",
                                        {{"from", "5500"},
                                         {"to", "447700900010"},
                                         {"text", "stored"},
                                         {"registered_delivery", 1},
                                         {"async", true}},
                                        kAuthorization);
  ASSERT_EQ(status, 200) << answer.dump();
  ASSERT_TRUE(waitUntil([&] { return dlrPosts() == 1; }, kBound)) << nodeB_.process->stdoutText();
  const json document = json::parse(webhook_.requests().front().body, nullptr, false);
  const std::string smscId = document.value("id", "");
  ASSERT_FALSE(smscId.empty()) << document.dump();
  ASSERT_TRUE(nodeB_.process->waitForStdout(
      "(SMSC id " + smscId + " on relvane-rx, destination 447700900010)", kBound))
      << nodeB_.process->stdoutText();
  EXPECT_NE(nodeB_.process->stdoutText().find(
                "INFO SMPPDeliverSMClient::dlrWorkerThread Receipt for stored message "),
            std::string::npos);
}

TEST_F(SharedWebhooksTest, NodeWithADifferentAccountListWarnsAndRuns) {
  startNode(nodeA_, "node-a", {{"bindQuantityTxMin", 1}});
  ASSERT_TRUE(nodeA_.process->waitForStdout("recorded in the shared store", kBound))
      << nodeA_.process->stdoutText();
  startNode(nodeB_, "node-b", {{"bindQuantityTxMin", 1}}, "changed-password");
  ASSERT_TRUE(
      nodeB_.process->waitForStdout("WARNING Application::main Shared store is used with a different "
                                    "account list (this node ",
                                    kBound))
      << nodeB_.process->stdoutText();
  EXPECT_TRUE(nodeB_.process->running());
  EXPECT_EQ(nodeA_.process->stdoutText().find("different account list"), std::string::npos);
}

}  // namespace
