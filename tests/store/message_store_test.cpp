// The MessageStore contract, written once over a table of backends so that every backend runs the
// same cases: the life of a message, durability across a reopen, whole-or-nothing batches, group
// commit under many admitting threads, an unusable medium, and retention.
#include "store/message_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/wall_clock.h"
#include "store/redis_message_store.h"
#include "store/sharded_message_store.h"
#include "store/sqlite_message_store.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"
#include "support/unreadable_message.h"

namespace {

struct Backend {
  const char* name;
  // Opens the store kept under `dir` (the same data on every call); null when it cannot.
  std::function<std::unique_ptr<MessageStore>(const std::string& dir, uint64_t doneRetentionUs)> open;
  // Makes the medium refuse writes from now on, as a removed file or a lost connection would.
  std::function<void(const std::string& dir)> breakMedium;
  // Deletes what is past its retention now instead of at the next interval.
  std::function<void(MessageStore& store)> purgeNow;
  // Makes the medium refuse growth from now on (a full disk, a server out of memory), and back.
  std::function<void(const std::string& dir)> limitRoom;
  std::function<void(const std::string& dir)> restoreRoom;
  // Whether the data lives in files under `dir` whose size the retention case can watch.
  bool filesInDir = true;
  // Prepares and ends the medium of one test; empty when there is nothing to do.
  std::function<void(const std::string& dir)> setUp;
  std::function<void(const std::string& dir)> tearDown;
};

void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

std::string sqlitePath(const std::string& dir) { return dir + "/relvane-store.db"; }

// The embedded store on its own in `dir`, with the default options; null (and a failure) when it
// cannot be opened.
std::unique_ptr<SQLiteMessageStore> openEmbeddedStore(const TempDir& dir) {
  SQLiteStoreOptions options;
  options.path = sqlitePath(dir.path());
  std::string error;
  auto store = SQLiteMessageStore::open(options, error);
  EXPECT_TRUE(store) << error;
  return store;
}

// A file-size limit stands in for a full disk: no write may reach past what the files hold now.
rlimit previousFileLimit{};
void limitFileSize(const std::string& dir) {
  uintmax_t largest = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) largest = std::max(largest, entry.file_size());
  getrlimit(RLIMIT_FSIZE, &previousFileLimit);
  signal(SIGXFSZ, SIG_IGN);
  rlimit tight = previousFileLimit;
  tight.rlim_cur = static_cast<rlim_t>(largest) + 4096;
  setrlimit(RLIMIT_FSIZE, &tight);
}
void restoreFileSize(const std::string&) {
  setrlimit(RLIMIT_FSIZE, &previousFileLimit);
  signal(SIGXFSZ, SIG_DFL);
}

// The Redis backend's server of the running test, started by its setUp.
std::unique_ptr<RedisServer> testRedis;

RedisStoreOptions redisOptions(const std::string& nodeId, uint64_t doneRetentionUs = 600000000ULL) {
  RedisStoreOptions options;
  std::string error;
  parseRedisUrl(testRedis->url(), options.connection.endpoint, error);
  options.connection.connectTimeoutUs = 500000;
  options.connection.commandTimeoutUs = 1000000;
  options.connection.firstBackoffUs = 20000;
  options.connection.maxBackoffUs = 200000;
  options.nodeId = nodeId;
  options.doneRetentionUs = doneRetentionUs;
  return options;
}

bool redisCommand(const std::vector<std::string>& argv) {
  RedisConnectionOptions options;
  std::string error;
  parseRedisUrl(testRedis->url(), options.endpoint, error);
  RedisConnection connection(options);
  RedisReply reply;
  return connection.command(argv, reply) && !reply.isError();
}

