// Two submit clients (two nodes) on one shared store over a real redis-server: a message accepted
// by the node without a session of its account is sent by the node that has one, exactly once,
// and ends done in the store; the accepting node holds nothing of it.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <thread>

#include "smpp_tx/smpp_submit_sm_client.h"
#include "smpp_tx/test_smsc.h"
#include "store/redis_message_store.h"
#include "support/redis_server.h"

namespace {

constexpr uint64_t kMs = 1000;

class SharedStoreSubmit : public ::testing::Test {
 protected:
  struct Node {
    std::shared_ptr<RedisMessageStore> store;
    std::unique_ptr<SMPPSubmitSMClient> client;
    std::thread loop;
  };

  void SetUp() override {
    if (!RedisServer::installed()) GTEST_SKIP() << kRedisServerProgram << " is not installed";
    std::string error;
    ASSERT_TRUE(redis.start(error)) << error;
  }
  void TearDown() override {
    for (Node& node : nodes) {
      node.client->stop();
      if (node.loop.joinable()) node.loop.join();
      node.client.reset();
    }
  }

  // A node with one account bound on `smsc`.
  Node& startNode(const std::string& nodeId, TestSMSC& smsc, const std::string& systemId) {
    SubmitTiming timing;
    timing.reconnect.baseUs = 50 * kMs;
    timing.reconnect.capUs = 250 * kMs;
    timing.queueRetryUs = 50 * kMs;
    Node node;
    node.client = std::make_unique<SMPPSubmitSMClient>(timing);
    WorkerPoolSettings settings = kMessageWorkerDefaults;
    settings.intervalUs = 0;
    node.client->applyWorkerSettings(settings);
    RedisStoreOptions options;
    std::string error;
    EXPECT_TRUE(parseRedisUrl(redis.url(), options.connection.endpoint, error));
    options.nodeId = nodeId;
    node.store = RedisMessageStore::open(options, error);
    EXPECT_TRUE(node.store) << error;
    node.client->attachStore(node.store);
    SMSCAccount account;
    account.smscId = nodes.size() + 1;
    account.port = smsc.port();
    account.systemId = systemId;
    account.password = "pw";
    node.client->registerAccount(account, {"127.0.0.1"});
    SMPPSubmitSMClient* client = node.client.get();
    node.loop = std::thread([client] { client->runLoop(); });
    nodes.push_back(std::move(node));
    return nodes.back();
  }

  static SubmitMessage message(const std::string& systemId, const std::string& destination) {
    SubmitMessage m;
    m.source_addr = "Relvane";
    m.destinations = {destination};
    m.short_message = "shared";
    m.system_id = systemId;
    return m;
  }

  RedisServer redis;
  std::deque<Node> nodes;  // a deque: references to started nodes stay valid
};

TEST_F(SharedStoreSubmit, TheNodeWithTheAccountsSessionSendsWhatAnotherAccepted) {
  TestSMSC acmeSMSC, otherSMSC;
  Node& sender = startNode("sender", acmeSMSC, "acme");
  Node& acceptor = startNode("acceptor", otherSMSC, "other");
  ASSERT_TRUE(TestSMSC::waitFor([&] {
    return sender.client->connectedSessionCount() == 1 && acceptor.client->connectedSessionCount() == 1;
  }));

  std::vector<SubmitMessage> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(message("acme", "4470" + std::to_string(i)));
  ASSERT_EQ(acceptor.client->queueMessages(batch), QueueOutcome::kQueued);
  ASSERT_TRUE(TestSMSC::waitFor([&] { return acmeSMSC.receivedOf(kSubmitSM).size() == 5; }, 10000));
  ASSERT_TRUE(TestSMSC::waitFor([&] { return sender.store->counts().done == 5; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(acmeSMSC.receivedOf(kSubmitSM).size(), 5u) << "each sent once";
  EXPECT_TRUE(otherSMSC.receivedOf(kSubmitSM).empty());
  EXPECT_EQ(acceptor.store->heldCount(), 0u);
  EXPECT_EQ(sender.store->heldCount(), 0u);
  const StoreCounts counts = acceptor.store->counts();
  EXPECT_EQ(counts.unsent(), 0u);
}

}  // namespace
