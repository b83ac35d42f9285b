// The consumer's division of its room between accounts, against a real shared store: an account
// with a deep backlog must not take the room of one with a few messages waiting, and room one
// account leaves unused goes to the others.
#include "smpp_tx/fair_take.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/redis_message_store.h"
#include "support/redis_server.h"

namespace {

TEST(TakeDueFairly, EachAccountGetsItsShareAndUnusedRoomGoesToTheOthers) {
  if (!RedisServer::installed()) GTEST_SKIP() << kRedisServerProgram << " is not installed";
  struct Case {
    const char* name;
    std::map<std::string, size_t> waiting;  // messages queued per account
    size_t room;
    std::map<std::string, size_t> expected;  // taken per account
  };
  const std::vector<Case> cases = {
      {"a deep backlog leaves the small account its messages", {{"deep", 50}, {"small", 3}}, 10,
       {{"deep", 7}, {"small", 3}}},
      {"both deep: an even split", {{"deep", 50}, {"other", 50}}, 10, {{"deep", 5}, {"other", 5}}},
      {"an empty account gives its share away", {{"deep", 50}, {"idle", 0}}, 10, {{"deep", 10}, {"idle", 0}}},
      {"more room than messages takes them all", {{"deep", 4}, {"small", 2}}, 100, {{"deep", 4}, {"small", 2}}},
      {"less room than accounts still takes", {{"a", 5}, {"b", 5}, {"c", 5}}, 2, {{"a", 1}, {"b", 1}, {"c", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer redis;
    std::string error;
    ASSERT_TRUE(redis.start(error)) << error;
    RedisStoreOptions options;
    ASSERT_TRUE(parseRedisUrl(redis.url(), options.connection.endpoint, error)) << error;
    options.nodeId = "node";
    auto store = RedisMessageStore::open(options, error);
    ASSERT_TRUE(store) << error;
    std::vector<std::string> accounts;
    for (const auto& [account, count] : c.waiting) {
      accounts.push_back(account);
      std::vector<NewStoredMessage> messages(count, NewStoredMessage{account, "447700900000", "payload"});
      std::vector<uint64_t> ids;
      ASSERT_EQ(store->admit(messages, ids), StoreResult::kOk);
    }
    std::vector<StoredMessage> taken;
    ASSERT_EQ(takeDueFairly(*store, accounts, c.room, taken), StoreResult::kOk);
    std::map<std::string, size_t> got;
    for (const auto& [account, count] : c.waiting) got[account] = 0;
    for (const StoredMessage& message : taken) ++got[message.systemId];
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
