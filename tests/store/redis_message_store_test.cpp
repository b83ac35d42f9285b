// The shared queue of the Redis store: several store instances (nodes) on one real redis-server
// split an account's messages, a silent node's messages go to the others after the claim time,
// finished messages never come back, messages nobody serves fail at the maximum age, scripts the
// server forgot are sent again, an admission writes the layout every node reads, all of it or none,
// and a node's connections serve at once after Redis restarts.
#include "store/redis_message_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/wall_clock.h"
#include "support/redis_server.h"
#include "support/wait_until.h"

namespace {

constexpr uint64_t kClaimIdleUs = 1000000;

// A plain connection to the test's server, for reading and spoiling what the store wrote.
std::unique_ptr<RedisConnection> rawConnection(const RedisServer& server) {
  RedisConnectionOptions options;
  std::string error;
  EXPECT_TRUE(parseRedisUrl(server.url(), options.endpoint, error)) << error;
  return std::make_unique<RedisConnection>(options);
}

RedisReply ask(RedisConnection& connection, const std::vector<std::string>& argv) {
  RedisReply reply;
  EXPECT_TRUE(connection.command(argv, reply)) << connection.lastError();
  return reply;
}

class RedisSharedQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::installed()) GTEST_SKIP() << kRedisServerProgram << " is not installed";
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
  }
  std::unique_ptr<RedisMessageStore> node(const std::string& nodeId, uint64_t maxAgeUs = 86400000000ULL,
                                          uint64_t claimIdleUs = kClaimIdleUs) {
    RedisStoreOptions options;
    std::string error;
    EXPECT_TRUE(parseRedisUrl(server.url(), options.connection.endpoint, error)) << error;
    options.connection.connectTimeoutUs = 500000;
    options.connection.commandTimeoutUs = 1000000;
    options.connection.firstBackoffUs = 20000;
    options.connection.maxBackoffUs = 200000;
    options.nodeId = nodeId;
    options.claimIdleUs = claimIdleUs;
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

// A node whose own entries went idle past the claim time (Redis away longer than that) takes them
// over from itself: it still has the copies it took first, so it must not hand them out again.
TEST_F(RedisSharedQueueTest, ANodeTakingOverItsOwnIdleEntriesDoesNotHandThemOutTwice) {
  auto store = node("n");
  const std::vector<uint64_t> ids = admit(*store, "acct", 2);
  std::vector<StoredMessage> taken;
  ASSERT_EQ(store->takeDue({"acct"}, 10, taken), StoreResult::kOk);
  ASSERT_EQ(taken.size(), 2u);
  store->stopHeartbeatForTest();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kClaimIdleUs * 3);
  size_t again = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<StoredMessage> more;
    ASSERT_EQ(store->takeDue({"acct"}, 10, more), StoreResult::kOk);
    again += more.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(store->heldCount(), 2u);
  for (uint64_t id : ids) EXPECT_EQ(store->claimForSending(id), StoreResult::kOk) << id;
}

