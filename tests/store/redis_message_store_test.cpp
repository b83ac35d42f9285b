// The shared queue of the Redis store: several store instances (nodes) on one real redis-server
// split an account's messages, a silent node's messages go to the others after the claim time,
// finished messages never come back, messages nobody serves fail at the maximum age, and
// scripts the server forgot are sent again.
#include "store/redis_message_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_server.h"
#include "support/wait_until.h"

namespace {

constexpr uint64_t kClaimIdleUs = 1000000;

class RedisSharedQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::installed()) GTEST_SKIP() << kRedisServerProgram << " is not installed";
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
  }
  std::unique_ptr<RedisMessageStore> node(const std::string& nodeId, uint64_t maxAgeUs = 86400000000ULL) {
    RedisStoreOptions options;
    std::string error;
    EXPECT_TRUE(parseRedisUrl(server.url(), options.connection.endpoint, error)) << error;
    options.connection.connectTimeoutUs = 500000;
    options.connection.commandTimeoutUs = 1000000;
    options.connection.firstBackoffUs = 20000;
    options.connection.maxBackoffUs = 200000;
    options.nodeId = nodeId;
    options.claimIdleUs = kClaimIdleUs;
    options.maxAgeUs = maxAgeUs;
    options.maxAgeSweepIntervalUs = 200000;
    auto store = RedisMessageStore::open(options, error);
    EXPECT_TRUE(store) << error;
    return store;
  }
  std::vector<uint64_t> admit(MessageStore& store, const std::string& account, int count) {
    std::vector<NewStoredMessage> batch;
    for (int i = 0; i < count; ++i) batch.push_back({account, "+4470000" + std::to_string(i), "payload"});
    std::vector<uint64_t> ids;
    EXPECT_EQ(store.admit(batch, ids), StoreResult::kOk);
    return ids;
  }
  static std::set<uint64_t> idsOf(const std::vector<StoredMessage>& messages) {
    std::set<uint64_t> ids;
    for (const StoredMessage& message : messages) ids.insert(message.id);
    return ids;
  }
  RedisServer server;
};

TEST_F(RedisSharedQueueTest, TwoNodesSplitAnAccountsMessagesWithoutOverlap) {
  auto a = node("a");
  auto b = node("b");
  const std::vector<uint64_t> ids = admit(*a, "acct", 20);
  admit(*b, "other", 3);

  std::vector<StoredMessage> takenByA, takenByB, again;
  ASSERT_EQ(a->takeDue({"acct"}, 5, takenByA), StoreResult::kOk);
  ASSERT_EQ(b->takeDue({"acct"}, 100, takenByB), StoreResult::kOk);
  EXPECT_EQ(takenByA.size(), 5u);
  EXPECT_EQ(takenByB.size(), 15u);
  std::set<uint64_t> all = idsOf(takenByA);
  for (uint64_t id : idsOf(takenByB)) EXPECT_TRUE(all.insert(id).second) << "taken twice: " << id;
  EXPECT_EQ(all, std::set<uint64_t>(ids.begin(), ids.end()));
  EXPECT_EQ(takenByA.front().payload, "payload");
  EXPECT_EQ(takenByA.front().systemId, "acct");

  // Nothing new: nobody gets anything more of the account, and another account stays apart.
  ASSERT_EQ(a->takeDue({"acct"}, 100, again), StoreResult::kOk);
  EXPECT_TRUE(again.empty());
  ASSERT_EQ(a->takeDue({"other"}, 100, again), StoreResult::kOk);
  EXPECT_EQ(again.size(), 3u);

  // Only the holder may send.
  EXPECT_EQ(b->claimForSending(takenByA[0].id), StoreResult::kTakenElsewhere);
  EXPECT_EQ(a->claimForSending(takenByA[0].id), StoreResult::kOk);
  EXPECT_EQ(a->counts().sending, 1u);
  EXPECT_EQ(b->counts().queued, 22u);
}

