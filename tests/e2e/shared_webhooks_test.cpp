// Two gateway nodes sharing one redis-server against one SMSC simulator. Node A binds only a
// transmitter and node B only a receiver, so a message submitted on A comes back as a receipt on B:
// B posts the DLR document, built from the receipt alone, to the webhook. The webhook refuses at
// first, so B keeps the document in Redis; B is killed, and A, which never saw the receipt,
// delivers it. A receipt for an asynchronous message names the stored message it settles, and a
// node whose account list differs from the shared one says so at start-up.
#include <chrono>
#include <string>

#include "e2e/cluster_fixture.h"
#include "e2e/json_exchange.h"
#include "store/redis_connection.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = kStartBound;
constexpr const char* kRxSystemId = "relvane-rx";
constexpr const char* kAuthorization = "Authorization: Basic cmVsdmFuZS1yeDpwdw==\r\n";  // relvane-rx:pw

class SharedWebhooksTest : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Nodes of one test may differ in their account list, so the simulator takes any account.
    startSimulator({}, {"--any-account"});
  }

  void TearDown() override {
    ClusterTest::TearDown();
    webhook_.stop();
  }

  // Starts the node named `name` with the account on the simulator; `binds` sets its share of the
  // sessions and `password` lets a test give one node a different account list. Returns its index.
  size_t startNode(const std::string& name, const json& binds, const std::string& password = "pw") {
    json account = {
        {"smscId", 1},
        {"port", smppPort_},
        {"systemId", kRxSystemId},
        {"password", password},
        {"webhookDlr", {{"url", webhook_.url("/dlr")}, {"msgId", "id"}, {"statusTxt", "status"}}}};
    account.update(binds);
    const json config = {{"hosts", {"127.0.0.1"}}, {"accounts", {account}}};
    return ClusterTest::startNode(config,
                                  {{"RELVANE_STORE", redis_.url() + "/0"}, {"RELVANE_NODE_ID", name}});
  }

  size_t sessionsIn(const std::string& mode) {
    const auto [status, sessions] = jsonExchange(controlPort_, "GET", "/sessions");
    size_t count = 0;
    if (status != 200 || !sessions.is_array()) return 0;
    for (const json& s : sessions)
      count += s.value("system_id", "") == kRxSystemId && s.value("mode", "") == mode;
    return count;
  }

  size_t dlrPosts() const {
    size_t count = 0;
    for (const StubRequest& r : webhook_.requests()) count += r.target == "/dlr";
    return count;
  }

  ChildProcess& processOf(size_t node) { return *nodes_[node].process; }
  int httpPortOf(size_t node) const { return nodes_[node].httpPort; }

  HttpStub webhook_{StubResponse(503, "not now")};
};

TEST_F(SharedWebhooksTest, ReceiptOnTheOtherNodeIsPostedAndItsRetryOutlivesThatNode) {
  const size_t nodeA = startNode("node-a", {{"bindQuantityTxMin", 1}, {"bindQuantityRxMin", 0}});
  const size_t nodeB = startNode("node-b", {{"bindQuantityTxMin", -1}, {"bindQuantityRxMin", 1}});
  ASSERT_TRUE(
      waitUntil([&] { return sessionsIn("receiver") == 1 && sessionsIn("transmitter") == 1; }, kBound))
      << processOf(nodeA).stdoutText() << processOf(nodeB).stdoutText();

  const auto [status, answer] = jsonExchange(
      httpPortOf(nodeA), "POST", "/v1/sms/submit",
      {{"from", "5500"}, {"to", "447700900009"}, {"text", "receipt please"}, {"registered_delivery", 1}},
      kAuthorization);
  ASSERT_EQ(status, 200) << answer.dump();
  const std::string messageId = answer["destinations"][0]["message_ids"][0];

  // Node B received the receipt, its post failed, and the document went to the shared outbox.
  ASSERT_TRUE(waitUntil([&] { return dlrPosts() >= 1; }, kBound)) << processOf(nodeB).stdoutText();
  ASSERT_TRUE(processOf(nodeB).waitForStdout("stored for retry (post failed)", kBound))
      << processOf(nodeB).stdoutText();
  EXPECT_EQ(processOf(nodeA).stdoutText().find("Received DeliverSM"), std::string::npos);
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto [code, counters] = jsonExchange(controlPort_, "GET", "/counters");
        return code == 200 && counters.value("deliver_sm_resp_received", 0) == 1;
      },
      kBound));

  killNode(nodeB);
  webhook_.setResponse(StubResponse(200, "ok"));
  ASSERT_TRUE(waitUntil(
      [&] { return processOf(nodeA).stdoutText().find("DLR document 1 delivered to") != std::string::npos; },
      60s))
      << processOf(nodeA).stdoutText();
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
  EXPECT_EQ(processOf(nodeA).stdoutText().find("different account list"), std::string::npos);
  EXPECT_EQ(processOf(nodeB).stdoutText().find("different account list"), std::string::npos);
}