// A Redis that loses its newest writes (a failover, "everysec") hands ids out again. A node still
// holding the old message under its entry must neither claim nor finish the newer message that got
// the same id.
TEST_F(RedisSharedQueueTest, AHoldFromBeforeRedisLostItsDataNeverTouchesANewerMessageWithTheSameId) {
  auto store = node("n");
  const std::vector<uint64_t> old = admit(*store, "acct", 2);
  std::vector<StoredMessage> taken;
  ASSERT_EQ(store->takeDue({"acct"}, 10, taken), StoreResult::kOk);
  ASSERT_EQ(store->claimForSending(old[0]), StoreResult::kOk);  // being sent; old[1] still waits here

  auto raw = rawConnection(server);
  RedisReply reply;
  ASSERT_TRUE(raw->command({"FLUSHALL"}, reply) && reply.isOk()) << reply.text;
  ASSERT_TRUE(raw->command({"XGROUP", "CREATE", "relvane:stream:acct", "senders", "$", "MKSTREAM"}, reply) &&
              reply.isOk())
      << reply.text;
  const std::vector<uint64_t> newer = admit(*store, "acct", 2);
  ASSERT_EQ(newer, old) << "the ids are handed out again";

  store->markDone(old[0], "smsc-of-the-old-message");  // the old message's answer comes
  ASSERT_EQ(store->flush(), StoreResult::kOk);
  EXPECT_EQ(store->claimForSending(old[1]), StoreResult::kTakenElsewhere);
  for (uint64_t id : newer) {
    StoredMessage stored;
    ASSERT_TRUE(store->find(id, stored)) << id;
    EXPECT_EQ(stored.state, StoredState::kQueued) << id;
    EXPECT_EQ(stored.smscMessageId, "") << id;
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

// Only a message that is gone or over loses its entry: one whose hash Redis refuses to read now
// is read again at the next takeover.
TEST_F(RedisSharedQueueTest, AMessageRedisRefusesToReadIsKeptForALaterTry) {
  std::vector<uint64_t> ids;
  {
    auto first = node("first");
    ids = admit(*first, "acct", 2);
    std::vector<StoredMessage> taken;
    ASSERT_EQ(first->takeDue({"acct"}, 10, taken), StoreResult::kOk);
    first->stopHeartbeatForTest();
  }
  auto raw = rawConnection(server);
  const std::string key = "relvane:msg:" + std::to_string(ids[0]);
  const RedisReply saved = ask(*raw, {"DUMP", key});
  ask(*raw, {"DEL", key});
  ask(*raw, {"SET", key, "not a hash"});  // HGETALL now answers WRONGTYPE
  {
    auto restarted = node("first");
    std::vector<StoredMessage> resumed;
    ASSERT_EQ(restarted->claimUnfinished(resumed), StoreResult::kOk);
    EXPECT_EQ(idsOf(resumed), std::set<uint64_t>{ids[1]});
    restarted->stopHeartbeatForTest();
  }
  EXPECT_EQ(ask(*raw, {"XLEN", "relvane:stream:acct"}).integer, 2);

  ask(*raw, {"RESTORE", key, "0", saved.text, "REPLACE"});
  auto restarted = node("first");
  std::vector<StoredMessage> resumed;
  ASSERT_EQ(restarted->claimUnfinished(resumed), StoreResult::kOk);
  EXPECT_EQ(idsOf(resumed), (std::set<uint64_t>{ids[0], ids[1]}));
}

// A restart sends nothing of a read that failed part-way, so it must not keep holding what it read
// before the failure either: renewed, that hold would keep every other node from those messages.
TEST_F(RedisSharedQueueTest, ARestartThatCannotReadEveryAccountLetsGoOfWhatItRead) {
  const std::vector<std::string> accounts = {"a", "b", "c", "d"};
  {
    auto first = node("first");
    for (const std::string& account : accounts) {
      admit(*first, account, 2);
      std::vector<StoredMessage> taken;
      ASSERT_EQ(first->takeDue({account}, 10, taken), StoreResult::kOk);
    }
    first->stopHeartbeatForTest();
  }
  // The account read last gets a stream of the wrong type, so the restart fails after the others.
  auto raw = rawConnection(server);
  const RedisReply listed = ask(*raw, {"SMEMBERS", "relvane:accounts"});
  ASSERT_EQ(listed.elements.size(), accounts.size());
  const std::string broken = listed.elements.back().text;
  ask(*raw, {"DEL", "relvane:stream:" + broken});
  ask(*raw, {"SET", "relvane:stream:" + broken, "not a stream"});
  std::vector<std::string> readable;
  for (const std::string& account : accounts) {
    if (account != broken) readable.push_back(account);
  }

  auto restarted = node("first");
  std::vector<StoredMessage> resumed;
  EXPECT_EQ(restarted->claimUnfinished(resumed), StoreResult::kUnavailable);
  EXPECT_TRUE(resumed.empty());
  EXPECT_EQ(restarted->heldCount(), 0u);

  auto other = node("other");
  size_t takenOver = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        std::vector<StoredMessage> taken;
        other->takeDue(readable, 100, taken);
        takenOver += taken.size();
        return takenOver >= 2 * readable.size();
      },
      std::chrono::milliseconds(kClaimIdleUs * 5 / 1000), std::chrono::milliseconds(100)));
  EXPECT_EQ(takenOver, 2 * readable.size());
}