const Backend kBackends[] = {
    {"sqlite",
     [](const std::string& dir, uint64_t doneRetentionUs) -> std::unique_ptr<MessageStore> {
       SQLiteStoreOptions options;
       options.path = sqlitePath(dir);
       options.doneRetentionUs = doneRetentionUs;
       std::string error;
       return SQLiteMessageStore::open(options, error);
     },
     [](const std::string& dir) { unlink(sqlitePath(dir).c_str()); },
     [](MessageStore& store) { static_cast<SQLiteMessageStore&>(store).purgeNow(); }, limitFileSize, restoreFileSize,
     true, nullptr, nullptr},
    {"sqlite_sharded",
     [](const std::string& dir, uint64_t doneRetentionUs) -> std::unique_ptr<MessageStore> {
       SQLiteStoreOptions options;
       options.path = sqlitePath(dir);
       options.doneRetentionUs = doneRetentionUs;
       std::string error;
       return ShardedMessageStore::open(options, error);
     },
     [](const std::string& dir) {
       for (size_t shard = 0; shard < kStoreShards; ++shard) {
         unlink(ShardedMessageStore::shardPath(sqlitePath(dir), shard).c_str());
       }
     },
     [](MessageStore& store) { static_cast<ShardedMessageStore&>(store).purgeNow(); }, limitFileSize,
     restoreFileSize, true, nullptr, nullptr},
    {"redis",
     [](const std::string&, uint64_t doneRetentionUs) -> std::unique_ptr<MessageStore> {
       std::string error;
       return RedisMessageStore::open(redisOptions("test-node", doneRetentionUs), error);
     },
     [](const std::string&) { testRedis->stop(); },
     // Redis expires what is past retention by itself.
     [](MessageStore&) {},
     // Out of memory stands in for a full disk.
     [](const std::string&) {
       redisCommand({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
       redisCommand({"CONFIG", "SET", "maxmemory", "1"});
     },
     [](const std::string&) { redisCommand({"CONFIG", "SET", "maxmemory", "0"}); },
     false,
     [](const std::string&) {
       testRedis = std::make_unique<RedisServer>();
       std::string error;
       if (!testRedis->start(error)) testRedis.reset();
     },
     [](const std::string&) { testRedis.reset(); }},
};

NewStoredMessage message(const std::string& destination, size_t payloadBytes = 16) {
  return NewStoredMessage{"acct", destination, std::string(payloadBytes, 'p') + destination};
}

// A shared store hands messages to a node only through takeDue: take everything admitted so far,
// as the node's consumer would, so that the cases below hold for every backend.
void takeAdmitted(MessageStore& store) {
  if (!store.shared()) return;
  store.flush();
  std::vector<StoredMessage> taken;
  EXPECT_EQ(store.takeDue({"acct"}, 1000000, taken), StoreResult::kOk);
}

class MessageStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (std::string(GetParam().name) == "redis" && !RedisServer::installed()) {
      GTEST_SKIP() << kRedisServerProgram << " is not installed";
    }
    if (GetParam().setUp) GetParam().setUp(dir.path());
  }
  void TearDown() override {
    if (GetParam().tearDown) GetParam().tearDown(dir.path());
  }
  std::unique_ptr<MessageStore> open(uint64_t doneRetentionUs = 600000000ULL) {
    return GetParam().open(dir.path(), doneRetentionUs);
  }
  TempDir dir;
};

// Each case: the changes applied to one admitted message, the state it must end in, and the
// counts that result.
struct LifeCase {
  const char* name;
  std::function<void(MessageStore&, uint64_t id)> changes;
  StoredState finalState;
  uint32_t status;
  uint32_t sequence;
  std::string smscMessageId;
};

TEST_P(MessageStoreTest, EachChangeLeavesTheMessageInItsState) {
  const LifeCase cases[] = {
      {"admitted", [](MessageStore&, uint64_t) {}, StoredState::kQueued, 0, 0, ""},
      {"claimed", [](MessageStore& s, uint64_t id) { EXPECT_EQ(s.claimForSending(id), StoreResult::kOk); },
       StoredState::kSending, 0, 0, ""},
      {"sending", [](MessageStore& s, uint64_t id) { s.markSending(id, 77); }, StoredState::kSending, 0, 77, ""},
      {"claimed again after a retry keeps its sequence number",
       [](MessageStore& s, uint64_t id) {
         s.markSending(id, 9);
         s.requeue(id, 5, 0x0D);
         takeAdmitted(s);
         EXPECT_EQ(s.claimForSending(id), StoreResult::kOk);
       },
       StoredState::kSending, 0x0D, 9, ""},
      {"done",
       [](MessageStore& s, uint64_t id) {
         s.markSending(id, 5);
         s.markDone(id, "smsc-1");
       },
       StoredState::kDone, 0, 5, "smsc-1"},
      {"failed",
       [](MessageStore& s, uint64_t id) {
         s.markSending(id, 6);
         s.markFailed(id, 0x0B);
       },
       StoredState::kFailed, 0x0B, 6, ""},
      {"requeued after a throttle",
       [](MessageStore& s, uint64_t id) {
         s.markSending(id, 8);
         s.requeue(id, 123456789, 0x58);
       },
       StoredState::kQueued, 0x58, 8, ""},
      // A late answer after the final state changes nothing.
      {"done stays done",
       [](MessageStore& s, uint64_t id) {
         s.markDone(id, "smsc-2");
         s.markFailed(id, 0x45);
         s.requeue(id, 1, 0x58);
       },
       StoredState::kDone, 0, 0, "smsc-2"},
      // The embedded store lets the claim pass; a shared one says another node finished it.
      {"a claim does not reopen a done message",
       [](MessageStore& s, uint64_t id) {
         s.markDone(id, "smsc-3");
         s.flush();
         EXPECT_NE(s.claimForSending(id), StoreResult::kUnavailable);
       },
       StoredState::kDone, 0, 0, "smsc-3"},
      {"failed stays failed",
       [](MessageStore& s, uint64_t id) {
         s.markFailed(id, 0x45);
         s.markDone(id, "late");
       },
       StoredState::kFailed, 0x45, 0, ""},
  };
  auto store = open();
  ASSERT_TRUE(store);
  StoreCounts expected;
  for (const LifeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> ids;
    ASSERT_EQ(store->admit({message(c.name)}, ids), StoreResult::kOk);
    ASSERT_EQ(ids.size(), 1u);
    takeAdmitted(*store);
    c.changes(*store, ids[0]);
    ASSERT_EQ(store->flush(), StoreResult::kOk);
    StoredMessage stored;
    ASSERT_TRUE(store->find(ids[0], stored));
    EXPECT_EQ(stored.state, c.finalState);
    EXPECT_EQ(stored.lastStatus, c.status);
    EXPECT_EQ(stored.lastSequence, c.sequence);
    EXPECT_EQ(stored.smscMessageId, c.smscMessageId);
    EXPECT_EQ(stored.destination, c.name);
    // A shared store keeps the payload only while the message may still be sent.
    const bool finished = c.finalState == StoredState::kDone || c.finalState == StoredState::kFailed;
    EXPECT_EQ(stored.payload, finished && store->shared() ? "" : message(c.name).payload);
    if (c.finalState == StoredState::kQueued) ++expected.queued;
    if (c.finalState == StoredState::kSending) ++expected.sending;
    if (c.finalState == StoredState::kDone) ++expected.done;
    if (c.finalState == StoredState::kFailed) ++expected.failed;
    const StoreCounts counts = store->counts();
    EXPECT_EQ(counts.queued, expected.queued);
    EXPECT_EQ(counts.sending, expected.sending);
    EXPECT_EQ(counts.done, expected.done);
    EXPECT_EQ(counts.failed, expected.failed);
  }
}