TEST_F(RedisSharedQueueTest, ASilentNodesMessagesGoToAnotherAfterTheClaimTime) {
  auto alive = node("alive");
  auto dying = node("dying");
  admit(*alive, "acct", 6);
  std::vector<StoredMessage> heldByAlive, heldByDying;
  ASSERT_EQ(alive->takeDue({"acct"}, 3, heldByAlive), StoreResult::kOk);
  ASSERT_EQ(dying->takeDue({"acct"}, 3, heldByDying), StoreResult::kOk);
  ASSERT_EQ(heldByDying.size(), 3u);
  ASSERT_EQ(dying->claimForSending(heldByDying[0].id), StoreResult::kOk);
  dying->stopHeartbeatForTest();

  // A third node takes what the silent one held once it is idle past the claim time, and nothing
  // of what the live one keeps renewing, however long it waits.
  auto taker = node("taker");
  std::set<uint64_t> takenOver;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kClaimIdleUs * 3);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<StoredMessage> taken;
    ASSERT_EQ(taker->takeDue({"acct"}, 100, taken), StoreResult::kOk);
    for (const StoredMessage& message : taken) takenOver.insert(message.id);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(takenOver, idsOf(heldByDying));
  // The one the dead node had claimed comes back as sending: the taker knows it may have gone out.
  StoredMessage inFlight;
  ASSERT_TRUE(taker->find(heldByDying[0].id, inFlight));
  EXPECT_EQ(inFlight.state, StoredState::kSending);

  // The old holder may no longer send them; the new one may.
  for (const StoredMessage& message : heldByDying) {
    EXPECT_EQ(dying->claimForSending(message.id), StoreResult::kTakenElsewhere) << message.id;
    EXPECT_EQ(taker->claimForSending(message.id), StoreResult::kOk) << message.id;
  }
  for (const StoredMessage& message : heldByAlive) {
    EXPECT_EQ(alive->claimForSending(message.id), StoreResult::kOk) << message.id;
  }
}

TEST_F(RedisSharedQueueTest, FinishedMessagesNeverComeBack) {
  std::set<uint64_t> unfinished;
  std::vector<uint64_t> ids;
  {
    auto first = node("first");
    ids = admit(*first, "acct", 8);
    std::vector<StoredMessage> taken;
    ASSERT_EQ(first->takeDue({"acct"}, 100, taken), StoreResult::kOk);
    ASSERT_EQ(taken.size(), 8u);
    first->markDone(ids[0], "smsc-0");
    first->markDone(ids[1], "smsc-1");
    first->markFailed(ids[2], 0x0B);
    first->markSending(ids[3], 4);
    first->markFailed(ids[4], 0x45);
    ASSERT_EQ(first->flush(), StoreResult::kOk);
    unfinished = {ids[3], ids[5], ids[6], ids[7]};
    first->stopHeartbeatForTest();
  }
  // A restart under the same node id resumes its own unfinished messages at once.
  {
    auto restarted = node("first");
    std::vector<StoredMessage> resumed;
    ASSERT_EQ(restarted->claimUnfinished(resumed), StoreResult::kOk);
    EXPECT_EQ(idsOf(resumed), unfinished);
    restarted->stopHeartbeatForTest();
  }
  // Another node, after the claim time, gets exactly the unfinished ones, once.
  auto other = node("other");
  std::set<uint64_t> takenOver;
  waitUntil(
      [&] {
        std::vector<StoredMessage> taken;
        other->takeDue({"acct"}, 100, taken);
        for (const StoredMessage& message : taken) EXPECT_TRUE(takenOver.insert(message.id).second);
        return takenOver.size() >= unfinished.size();
      },
      std::chrono::milliseconds(kClaimIdleUs * 5 / 1000), std::chrono::milliseconds(100));
  EXPECT_EQ(takenOver, unfinished);
  std::this_thread::sleep_for(std::chrono::microseconds(kClaimIdleUs + 200000));
  std::vector<StoredMessage> more;
  ASSERT_EQ(other->takeDue({"acct"}, 100, more), StoreResult::kOk);
  EXPECT_TRUE(more.empty());

  const StoreCounts counts = other->counts();
  EXPECT_EQ(counts.done, 2u);
  EXPECT_EQ(counts.failed, 2u);
  EXPECT_EQ(counts.queued + counts.sending, 4u);
  // The SMSC id of a done message leads back to it from any node.
  StoredMessage found;
  ASSERT_TRUE(other->findBySmscId("acct", "smsc-1", found));
  EXPECT_EQ(found.id, ids[1]);
  EXPECT_FALSE(other->findBySmscId("acct", "smsc-9", found));
  EXPECT_FALSE(other->findBySmscId("another", "smsc-1", found));
}