// Holds age while Redis refuses to renew them, and at the claim time another node sends their
// messages again: a refused renewal is tried again soon, not a whole interval later.
TEST_F(RedisSharedQueueTest, ARefusedRenewalIsTriedAgainSoon) {
  auto store = node("n", 86400000000ULL, 3000000);  // renewals every second
  admit(*store, "acct", 1);
  std::vector<StoredMessage> taken;
  ASSERT_EQ(store->takeDue({"acct"}, 10, taken), StoreResult::kOk);
  auto raw = rawConnection(server);
  ask(*raw, {"ACL", "SETUSER", "default", "-eval", "-evalsha"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1250));  // the renewal at 1 s is refused
  ask(*raw, {"ACL", "SETUSER", "default", "+eval", "+evalsha"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The next regular renewal would come at 2 s: the hold would be 1.5 s idle by now.
  const RedisReply pending = ask(*raw, {"XPENDING", "relvane:stream:acct", "senders", "-", "+", "10"});
  ASSERT_EQ(pending.elements.size(), 1u);
  ASSERT_EQ(pending.elements[0].elements.size(), 4u);
  EXPECT_LT(pending.elements[0].elements[2].integer, 1000) << "idle milliseconds of the hold";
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
  EXPECT_EQ(taken[0].payload, "payload");
  EXPECT_EQ(b->claimForSending(ids[0]), StoreResult::kOk);
}

// The writer sends a pass of changes in one call; a change Redis refuses must not take the rest
// of the pass with it.
TEST_F(RedisSharedQueueTest, AChangeRedisRefusesLeavesTheOthersOfItsPassWritten) {
  auto store = node("n");
  const std::vector<uint64_t> ids = admit(*store, "acct", 3);
  std::vector<StoredMessage> taken;
  ASSERT_EQ(store->takeDue({"acct"}, 10, taken), StoreResult::kOk);
  auto raw = rawConnection(server);
  RedisReply reply;
  const std::string broken = "relvane:msg:" + std::to_string(ids[1]);
  ASSERT_TRUE(raw->command({"DEL", broken}, reply));
  ASSERT_TRUE(raw->command({"SET", broken, "not a hash"}, reply));

  for (size_t i = 0; i < ids.size(); ++i) store->markDone(ids[i], "m" + std::to_string(i));
  store->markSending(ids[1], 7);
  ASSERT_EQ(store->flush(), StoreResult::kOk);
  for (uint64_t id : {ids[0], ids[2]}) {
    StoredMessage done;
    ASSERT_TRUE(store->find(id, done)) << id;
    EXPECT_EQ(done.state, StoredState::kDone) << id;
  }
  ASSERT_TRUE(raw->command({"GET", broken}, reply));
  EXPECT_EQ(reply.text, "not a hash");
  EXPECT_EQ(store->counts().queued + store->counts().sending, 1u);
}

// Refusals that end without the node doing anything (out of memory: Redis refuses a script's first
// write that needs memory; a read-only replica; a server still loading; a command the operator took
// from the node's user): a state change Redis refuses waits and is written once Redis takes it,
// never dropped, and flush() says so meanwhile.
TEST_F(RedisSharedQueueTest, ChangesRedisRefusesForAWhileAreWrittenOnceItTakesThem) {
  const struct {
    const char* name;
    std::vector<std::string> refuse;
    std::vector<std::string> allow;
    bool finish;  // out of memory, a finish (whose first write frees memory) goes through
  } cases[] = {
      {"out of memory", {"CONFIG", "SET", "maxmemory", "1"}, {"CONFIG", "SET", "maxmemory", "0"}, false},
      {"read-only replica", {"REPLICAOF", "127.0.0.1", "1"}, {"REPLICAOF", "NO", "ONE"}, true},
      {"scripts not allowed",
       {"ACL", "SETUSER", "default", "-eval", "-evalsha"},
       {"ACL", "SETUSER", "default", "+eval", "+evalsha"},
       true},
  };
  auto store = node("n");
  auto raw = rawConnection(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint64_t> ids = admit(*store, "acct", 1);
    std::vector<StoredMessage> taken;
    ASSERT_EQ(store->takeDue({"acct"}, 10, taken), StoreResult::kOk);
    ASSERT_EQ(store->claimForSending(ids[0]), StoreResult::kOk);
    RedisReply reply;
    ASSERT_TRUE(raw->command(c.refuse, reply) && reply.isOk()) << reply.text;

    store->markSending(ids[0], 7);
    if (c.finish) store->markDone(ids[0], "smsc-7");
    EXPECT_EQ(store->flush(), StoreResult::kUnavailable);
    StoredMessage stored;
    ASSERT_TRUE(store->find(ids[0], stored));
    EXPECT_EQ(stored.state, StoredState::kSending);
    EXPECT_EQ(stored.lastSequence, 0u);

    ASSERT_TRUE(raw->command(c.allow, reply) && reply.isOk()) << reply.text;
    ASSERT_EQ(store->flush(), StoreResult::kOk);
    ASSERT_TRUE(store->find(ids[0], stored));
    EXPECT_EQ(stored.state, c.finish ? StoredState::kDone : StoredState::kSending);
    EXPECT_EQ(stored.lastSequence, 7u);
    EXPECT_EQ(stored.smscMessageId, c.finish ? "smsc-7" : "");
  }
}

// A finish for a message another node holds reads the message's account, to index its SMSC id.
// A read Redis will never answer with an account must not hold up the changes behind it for good.
TEST_F(RedisSharedQueueTest, AFinishWhoseAccountCannotBeReadDoesNotHoldUpTheOthers) {
  auto a = node("a");
  auto b = node("b");
  admit(*a, "acct", 2);
  std::vector<StoredMessage> heldByA, heldByB;
  ASSERT_EQ(a->takeDue({"acct"}, 1, heldByA), StoreResult::kOk);
  ASSERT_EQ(b->takeDue({"acct"}, 1, heldByB), StoreResult::kOk);
  ASSERT_EQ(heldByA.size(), 1u);
  ASSERT_EQ(heldByB.size(), 1u);
  auto raw = rawConnection(server);
  const std::string broken = "relvane:msg:" + std::to_string(heldByB[0].id);
  ask(*raw, {"DEL", broken});
  ask(*raw, {"SET", broken, "not a hash"});

  a->markDone(heldByB[0].id, "smsc-b");  // a late answer for a message that was a's before
  a->markDone(heldByA[0].id, "smsc-a");
  EXPECT_EQ(a->flush(), StoreResult::kOk);
  StoredMessage own;
  ASSERT_TRUE(a->find(heldByA[0].id, own));
  EXPECT_EQ(own.state, StoredState::kDone);
  EXPECT_EQ(own.smscMessageId, "smsc-a");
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

TEST_F(RedisSharedQueueTest, AdmissionWritesTheLayoutEveryNodeReads) {
  auto store = node("n");
  const std::string payload("\0\xff\r\nbytes", 9);
  std::vector<uint64_t> ids;
  ASSERT_EQ(store->admit({{"x", "+441", payload}, {"y", "+442", "p2"}, {"x", "+443", "p3"}}, ids),
            StoreResult::kOk);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(ids[2], ids[0] + 2);

  auto raw = rawConnection(server);
  EXPECT_EQ(ask(*raw, {"GET", "relvane:next-id"}).text, std::to_string(ids[2]));
  const RedisReply hash = ask(*raw, {"HGETALL", "relvane:msg:" + std::to_string(ids[0])});
  std::map<std::string, std::string> fields;
  for (size_t i = 0; i + 1 < hash.elements.size(); i += 2)
    fields[hash.elements[i].text] = hash.elements[i + 1].text;
  ASSERT_EQ(fields.count("admittedAt"), 1u);
  ASSERT_EQ(fields.count("entry"), 1u);
  const std::map<std::string, std::string> expected = {
      {"state", "0"},        {"systemId", "x"},          {"destination", "+441"},
      {"notBefore", "0"},    {"lastStatus", "0"},        {"lastSequence", "0"},
      {"smscMessageId", ""}, {"entry", fields["entry"]}, {"admittedAt", fields["admittedAt"]}};
  EXPECT_EQ(fields, expected);
  EXPECT_GT(std::stoull(fields["admittedAt"]), 1600000000000000ULL) << "microseconds since the epoch";

  // The entry carries what a node taking it needs besides the state, the payload only there.
  const std::vector<std::pair<std::string, std::vector<size_t>>> streams = {{"x", {0, 2}}, {"y", {1}}};
  const std::string destinations[] = {"+441", "+442", "+443"};
  const std::string payloads[] = {payload, "p2", "p3"};
  for (const auto& [account, inStream] : streams) {
    const RedisReply entries = ask(*raw, {"XRANGE", "relvane:stream:" + account, "-", "+"});
    ASSERT_EQ(entries.elements.size(), inStream.size()) << account;
    for (size_t i = 0; i < inStream.size(); ++i) {
      const RedisReply& entryFields = entries.elements[i].elements[1];
      std::vector<std::string> texts;
      for (const RedisReply& text : entryFields.elements) texts.push_back(text.text);
      const std::vector<std::string> wanted = {"id",          std::to_string(ids[inStream[i]]),
                                               "destination", destinations[inStream[i]],
                                               "admittedAt",  fields["admittedAt"],
                                               "payload",     payloads[inStream[i]]};
      EXPECT_EQ(texts, wanted);
    }
  }
  EXPECT_EQ(fields["entry"],
            ask(*raw, {"XRANGE", "relvane:stream:x", "-", "+"}).elements[0].elements[0].text);
  const RedisReply accounts = ask(*raw, {"SMEMBERS", "relvane:accounts"});
  std::set<std::string> names;
  for (const RedisReply& name : accounts.elements) names.insert(name.text);
  EXPECT_EQ(names, (std::set<std::string>{"x", "y"}));
  EXPECT_EQ(ask(*raw, {"HGET", "relvane:counts", "queued"}).text, "3");

  // Another node takes them as they were handed over.
  auto other = node("other");
  std::vector<StoredMessage> taken;
  ASSERT_EQ(other->takeDue({"x"}, 10, taken), StoreResult::kOk);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].payload, payload);
  EXPECT_EQ(taken[1].destination, "+443");
}

// Finished entries are trimmed from the stream, but never one still held or not read yet: the
// trim stops at the oldest entry pending, or at the first undelivered one when none is.
TEST_F(RedisSharedQueueTest, FinishedEntriesLeaveTheStreamAndUnfinishedOnesStay) {
  auto store = node("n");
  auto raw = rawConnection(server);
  const std::string stream = "relvane:stream:acct";
  const std::vector<uint64_t> ids = admit(*store, "acct", 4);
  std::vector<StoredMessage> taken;
  ASSERT_EQ(store->takeDue({"acct"}, 3, taken), StoreResult::kOk);
  ASSERT_EQ(idsOf(taken), (std::set<uint64_t>{ids[0], ids[1], ids[2]}));

  store->markDone(ids[1], "m1");
  store->markFailed(ids[2], 0x45);
  ASSERT_EQ(store->flush(), StoreResult::kOk);
  EXPECT_EQ(ask(*raw, {"XLEN", stream}).integer, 4) << "the oldest entry is still held";

  store->markDone(ids[0], "m0");
  ASSERT_EQ(store->flush(), StoreResult::kOk);
  EXPECT_EQ(ask(*raw, {"XLEN", stream}).integer, 1) << "only the entry nobody read yet stays";
  const StoreCounts counts = store->counts();
  EXPECT_EQ(counts.done, 2u);
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_EQ(counts.queued, 1u);
  EXPECT_EQ(counts.sending, 0u);

  auto other = node("other");
  ASSERT_EQ(other->takeDue({"acct"}, 10, taken), StoreResult::kOk);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].id, ids[3]);
  EXPECT_EQ(taken[0].payload, "payload");
}