// Answers often come back before the store has written the "sending" change of the same message,
// so the two meet in one write: each message must still end in its own state with its own number.
TEST_P(MessageStoreTest, ChangesPostedInABurstEachEndInTheirState) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<NewStoredMessage> batch;
  for (int i = 0; i < 300; ++i) batch.push_back(message("burst-" + std::to_string(i)));
  std::vector<uint64_t> ids;
  ASSERT_EQ(store->admit(batch, ids), StoreResult::kOk);
  takeAdmitted(*store);
  struct Expected {
    StoredState state;
    uint32_t sequence;
    uint32_t status;
  };
  std::vector<Expected> expected;
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint64_t id = ids[i];
    const uint32_t sequence = 1000 + static_cast<uint32_t>(i);
    switch (i % 4) {
      case 0:
        store->markSending(id, sequence);
        store->markDone(id, "smsc-" + std::to_string(i));
        expected.push_back({StoredState::kDone, sequence, 0});
        break;
      case 1:
        store->markSending(id, sequence);
        store->markFailed(id, 0x45);
        expected.push_back({StoredState::kFailed, sequence, 0x45});
        break;
      case 2:  // a second submit_sm for the same message, then its answer
        store->markSending(id, sequence);
        store->markSending(id, sequence + 5000);
        store->markDone(id, "smsc-" + std::to_string(i));
        expected.push_back({StoredState::kDone, sequence + 5000, 0});
        break;
      default:  // a late "sending" after the final state changes nothing
        store->markDone(id, "smsc-" + std::to_string(i));
        store->markSending(id, sequence);
        expected.push_back({StoredState::kDone, 0, 0});
        break;
    }
  }
  ASSERT_EQ(store->flush(), StoreResult::kOk);
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    StoredMessage stored;
    ASSERT_TRUE(store->find(ids[i], stored));
    EXPECT_EQ(stored.state, expected[i].state);
    EXPECT_EQ(stored.lastSequence, expected[i].sequence);
    EXPECT_EQ(stored.lastStatus, expected[i].status);
    if (expected[i].state == StoredState::kDone) {
      EXPECT_EQ(stored.smscMessageId, "smsc-" + std::to_string(i));
    }
  }
  const StoreCounts counts = store->counts();
  EXPECT_EQ(counts.queued + counts.sending, 0u);
  EXPECT_EQ(counts.done, 225u);
  EXPECT_EQ(counts.failed, 75u);
}

TEST_P(MessageStoreTest, UnfinishedMessagesSurviveAReopenAndFinishedOnesAreNotClaimed) {
  std::vector<uint64_t> ids;
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->admit({message("a"), message("b"), message("c"), message("d")}, ids), StoreResult::kOk);
    takeAdmitted(*store);
    store->markSending(ids[1], 11);
    store->markDone(ids[2], "x");
    store->markFailed(ids[3], 0x0A);
    // Destroyed without an explicit flush: the changes asked for before closing are kept.
  }
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<StoredMessage> unfinished;
  ASSERT_EQ(store->claimUnfinished(unfinished), StoreResult::kOk);
  ASSERT_EQ(unfinished.size(), 2u);
  EXPECT_EQ(unfinished[0].id, ids[0]);
  EXPECT_EQ(unfinished[0].state, StoredState::kQueued);
  EXPECT_EQ(unfinished[0].payload, message("a").payload);
  EXPECT_EQ(unfinished[0].systemId, "acct");
  EXPECT_EQ(unfinished[1].id, ids[1]);
  EXPECT_EQ(unfinished[1].state, StoredState::kSending);
  EXPECT_EQ(unfinished[1].lastSequence, 11u);
  EXPECT_GT(unfinished[0].admittedAtUs, 0u);
  const StoreCounts counts = store->counts();
  EXPECT_EQ(counts.queued, 1u);
  EXPECT_EQ(counts.sending, 1u);
  EXPECT_EQ(counts.done, 1u);
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_EQ(counts.unsent(), 2u);
}