TEST_F(RedisSharedQueueTest, ARequeuedMessageMayBeTakenByAnyNode) {
  auto a = node("a");
  auto b = node("b");
  const std::vector<uint64_t> ids = admit(*a, "acct", 1);
  std::vector<StoredMessage> taken;
  ASSERT_EQ(a->takeDue({"acct"}, 10, taken), StoreResult::kOk);
  ASSERT_EQ(a->claimForSending(ids[0]), StoreResult::kOk);
  a->requeue(ids[0], 42, 0x58);
  ASSERT_EQ(a->flush(), StoreResult::kOk);
  EXPECT_EQ(a->heldCount(), 0u);
  EXPECT_EQ(a->claimForSending(ids[0]), StoreResult::kTakenElsewhere);

  ASSERT_EQ(b->takeDue({"acct"}, 10, taken), StoreResult::kOk);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].state, StoredState::kQueued);
  EXPECT_EQ(taken[0].notBeforeUs, 42u);
  EXPECT_EQ(taken[0].lastStatus, 0x58u);
  EXPECT_EQ(b->claimForSending(ids[0]), StoreResult::kOk);
}

TEST_F(RedisSharedQueueTest, ChangesMadeWhileRedisIsAwayAreWrittenWhenItIsBack) {
  auto store = node("n");
  const std::vector<uint64_t> ids = admit(*store, "acct", 2);
  std::vector<StoredMessage> taken;
  ASSERT_EQ(store->takeDue({"acct"}, 10, taken), StoreResult::kOk);
  server.stop();
  store->markDone(ids[0], "m0");
  store->markFailed(ids[1], 0x45);
  EXPECT_EQ(store->flush(), StoreResult::kUnavailable);
  EXPECT_FALSE(store->available());
  std::vector<uint64_t> refused;
  EXPECT_EQ(store->admit({{"acct", "d", "p"}}, refused), StoreResult::kUnavailable);

  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  ASSERT_TRUE(waitUntil([&] { return store->flush() == StoreResult::kOk; }, std::chrono::seconds(10)));
  EXPECT_TRUE(store->available());
  StoredMessage done, failed;
  ASSERT_TRUE(store->find(ids[0], done));
  EXPECT_EQ(done.state, StoredState::kDone);
  ASSERT_TRUE(store->find(ids[1], failed));
  EXPECT_EQ(failed.state, StoredState::kFailed);
}

}  // namespace