// Messages queued by the earlier layout (the payload in the hash, entries of the id alone) are
// still sent whole after an upgrade, requeued or not.
TEST_F(RedisSharedQueueTest, MessagesOfTheEarlierLayoutAreTakenWhole) {
  auto raw = rawConnection(server);
  const std::string admittedAt = std::to_string(wallClockUs());
  ask(*raw, {"HSET",          "relvane:msg:900",
             "state",         "0",
             "systemId",      "acct",
             "destination",   "+449",
             "payload",       "earlier",
             "admittedAt",    admittedAt,
             "notBefore",     "0",
             "lastStatus",    "0",
             "lastSequence",  "0",
             "smscMessageId", ""});
  ask(*raw, {"XGROUP", "CREATE", "relvane:stream:acct", "senders", "0", "MKSTREAM"});
  ask(*raw, {"XADD", "relvane:stream:acct", "*", "id", "900"});
  ask(*raw, {"SADD", "relvane:accounts", "acct"});

  auto a = node("a");
  StoredMessage found;
  ASSERT_TRUE(a->find(900, found));
  EXPECT_EQ(found.payload, "earlier");
  std::vector<StoredMessage> taken;
  ASSERT_EQ(a->takeDue({"acct"}, 10, taken), StoreResult::kOk);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].payload, "earlier");
  EXPECT_EQ(taken[0].destination, "+449");
  EXPECT_EQ(std::to_string(taken[0].admittedAtUs), admittedAt);

  a->requeue(900, 0, 0x58);
  ASSERT_EQ(a->flush(), StoreResult::kOk);
  auto b = node("b");
  ASSERT_EQ(b->takeDue({"acct"}, 10, taken), StoreResult::kOk);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].payload, "earlier");
  EXPECT_EQ(taken[0].lastStatus, 0x58u);
}