TEST_P(MessageStoreTest, ManyThreadsAdmittingAtOnceAreAllCommitted) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 40;
  std::vector<std::vector<uint64_t>> idsByThread(kThreads);
  {
    auto store = open();
    ASSERT_TRUE(store);
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          std::vector<uint64_t> ids;
          const std::string name = std::to_string(t) + "-" + std::to_string(i);
          if (store->admit({message(name + "a"), message(name + "b")}, ids) != StoreResult::kOk || ids.size() != 2) {
            ++failures[t];
          }
          idsByThread[t].insert(idsByThread[t].end(), ids.begin(), ids.end());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(store->counts().queued, static_cast<uint64_t>(kThreads * kPerThread * 2));
    takeAdmitted(*store);
  }
  std::set<uint64_t> all;
  for (const auto& ids : idsByThread) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread * 2)) << "ids must be distinct";
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<StoredMessage> unfinished;
  ASSERT_EQ(store->claimUnfinished(unfinished), StoreResult::kOk);
  ASSERT_EQ(unfinished.size(), all.size());
  for (const StoredMessage& stored : unfinished) EXPECT_EQ(all.count(stored.id), 1u);
}

// An event loop posts admissions and goes on; each must be answered exactly once, also the ones
// still waiting when the store closes, and every one answered kOk must be there after a reopen.
TEST_P(MessageStoreTest, AdmissionsPostedWithoutWaitingAreEachAnsweredOnceAndKept) {
  constexpr int kPosted = 300;
  std::mutex answersLock;
  std::condition_variable answered;
  std::vector<int> answersOf(2 * kPosted, 0);
  std::set<uint64_t> kept;
  int okCount = 0;
  auto post = [&](MessageStore& store, int index) {
    auto messages = std::make_shared<std::vector<NewStoredMessage>>(
        std::vector<NewStoredMessage>{message("a" + std::to_string(index)), message("b" + std::to_string(index))});
    store.admitAsync(messages, [&, index](StoreResult result, std::vector<uint64_t> ids) {
      std::lock_guard<std::mutex> lock(answersLock);
      ++answersOf[index];
      if (result == StoreResult::kOk) {
        EXPECT_EQ(ids.size(), 2u) << index;
        kept.insert(ids.begin(), ids.end());
        ++okCount;
      }
      answered.notify_all();
    });
  };
  {
    auto store = open();
    ASSERT_TRUE(store);
    for (int i = 0; i < kPosted; ++i) post(*store, i);
    {
      std::unique_lock<std::mutex> lock(answersLock);
      ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(30), [&] { return okCount == kPosted; }));
    }
    EXPECT_EQ(store->counts().queued, static_cast<uint64_t>(2 * kPosted));
    // These are still in flight when the store closes.
    for (int i = kPosted; i < 2 * kPosted; ++i) post(*store, i);
    takeAdmitted(*store);
  }
  std::lock_guard<std::mutex> lock(answersLock);
  for (int i = 0; i < 2 * kPosted; ++i) EXPECT_EQ(answersOf[i], 1) << "admission " << i;
  EXPECT_EQ(kept.size(), static_cast<size_t>(2 * okCount)) << "ids must be distinct";
  auto store = open();
  ASSERT_TRUE(store);
  for (uint64_t id : kept) {
    StoredMessage stored;
    EXPECT_TRUE(store->find(id, stored) && stored.state == StoredState::kQueued) << "answered kOk but not kept: " << id;
  }
}

// Claims asked for without waiting: each is answered once, and a claim answered kOk is "sending"
// after a reopen, so a restart announces that message as possibly sent. Half of them are still
// in flight when the store closes.
TEST_P(MessageStoreTest, ClaimsPostedWithoutWaitingAreEachAnsweredOnceAndKept) {
  constexpr size_t kClaims = 400;
  std::mutex answersLock;
  std::condition_variable answered;
  std::vector<int> answersOf(kClaims, 0);
  std::vector<StoreResult> resultOf(kClaims, StoreResult::kUnavailable);
  size_t answeredCount = 0;
  std::vector<uint64_t> ids;
  {
    auto store = open();
    ASSERT_TRUE(store);
    std::vector<NewStoredMessage> batch;
    for (size_t i = 0; i < kClaims; ++i) batch.push_back(message("claim-" + std::to_string(i)));
    ASSERT_EQ(store->admit(batch, ids), StoreResult::kOk);
    takeAdmitted(*store);
    auto post = [&](size_t index) {
      store->claimForSendingAsync(ids[index], [&, index](StoreResult result) {
        std::lock_guard<std::mutex> lock(answersLock);
        ++answersOf[index];
        resultOf[index] = result;
        ++answeredCount;
        answered.notify_all();
      });
    };
    for (size_t i = 0; i < kClaims / 2; ++i) post(i);
    {
      std::unique_lock<std::mutex> lock(answersLock);
      ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(30), [&] { return answeredCount == kClaims / 2; }));
    }
    EXPECT_EQ(store->counts().sending, kClaims / 2);
    for (size_t i = kClaims / 2; i < kClaims; ++i) post(i);
  }
  auto store = open();
  ASSERT_TRUE(store);
  std::lock_guard<std::mutex> lock(answersLock);
  for (size_t i = 0; i < kClaims; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answersOf[i], 1);
    if (i < kClaims / 2) {
      EXPECT_EQ(resultOf[i], StoreResult::kOk);
    }
    StoredMessage stored;
    ASSERT_TRUE(store->find(ids[i], stored));
    if (resultOf[i] == StoreResult::kOk) {
      EXPECT_EQ(stored.state, StoredState::kSending);
    }
  }
}