// An asynchronous message, kept in the shared store and sent by A: the receipt that reaches B names
// the stored message it settles. The simulator waits a moment with the receipt, so the SMSC id is
// recorded before it arrives.
TEST_F(SharedWebhooksTest, ReceiptOnTheOtherNodeNamesTheStoredMessageItSettles) {
  webhook_.setResponse(StubResponse(200, "ok"));
  const size_t nodeA = startNode("node-a", {{"bindQuantityTxMin", 1}, {"bindQuantityRxMin", 0}});
  const size_t nodeB = startNode("node-b", {{"bindQuantityTxMin", -1}, {"bindQuantityRxMin", 1}});
  ASSERT_TRUE(
      waitUntil([&] { return sessionsIn("receiver") == 1 && sessionsIn("transmitter") == 1; }, kBound));
  ASSERT_EQ(jsonExchange(controlPort_, "POST", "/behaviour", {{"dlr_delay_ms", 1000}}).first, 200);

  const auto [status, answer] = jsonExchange(httpPortOf(nodeA), "POST", "/v1/sms/submit",
                                             {{"from", "5500"},
                                              {"to", "447700900010"},
                                              {"text", "stored"},
                                              {"registered_delivery", 1},
                                              {"async", true}},
                                             kAuthorization);
  ASSERT_EQ(status, 200) << answer.dump();
  ASSERT_TRUE(waitUntil([&] { return dlrPosts() == 1; }, kBound)) << processOf(nodeB).stdoutText();
  const json document = json::parse(webhook_.requests().front().body, nullptr, false);
  const std::string smscId = document.value("id", "");
  ASSERT_FALSE(smscId.empty()) << document.dump();
  ASSERT_TRUE(processOf(nodeB).waitForStdout(
      "(SMSC id " + smscId + " on relvane-rx, destination 447700900010)", kBound))
      << processOf(nodeB).stdoutText();
  EXPECT_NE(processOf(nodeB).stdoutText().find(
                "INFO SMPPDeliverSMClient::dlrWorkerThread Receipt for stored message "),
            std::string::npos);
}

TEST_F(SharedWebhooksTest, NodeWithADifferentAccountListWarnsAndRuns) {
  const size_t nodeA = startNode("node-a", {{"bindQuantityTxMin", 1}});
  ASSERT_TRUE(processOf(nodeA).waitForStdout("recorded in the shared store", kBound))
      << processOf(nodeA).stdoutText();
  const size_t nodeB = startNode("node-b", {{"bindQuantityTxMin", 1}}, "changed-password");
  ASSERT_TRUE(
      processOf(nodeB).waitForStdout("WARNING Application::main Shared store is used with a different "
                                     "account list (this node ",
                                     kBound))
      << processOf(nodeB).stdoutText();
  EXPECT_TRUE(processOf(nodeB).running());
  EXPECT_EQ(processOf(nodeA).stdoutText().find("different account list"), std::string::npos);
}

}  // namespace
}  // namespace e2e