// A key of the wrong type would stop the admission halfway; what is checked first is refused whole.
struct SpoiledKeyCase {
  const char* name;
  std::vector<std::string> spoil;  // the command that puts a value of the wrong type in place
  std::string key;                 // deleted again afterwards
};

TEST_F(RedisSharedQueueTest, AnAdmissionThatCannotBeStoredWholeStoresNothing) {
  auto store = node("n");
  admit(*store, "good", 1);
  admit(*store, "bad", 1);
  auto raw = rawConnection(server);
  const SpoiledKeyCase cases[] = {
      {"stream of an account", {"SET", "relvane:stream:bad", "text"}, "relvane:stream:bad"},
      {"counts", {"RPUSH", "relvane:counts", "a"}, "relvane:counts"},
      {"accounts", {"SET", "relvane:accounts", "text"}, "relvane:accounts"},
  };
  for (const SpoiledKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ask(*raw, {"DEL", c.key});
    ASSERT_FALSE(ask(*raw, c.spoil).isError());
    const std::string nextId = ask(*raw, {"GET", "relvane:next-id"}).text;
    const long long keys = ask(*raw, {"DBSIZE"}).integer;
    const long long goodEntries = ask(*raw, {"XLEN", "relvane:stream:good"}).integer;

    std::vector<uint64_t> ids;
    EXPECT_EQ(store->admit({{"good", "+441", "p"}, {"bad", "+442", "p"}}, ids), StoreResult::kUnavailable);
    EXPECT_TRUE(ids.empty());
    EXPECT_FALSE(store->available());
    EXPECT_EQ(ask(*raw, {"GET", "relvane:next-id"}).text, nextId);
    EXPECT_EQ(ask(*raw, {"DBSIZE"}).integer, keys);
    EXPECT_EQ(ask(*raw, {"XLEN", "relvane:stream:good"}).integer, goodEntries);

    ask(*raw, {"DEL", c.key});
    if (c.key == "relvane:stream:bad") ask(*raw, {"XGROUP", "CREATE", c.key, "senders", "0", "MKSTREAM"});
    EXPECT_EQ(admit(*store, "good", 1).size(), 1u);
    EXPECT_TRUE(store->available());
  }
}