TEST_P(MessageStoreTest, ABatchThatDoesNotFitIsNotStoredAtAll) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<uint64_t> ids;
  ASSERT_EQ(store->admit({message("before-1"), message("before-2")}, ids), StoreResult::kOk);

  GetParam().limitRoom(dir.path());
  std::vector<NewStoredMessage> batch;
  for (int i = 0; i < 300; ++i) batch.push_back(message("big-" + std::to_string(i), 2000));
  std::vector<uint64_t> bigIds;
  const StoreResult result = store->admit(batch, bigIds);
  const bool availableWhileFull = store->available();
  GetParam().restoreRoom(dir.path());

  EXPECT_EQ(result, StoreResult::kUnavailable);
  EXPECT_TRUE(bigIds.empty());
  EXPECT_FALSE(availableWhileFull);
  EXPECT_EQ(store->counts().queued, 2u);
  // Room again: the store takes admissions and still holds exactly the earlier messages.
  std::vector<uint64_t> afterIds;
  EXPECT_EQ(store->admit({message("after")}, afterIds), StoreResult::kOk);
  EXPECT_TRUE(store->available());
  takeAdmitted(*store);
  std::vector<StoredMessage> unfinished;
  ASSERT_EQ(store->claimUnfinished(unfinished), StoreResult::kOk);
  ASSERT_EQ(unfinished.size(), 3u);
  EXPECT_EQ(unfinished[0].destination, "before-1");
  EXPECT_EQ(unfinished[1].destination, "before-2");
  EXPECT_EQ(unfinished[2].destination, "after");
  EXPECT_EQ(store->counts().queued, 3u);
}

TEST_P(MessageStoreTest, AStoreWhoseMediumIsGoneRefusesAdmissions) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<uint64_t> ids;
  ASSERT_EQ(store->admit({message("kept")}, ids), StoreResult::kOk);
  EXPECT_TRUE(store->available());
  GetParam().breakMedium(dir.path());
  std::vector<uint64_t> refusedIds;
  EXPECT_EQ(store->admit({message("refused-1"), message("refused-2")}, refusedIds), StoreResult::kUnavailable);
  EXPECT_TRUE(refusedIds.empty());
  EXPECT_FALSE(store->available());
  EXPECT_EQ(store->flush(), StoreResult::kUnavailable);
  EXPECT_EQ(store->counts().queued, 1u);
}

TEST_P(MessageStoreTest, DoneMessagesPastTheirRetentionAreDeletedAndTheFileStopsGrowing) {
  auto store = open(0);
  ASSERT_TRUE(store);
  auto fileBytes = [&] {
    uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) bytes += entry.file_size();
    return bytes;
  };
  uint64_t bytesAfterWarmUp = 0;
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<NewStoredMessage> batch;
    for (int i = 0; i < 200; ++i) batch.push_back(message("r" + std::to_string(round) + "-" + std::to_string(i), 300));
    std::vector<uint64_t> ids;
    ASSERT_EQ(store->admit(batch, ids), StoreResult::kOk);
    takeAdmitted(*store);
    for (uint64_t id : ids) store->markDone(id, "m" + std::to_string(id));
    ASSERT_EQ(store->flush(), StoreResult::kOk);
    GetParam().purgeNow(*store);
    EXPECT_EQ(store->counts().done, 0u);
    StoredMessage gone;
    EXPECT_FALSE(store->find(ids.front(), gone));
    if (round == 3) bytesAfterWarmUp = fileBytes();
  }
  // Freed pages are reused: after the first rounds the same traffic needs no more room.
  if (!GetParam().filesInDir) return;
  EXPECT_LE(fileBytes(), bytesAfterWarmUp) << "the file grew under a steady rate";
}