TEST_F(RedisSharedQueueTest, MessagesNoLiveNodeHoldsFailOnceAtTheMaximumAge) {
  constexpr uint64_t kMaxAgeUs = 1000000;
  // Three sweeping nodes: one holds its account's messages alive, one holds its own and goes
  // silent, and nobody takes the third account's.
  auto live = node("live", kMaxAgeUs);
  auto silent = node("silent", kMaxAgeUs);
  auto bystander = node("bystander", kMaxAgeUs);
  const std::vector<uint64_t> unserved = admit(*bystander, "unbound", 3);
  const std::vector<uint64_t> abandoned = admit(*bystander, "abandoned", 2);
  const std::vector<uint64_t> kept = admit(*bystander, "served", 2);
  std::vector<StoredMessage> heldBySilent, heldByLive;
  ASSERT_EQ(silent->takeDue({"abandoned"}, 10, heldBySilent), StoreResult::kOk);
  ASSERT_EQ(heldBySilent.size(), 2u);
  ASSERT_EQ(silent->claimForSending(heldBySilent[0].id), StoreResult::kOk);
  silent->stopHeartbeatForTest();
  ASSERT_EQ(live->takeDue({"served"}, 10, heldByLive), StoreResult::kOk);
  ASSERT_EQ(heldByLive.size(), 2u);

  std::vector<uint64_t> expired = unserved;
  expired.insert(expired.end(), abandoned.begin(), abandoned.end());
  auto failedState = [&](uint64_t id) {
    StoredMessage message;
    return bystander->find(id, message) && message.state == StoredState::kFailed;
  };
  EXPECT_TRUE(waitUntil([&] { return std::all_of(expired.begin(), expired.end(), failedState); },
                        std::chrono::milliseconds(10000)));
  // Several more sweeps by every node: nothing fails twice, and the held ones stay.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const StoreCounts counts = bystander->counts();
  EXPECT_EQ(counts.failed, expired.size());
  EXPECT_EQ(counts.queued, kept.size());
  EXPECT_EQ(counts.sending, 0u);
  for (uint64_t id : expired) {
    StoredMessage message;
    ASSERT_TRUE(bystander->find(id, message)) << id;
    EXPECT_EQ(message.lastStatus, 0x0Du) << id;
  }
  for (uint64_t id : kept) {
    StoredMessage message;
    ASSERT_TRUE(bystander->find(id, message)) << id;
    EXPECT_EQ(message.state, StoredState::kQueued) << id;
    EXPECT_EQ(live->claimForSending(id), StoreResult::kOk) << id;
  }

  // A failed message is never handed out again, to a new node nor to its old holder.
  auto late = node("late", kMaxAgeUs);
  std::vector<StoredMessage> taken;
  ASSERT_EQ(late->takeDue({"unbound", "abandoned"}, 100, taken), StoreResult::kOk);
  EXPECT_TRUE(taken.empty());
  for (const StoredMessage& message : heldBySilent) {
    EXPECT_EQ(silent->claimForSending(message.id), StoreResult::kTakenElsewhere) << message.id;
  }
}

TEST_F(RedisSharedQueueTest, ScriptsTheServerForgotAreSentAgain) {
  auto a = node("a");
  const std::vector<uint64_t> ids = admit(*a, "acct", 3);
  std::vector<StoredMessage> taken;
  ASSERT_EQ(a->takeDue({"acct"}, 10, taken), StoreResult::kOk);
  ASSERT_EQ(taken.size(), 3u);
  // As after a restart of Redis without its scripts: every digest the node loaded is unknown now.
  RedisConnectionOptions options;
  std::string error;
  ASSERT_TRUE(parseRedisUrl(server.url(), options.endpoint, error)) << error;
  RedisConnection admin(options);
  ASSERT_TRUE(admin.connect(error)) << error;
  RedisReply reply;
  ASSERT_TRUE(admin.command({"SCRIPT", "FLUSH"}, reply));
  ASSERT_TRUE(reply.isOk()) << reply.text;

  ASSERT_EQ(a->claimForSending(ids[0]), StoreResult::kOk);
  ASSERT_TRUE(admin.command({"SCRIPT", "FLUSH"}, reply));
  // The writer's changes, refused at first as well.
  a->markDone(ids[0], "smsc-0");
  a->markFailed(ids[1], 0x45);
  a->requeue(ids[2], 0, 0x58);
  ASSERT_EQ(a->flush(), StoreResult::kOk);
  const std::vector<std::pair<uint64_t, StoredState>> expected = {
      {ids[0], StoredState::kDone}, {ids[1], StoredState::kFailed}, {ids[2], StoredState::kQueued}};
  for (const auto& [id, state] : expected) {
    StoredMessage message;
    ASSERT_TRUE(a->find(id, message)) << id;
    EXPECT_EQ(message.state, state) << id;
  }
  const StoreCounts counts = a->counts();
  EXPECT_EQ(counts.done, 1u);
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_EQ(counts.queued, 1u);
  EXPECT_EQ(counts.sending, 0u);
  // The requeued one is in the stream again, for any node.
  auto b = node("b");
  ASSERT_EQ(b->takeDue({"acct"}, 10, taken), StoreResult::kOk);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].id, ids[2]);
}