TEST_F(RedisSharedQueueTest, EveryConnectionOfANodeServesAtOnceAfterRedisRestarts) {
  auto store = node("n");
  constexpr int kThreads = static_cast<int>(kCallerConnections) * 2;
  // Each round runs the threads together, so that they take several of the node's connections.
  auto round = [&](const char* what) {
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<uint64_t> ids;
        StoredMessage found;
        if (store->admit({{"acct", "+44" + std::to_string(t), "p"}}, ids) != StoreResult::kOk ||
            ids.size() != 1 || !store->find(ids[0], found) ||
            found.destination != "+44" + std::to_string(t)) {
          ++failures[t];
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << what << ", thread " << t;
  };
  round("before");
  server.stop();
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  // No waiting for the node to notice: its idle connections are stale now, and the first command
  // on each of them must succeed.
  round("after the restart");
  // The writer's connection learns of the restart on its own schedule.
  EXPECT_TRUE(waitUntil([&] { return store->available(); }, std::chrono::seconds(5)));
  EXPECT_EQ(store->counts().queued, static_cast<uint64_t>(kThreads * 2));
}

TEST_F(RedisSharedQueueTest, ManyThreadsClaimingAtOnceEachGetTheirOwnAnswer) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  auto store = node("n");
  admit(*store, "acct", kThreads * kPerThread);
  std::vector<StoredMessage> taken;
  ASSERT_EQ(store->takeDue({"acct"}, kThreads * kPerThread, taken), StoreResult::kOk);
  ASSERT_EQ(taken.size(), static_cast<size_t>(kThreads * kPerThread));

  std::vector<std::vector<StoreResult>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kThreads * kPerThread; i += kThreads) {
        results[t].push_back(store->claimForSending(taken[i].id));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(std::count(results[t].begin(), results[t].end(), StoreResult::kOk), kPerThread)
        << "thread " << t;
  }
  for (const StoredMessage& message : taken) {
    StoredMessage now;
    ASSERT_TRUE(store->find(message.id, now)) << message.id;
    EXPECT_EQ(now.state, StoredState::kSending) << message.id;
  }
  const StoreCounts counts = store->counts();
  EXPECT_EQ(counts.queued, 0u);
  EXPECT_EQ(counts.sending, static_cast<uint64_t>(kThreads * kPerThread));
  EXPECT_EQ(store->heldCount(), static_cast<size_t>(kThreads * kPerThread));
  // A second claim of a message already sending renews the hold and changes no count.
  EXPECT_EQ(store->claimForSending(taken[0].id), StoreResult::kOk);
  EXPECT_EQ(store->counts().sending, static_cast<uint64_t>(kThreads * kPerThread));
}