TEST(SQLiteMessageStoreOpen, AnUnusablePathIsReportedNotCrashedOn) {
  TempDir dir;
  ASSERT_TRUE(dir.write("plain-file", "not a directory"));
  struct Case {
    const char* name;
    std::string path;
  };
  std::vector<Case> cases = {
      {"parent is a file", dir.file("plain-file") + "/relvane-store.db"},
      {"parent missing", dir.file("missing") + "/relvane-store.db"},
      {"not a database", dir.file("plain-file")},
  };
  // Permissions do not stop the superuser, so the read-only directory counts only for others.
  if (geteuid() != 0) {
    const std::string readOnly = dir.file("read-only");
    mkdir(readOnly.c_str(), 0555);
    cases.push_back({"read-only directory", readOnly + "/relvane-store.db"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SQLiteStoreOptions options;
    options.path = c.path;
    std::string error;
    EXPECT_EQ(SQLiteMessageStore::open(options, error), nullptr);
    EXPECT_FALSE(error.empty());
  }
}

// Files written by earlier versions carry an index of every row by state; they must open, keep
// their messages, lose that index (it costs a write per state change) and still be purged.
TEST(SQLiteMessageStoreOpen, AFileWithTheEarlierIndexKeepsItsMessagesAndIsStillPurged) {
  TempDir dir;
  const std::string path = sqlitePath(dir.path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const char* earlier =
      "CREATE TABLE async_messages (id INTEGER PRIMARY KEY, state INTEGER NOT NULL, system_id TEXT NOT NULL,"
      " destination TEXT NOT NULL, payload BLOB NOT NULL, admitted_at_us INTEGER NOT NULL,"
      " not_before_us INTEGER NOT NULL DEFAULT 0, last_status INTEGER NOT NULL DEFAULT 0,"
      " last_sequence INTEGER NOT NULL DEFAULT 0, smsc_message_id TEXT NOT NULL DEFAULT '',"
      " finished_at_us INTEGER NOT NULL DEFAULT 0);"
      "CREATE INDEX async_messages_by_state ON async_messages (state, finished_at_us);"
      "INSERT INTO async_messages (state, system_id, destination, payload, admitted_at_us, finished_at_us)"
      " VALUES (0, 'acct', 'waiting', 'p', 1, 0), (2, 'acct', 'finished', 'p', 1, 1), (1, 'acct', 'sent', 'p', 1, 0);";
  ASSERT_EQ(sqlite3_exec(db, earlier, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  SQLiteStoreOptions options;
  options.path = path;
  options.doneRetentionUs = 0;
  std::string error;
  auto store = SQLiteMessageStore::open(options, error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(store->counts().done, 1u);
  store->purgeNow();
  EXPECT_EQ(store->counts().done, 0u);
  std::vector<StoredMessage> unfinished;
  ASSERT_EQ(store->claimUnfinished(unfinished), StoreResult::kOk);
  ASSERT_EQ(unfinished.size(), 2u);
  EXPECT_EQ(unfinished[0].destination, "waiting");
  EXPECT_EQ(unfinished[1].destination, "sent");
  store.reset();

  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  int earlierIndexes = -1;
  sqlite3_exec(
      db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'async_messages_by_state'",
      [](void* out, int, char** values, char**) {
        *static_cast<int*>(out) = std::atoi(values[0]);
        return 0;
      },
      &earlierIndexes, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(earlierIndexes, 0);
}

// The embedded store answers a batch on a thread of its own: an answer that takes long (a caller
// that has to wait for a lock) must not keep the next batch from being committed.
TEST(SQLiteMessageStore, ASlowAnswerDoesNotHoldUpTheNextCommit) {
  TempDir dir;
  auto store = openEmbeddedStore(dir);
  ASSERT_TRUE(store);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto one = [](const std::string& to) {
    return std::make_shared<std::vector<NewStoredMessage>>(std::vector<NewStoredMessage>{message(to)});
  };
  store->admitAsync(one("slow"), [&entered, released](StoreResult, std::vector<uint64_t>) {
    entered.set_value();
    released.wait();
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::promise<StoreResult> second;
  store->admitAsync(one("next"),
                    [&second](StoreResult result, std::vector<uint64_t>) { second.set_value(result); });
  // Counts change when a batch commits, before its answers run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (store->counts().queued < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(store->counts().queued, 2u) << "the second admission waited for the first one's answer";
  release.set_value();
  // Answers keep their commit order.
  auto answer = second.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), StoreResult::kOk);
}

// SQLite rolls a whole transaction back by itself on some errors; a trigger raising ROLLBACK does
// the same on demand. Three admissions share one batch behind a lock held by another connection:
// the middle one's rollback must not leave the last one committed on its own while it, like the
// others, is answered "unavailable".
TEST(SQLiteMessageStore, ABatchSQLiteRollsBackIsStoredNotAtAllAndAnsweredSo) {
  TempDir dir;
  auto store = openEmbeddedStore(dir);
  ASSERT_TRUE(store);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(sqlitePath(dir.path()).c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);
  ASSERT_EQ(
      sqlite3_exec(other,
                   "CREATE TRIGGER refuse AFTER INSERT ON async_messages WHEN NEW.destination = 'refused'"
                   " BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  std::mutex lock;
  std::map<std::string, StoreResult> answers;
  std::condition_variable answered;
  auto admit = [&](const std::string& to) {
    store->admitAsync(
        std::make_shared<std::vector<NewStoredMessage>>(std::vector<NewStoredMessage>{message(to)}),
        [&, to](StoreResult result, std::vector<uint64_t>) {
          std::lock_guard<std::mutex> guard(lock);
          answers[to] = result;
          answered.notify_all();
        });
  };
  admit("first");  // the writer takes it alone and waits for the lock
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (store->busyForUs(steadyNowUs()) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const char* to : {"before", "refused", "after"}) admit(to);
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(answered.wait_for(guard, std::chrono::seconds(10), [&] { return answers.size() == 4; }));
  }
  EXPECT_EQ(answers["first"], StoreResult::kOk);
  for (const char* to : {"before", "refused", "after"})
    EXPECT_EQ(answers[to], StoreResult::kUnavailable) << to;

  sqlite3_stmt* query = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(other, "SELECT group_concat(destination) FROM async_messages", -1, &query, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)), "first");
  sqlite3_finalize(query);
  sqlite3_close(other);
  EXPECT_EQ(store->counts().queued, 1u);
}

// A commit that fails (here another writer holds the file past the store's wait; a full disk does
// the same) must not drop the state changes nobody waits for: dropped, they left their messages
// "sending", to be sent again at the next restart. The next commit that succeeds writes them.
TEST(SQLiteMessageStore, ChangesOfAFailedCommitAreWrittenByTheNextOne) {
  TempDir dir;
  SQLiteStoreOptions options;
  options.path = sqlitePath(dir.path());
  options.busyTimeoutMs = 50;
  std::string error;
  auto store = SQLiteMessageStore::open(options, error);
  ASSERT_TRUE(store) << error;
  std::vector<uint64_t> ids;
  ASSERT_EQ(store->admit({message("done"), message("failed"), message("requeued")}, ids), StoreResult::kOk);
  for (uint64_t id : ids) ASSERT_EQ(store->claimForSending(id), StoreResult::kOk);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(options.path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  store->markSending(ids[0], 41);
  store->markDone(ids[0], "smsc-1");
  store->markFailed(ids[1], 0x45);
  store->requeue(ids[2], 7, 0x58);
  EXPECT_EQ(store->flush(), StoreResult::kUnavailable);
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  EXPECT_EQ(store->flush(), StoreResult::kOk);
  StoredMessage stored;
  ASSERT_TRUE(store->find(ids[0], stored));
  EXPECT_EQ(stored.state, StoredState::kDone);
  EXPECT_EQ(stored.smscMessageId, "smsc-1");
  EXPECT_EQ(stored.lastSequence, 41u);
  ASSERT_TRUE(store->find(ids[1], stored));
  EXPECT_EQ(stored.state, StoredState::kFailed);
  ASSERT_TRUE(store->find(ids[2], stored));
  EXPECT_EQ(stored.state, StoredState::kQueued);
  EXPECT_EQ(stored.notBeforeUs, 7u);
  const StoreCounts counts = store->counts();
  EXPECT_EQ(counts.done, 1u);
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_EQ(counts.queued, 1u);
  EXPECT_EQ(counts.sending, 0u);
}

// An answer may make a change of its own (a message that cannot be sent is marked failed); a store
// closing while such answers are still to run must keep those changes too.
TEST(SQLiteMessageStore, ChangesMadeByAnswersWhileClosingAreKept) {
  TempDir dir;
  SQLiteStoreOptions options;
  options.path = sqlitePath(dir.path());
  constexpr int kPosted = 200;
  std::mutex answersLock;
  std::vector<uint64_t> failedIds;
  {
    std::string error;
    auto store = SQLiteMessageStore::open(options, error);
    ASSERT_TRUE(store) << error;
    SQLiteMessageStore* raw = store.get();
    for (int i = 0; i < kPosted; ++i) {
      auto messages = std::make_shared<std::vector<NewStoredMessage>>(
          std::vector<NewStoredMessage>{message("to" + std::to_string(i))});
      raw->admitAsync(messages,
                      [raw, &answersLock, &failedIds](StoreResult result, std::vector<uint64_t> ids) {
                        if (result != StoreResult::kOk) return;
                        // Slow answers, so that the writer has nothing left to do while some still have to
                        // run.
                        std::this_thread::sleep_for(std::chrono::microseconds(300));
                        for (uint64_t id : ids) raw->markFailed(id, 8);
                        std::lock_guard<std::mutex> lock(answersLock);
                        failedIds.insert(failedIds.end(), ids.begin(), ids.end());
                      });
    }
  }
  ASSERT_FALSE(failedIds.empty()) << "no admission was committed before the store closed";
  std::string error;
  auto store = SQLiteMessageStore::open(options, error);
  ASSERT_TRUE(store) << error;
  for (uint64_t id : failedIds) {
    StoredMessage stored;
    ASSERT_TRUE(store->find(id, stored)) << id;
    EXPECT_EQ(stored.state, StoredState::kFailed) << "the change of message " << id << " was lost at close";
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, MessageStoreTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The sharded store over a fresh directory's default path.
std::unique_ptr<ShardedMessageStore> openSharded(const TempDir& dir, SQLiteStoreOptions& options) {
  options.path = sqlitePath(dir.path());
  std::string error;
  auto store = ShardedMessageStore::open(options, error);
  EXPECT_TRUE(store) << error;
  return store;
}

TEST(ShardedMessageStore, AShardThatIsGoneHandsItsAdmissionsToTheOthers) {
  // Waiting and posting admissions take different paths through the shards; both must hand on.
  const std::vector<std::pair<const char*, std::function<StoreResult(MessageStore&, const std::string&,
                                                                      std::vector<uint64_t>&)>>>
      admissions = {
          {"waiting",
           [](MessageStore& store, const std::string& name, std::vector<uint64_t>& ids) {
             return store.admit({message(name)}, ids);
           }},
          {"posted",
           [](MessageStore& store, const std::string& name, std::vector<uint64_t>& ids) {
             std::promise<std::pair<StoreResult, std::vector<uint64_t>>> answer;
             auto messages =
                 std::make_shared<std::vector<NewStoredMessage>>(std::vector<NewStoredMessage>{message(name)});
             store.admitAsync(messages, [&answer](StoreResult result, std::vector<uint64_t> admitted) {
               answer.set_value({result, std::move(admitted)});
             });
             auto [result, admitted] = answer.get_future().get();
             ids = std::move(admitted);
             return result;
           }},
      };
  for (const auto& [mode, admit] : admissions) {
    SCOPED_TRACE(mode);
    TempDir dir;
    SQLiteStoreOptions options;
    auto store = openSharded(dir, options);
    ASSERT_TRUE(store);
    // Shard 0 is the one admissions start on.
    ASSERT_EQ(unlink(ShardedMessageStore::shardPath(options.path, 0).c_str()), 0);
    std::set<uint64_t> ids;
    for (size_t i = 0; i < 2 * kStoreShards; ++i) {
      std::vector<uint64_t> admitted;
      ASSERT_EQ(admit(*store, "m" + std::to_string(i), admitted), StoreResult::kOk) << i;
      ids.insert(admitted.begin(), admitted.end());
    }
    EXPECT_EQ(ids.size(), 2 * kStoreShards);
    EXPECT_TRUE(store->available());
    EXPECT_FALSE(store->allShardsAvailable());
    for (uint64_t id : ids) {
      StoredMessage stored;
      ASSERT_TRUE(store->find(id, stored)) << id;
      EXPECT_EQ(stored.id, id);
      EXPECT_EQ(stored.state, StoredState::kQueued);
    }
    EXPECT_EQ(store->counts().queued, 2 * kStoreShards);
  }
}

// A damaged page in one file keeps back only that file's messages at a restart; the others come out
// once.
TEST(ShardedMessageStore, AShardThatCannotBeReadHoldsBackOnlyItsOwnUnfinishedMessages) {
  TempDir dir;
  SQLiteStoreOptions options;
  std::vector<uint64_t> ids;
  {
    auto store = openSharded(dir, options);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->admit({message("readable")}, ids), StoreResult::kOk);
  }
  ASSERT_NO_FATAL_FAILURE(addUnreadableMessage(ShardedMessageStore::shardPath(options.path, 1)));

  auto store = openSharded(dir, options);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->counts().queued, 2u);
  std::vector<StoredMessage> unfinished;
  EXPECT_EQ(store->claimUnfinished(unfinished), StoreResult::kUnavailable);
  ASSERT_EQ(unfinished.size(), 1u);
  EXPECT_EQ(unfinished[0].id, ids[0]);
  EXPECT_EQ(unfinished[0].destination, "readable");
  EXPECT_EQ(store->claimUnfinished(unfinished), StoreResult::kUnavailable);
  EXPECT_TRUE(unfinished.empty()) << "a message is taken once";
}

TEST(ShardedMessageStore, AdmissionsStayOnOneShardUntilItsWriterIsSlow) {
  const uint64_t slow = kShardSpillAfterUs + 1;
  const struct {
    const char* name;
    size_t preferred;
    std::vector<uint64_t> busyForUs;
    size_t expected;
  } cases[] = {
      {"idle: stays", 2, {0, 0, 0, 0}, 2},
      {"busy within the spill time: stays", 1, {0, kShardSpillAfterUs, 0, 0}, 1},
      {"slow: the first idle one after it", 1, {0, slow, 0, 0}, 2},
      {"slow: wraps round", 3, {0, 5, 5, slow}, 0},
      {"slow: the one busy the shortest time", 0, {slow, 9000, 300, 700}, 2},
      {"all slower: stays with the least slow", 2, {slow + 5, slow + 9, slow, slow + 1}, 2},
      {"a preferred index past the end wraps", 5, {0, 0, 0, 0}, 1},
      {"one shard", 0, {slow}, 0},
      {"one that cannot be written is left", 0, {UINT64_MAX, UINT64_MAX, slow + 100, slow}, 3},
      {"none can be written: stays", 1, {UINT64_MAX, UINT64_MAX}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseShard(c.preferred, c.busyForUs), c.expected) << c.name;
  }
  EXPECT_EQ(chooseShard(3, {}), 0u);
}

TEST(ShardedMessageStore, AdmissionsOneAfterAnotherShareOneFile) {
  // Each finds the writer free again, so none moves on: every commit costs its own pages and sync,
  // and admissions spread over every file made several small commits where one would do.
  TempDir dir;
  SQLiteStoreOptions options;
  auto store = openSharded(dir, options);
  ASSERT_TRUE(store);
  std::set<uint64_t> shards;
  for (int i = 0; i < 3 * static_cast<int>(kStoreShards); ++i) {
    std::vector<uint64_t> ids;
    ASSERT_EQ(store->admit({message("m" + std::to_string(i))}, ids), StoreResult::kOk);
    for (uint64_t id : ids) shards.insert(id & 0xff);
  }
  EXPECT_EQ(shards, std::set<uint64_t>{0});
}

}  // namespace