// The claims of one call are answered each by its own message's situation.
struct ClaimCase {
  const char* name;
  const char* account;
  StoreResult expected;
  bool stillHeld;
};

TEST_F(RedisSharedQueueTest, ClaimsOfOneCallAreEachAnsweredForTheirOwnMessage) {
  auto holder = node("holder");
  auto other = node("other");
  const ClaimCase cases[] = {
      {"held by this node", "held", StoreResult::kOk, true},
      {"taken over by another node", "lost", StoreResult::kTakenElsewhere, false},
      {"finished by another node", "finished", StoreResult::kTakenElsewhere, false},
      {"gone from Redis", "gone", StoreResult::kTakenElsewhere, false},
      {"stored under a key of the wrong type", "spoiled", StoreResult::kUnavailable, true},
  };
  std::map<std::string, uint64_t> idOf;
  for (const ClaimCase& c : cases) {
    idOf[c.account] = admit(*holder, c.account, 1)[0];
    std::vector<StoredMessage> taken;
    ASSERT_EQ(holder->takeDue({c.account}, 10, taken), StoreResult::kOk);
    ASSERT_EQ(taken.size(), 1u) << c.name;
  }
  // The holder goes silent long enough for the other node to take over one account.
  holder->stopHeartbeatForTest();
  ASSERT_TRUE(waitUntil(
      [&] {
        std::vector<StoredMessage> taken;
        return other->takeDue({"lost"}, 10, taken) == StoreResult::kOk && taken.size() == 1;
      },
      std::chrono::milliseconds(kClaimIdleUs * 5 / 1000), std::chrono::milliseconds(100)));
  // A node that does not hold a message may still finish it (a receipt for it, say); its entry
  // stays pending for the holder.
  other->markDone(idOf["finished"], "smsc-f");
  ASSERT_EQ(other->flush(), StoreResult::kOk);
  auto raw = rawConnection(server);
  ask(*raw, {"DEL", "relvane:msg:" + std::to_string(idOf["gone"])});
  const std::string spoiled = "relvane:msg:" + std::to_string(idOf["spoiled"]);
  ask(*raw, {"DEL", spoiled});
  ask(*raw, {"SET", spoiled, "not a hash"});

  // Redis holds every command for a moment, so that the claims wait for the claimer together.
  ASSERT_TRUE(ask(*raw, {"CLIENT", "PAUSE", "300", "ALL"}).isOk());
  std::vector<StoreResult> results(std::size(cases));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(cases); ++i) {
    threads.emplace_back([&, i] { results[i] = holder->claimForSending(idOf[cases[i].account]); });
  }
  for (std::thread& thread : threads) thread.join();
  size_t stillHeld = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(results[i], cases[i].expected);
    if (cases[i].stillHeld) ++stillHeld;
  }
  // A hold Redis refused is forgotten; one whose claim could not run stays for the next try.
  EXPECT_EQ(holder->heldCount(), stillHeld);
  StoredMessage message;
  ASSERT_TRUE(holder->find(idOf["held"], message));
  EXPECT_EQ(message.state, StoredState::kSending);
  ASSERT_TRUE(holder->find(idOf["finished"], message));
  EXPECT_EQ(message.state, StoredState::kDone);
  const StoreCounts counts = holder->counts();
  EXPECT_EQ(counts.sending, 1u) << "only the held one was taken for sending";
}

TEST_F(RedisSharedQueueTest, ClaimsWaitingWhenTheStoreClosesAllReturn) {
  constexpr int kThreads = 6;
  auto store = node("n");
  const std::vector<uint64_t> ids = admit(*store, "acct", kThreads);
  std::vector<StoredMessage> taken;
  ASSERT_EQ(store->takeDue({"acct"}, 100, taken), StoreResult::kOk);
  ASSERT_EQ(taken.size(), ids.size());
  // Redis answers nothing for longer than the command timeout: the claims pile up behind the first.
  auto raw = rawConnection(server);
  ASSERT_TRUE(ask(*raw, {"CLIENT", "PAUSE", "1500", "ALL"}).isOk());
  std::atomic<int> calling{0};
  std::vector<StoreResult> results(kThreads, StoreResult::kOk);
  std::vector<std::thread> threads;
  RedisMessageStore* const claimer = store.get();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, claimer, t] {
      ++calling;
      results[t] = claimer->claimForSending(ids[t]);
    });
  }
  while (calling.load() < kThreads) std::this_thread::yield();
  // A call must be waiting inside the store before the store goes away; the store does not show its
  // queue, so the threads get a moment to reach it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  store.reset();
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], StoreResult::kUnavailable) << "thread " << t;
}

// The writer makes a message sent and finished within one pass a single change. Each message must
// still end as if every change had run, and the pass must be a call Redis runs without an error
// (a miscounted pass once ran its changes and then failed, logging every one as refused).
TEST_F(RedisSharedQueueTest, SendingFoldedIntoItsFinishEndsTheSameAndRedisAnswersNoError) {
  auto store = node("n");
  const std::vector<uint64_t> ids = admit(*store, "acct", 4);
  std::vector<StoredMessage> taken;
  ASSERT_EQ(store->takeDue({"acct"}, 10, taken), StoreResult::kOk);
  auto raw = rawConnection(server);
  ASSERT_TRUE(ask(*raw, {"CONFIG", "RESETSTAT"}).isOk());
  store->markSending(ids[0], 1);
  store->markDone(ids[0], "d0");
  store->markSending(ids[1], 2);
  store->markFailed(ids[1], 0x45);
  store->markSending(ids[2], 3);
  store->markSending(ids[2], 4);
  store->markDone(ids[2], "d2");
  store->markSending(ids[3], 5);
  ASSERT_EQ(store->flush(), StoreResult::kOk);

  struct Expected {
    StoredState state;
    uint32_t sequence;
  };
  const Expected expected[] = {{StoredState::kDone, 1},
                               {StoredState::kFailed, 2},
                               {StoredState::kDone, 4},
                               {StoredState::kSending, 5}};
  for (size_t i = 0; i < ids.size(); ++i) {
    StoredMessage stored;
    ASSERT_TRUE(store->find(ids[i], stored)) << i;
    EXPECT_EQ(stored.state, expected[i].state) << i;
    EXPECT_EQ(stored.lastSequence, expected[i].sequence) << i;
  }
  const StoreCounts counts = store->counts();
  EXPECT_EQ(counts.queued, 0u);
  EXPECT_EQ(counts.sending, 1u);
  EXPECT_EQ(counts.done, 2u);
  EXPECT_EQ(counts.failed, 1u);
  const std::string stats = ask(*raw, {"INFO", "stats"}).text;
  EXPECT_NE(stats.find("total_error_replies:0\r\n"), std::string::npos) << stats;
}
