// Asynchronous messages and the message store, with the built service and the simulator: what was
// answered "queued" reaches the SMSC across SIGKILLs, a store that cannot be written refuses
// asynchronous requests with 503 and nothing queued, and stored messages end done or failed.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "e2e/gateway_fixture.h"
#include "store/sharded_message_store.h"
#include "support/unreadable_message.h"

namespace e2e {
namespace {

constexpr const char* kStoreFile = "relvane-store.db";
constexpr const char* kUnavailableBody =
    R"({"error":"Message store unavailable; nothing was queued, try again later","error_code":"STORE_UNAVAILABLE",)"
    R"("success":false})";

struct StoredRow {
  int state = -1;  // 0 queued, 1 sending, 2 done, 3 failed
  int lastStatus = 0;
  std::string smscMessageId;
};

class MessageStoreE2ETest : public GatewayTest {
 protected:
  // Rows of the service's store (every file of it) by destination, read with SQLite itself while the
  // service runs.
  std::map<std::string, StoredRow> storedRows() const {
    std::map<std::string, StoredRow> rows;
    for (size_t shard = 0; shard < kStoreShards; ++shard) readRows(ShardedMessageStore::shardPath(dir_.file(kStoreFile), shard), rows);
    return rows;
  }
  static void readRows(const std::string& path, std::map<std::string, StoredRow>& rows) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt* query = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT destination, state, last_status, smsc_message_id FROM async_messages", -1,
                             &query, nullptr) == SQLITE_OK) {
        while (sqlite3_step(query) == SQLITE_ROW) {
          StoredRow row{sqlite3_column_int(query, 1), sqlite3_column_int(query, 2),
                        reinterpret_cast<const char*>(sqlite3_column_text(query, 3))};
          rows[reinterpret_cast<const char*>(sqlite3_column_text(query, 0))] = row;
        }
      }
      sqlite3_finalize(query);
    }
    sqlite3_close(db);
  }

  bool waitForState(const std::string& destination, int state) const {
    return waitUntil(
        [&] {
          const auto rows = storedRows();
          const auto it = rows.find(destination);
          return it != rows.end() && it->second.state == state;
        },
        kStartBound, milliseconds(50));
  }

  // Submissions the simulator received, by destination.
  std::map<std::string, int> submitsByDestination() const {
    std::map<std::string, int> counts;
    for (const json& submit : recordedSubmits()) ++counts[submit.value("destination_addr", "")];
    return counts;
  }
  std::set<std::string> acceptedDestinations() const {
    std::set<std::string> accepted;
    for (const json& submit : recordedSubmits()) {
      if (submit.value("answered", false) && submit.value("answer_status", 1) == 0) {
        accepted.insert(submit.value("destination_addr", ""));
      }
    }
    return accepted;
  }

  void killService() { stopServiceWith(SIGKILL); }
  // A SIGTERM is a clean stop: exit status 0 after the stop's own lines.
  void stopServiceWith(int signal) {
    ASSERT_TRUE(service_->sendSignal(signal));
    ASSERT_TRUE(service_->waitForExit(kStartBound));
    logs_ += service_->stdoutText();
    if (signal == SIGTERM) {
      EXPECT_TRUE(service_->exitStatus().exited && service_->exitStatus().code == 0) << service_->stdoutText();
    }
    service_.reset();
  }

  void queuedMessagesSurviveAStopBy(int signal);

  // Sends async requests until one is answered "queued": the accounts are known from then on.
  void waitUntilAsyncIsTaken(const std::string& destination) {
    ASSERT_TRUE(waitUntil(
        [&] { return body(submit({{"from", "1"}, {"to", destination}, {"text", "w"}, {"async", true}})).find("queued") !=
                     std::string::npos; },
        kStartBound, milliseconds(100)));
  }

  std::string logs_;  // standard output of the services killed so far
};

bool isQueued(const std::string& bodyText) { return bodyText.find("\"async\":true") != std::string::npos; }

void MessageStoreE2ETest::queuedMessagesSurviveAStopBy(int signal) {
  startSimulator({"bind_status=13"});
  startService();
  std::set<std::string> queued = {"1000"};
  waitUntilAsyncIsTaken("1000");
  ASSERT_TRUE(isQueued(body(submit({{"from", "1"}, {"to", {"1001", "1002"}}, {"text", "one"}, {"async", true}}))));
  const json batch = {{"async", true},
                      {"messages",
                       {{{"from", "1"}, {"to", "1003"}, {"text", std::string(400, 'L')}},  // three parts
                        {{"from", "1"}, {"to", {"1004", "1005"}}, {"text", "b"}}}}};
  ASSERT_TRUE(isQueued(body(submit(batch, "/v1/sms/batch"))));
  queued.insert({"1001", "1002", "1003", "1004", "1005"});
  // A synchronous request still needs a bound session.
  EXPECT_NE(body(submit({{"from", "1"}, {"to", "1999"}, {"text", "s"}})).find("SMPP_NO_SESSIONS"), std::string::npos);
  EXPECT_TRUE(recordedSubmits().empty());
  EXPECT_EQ(storedRows().size(), queued.size());

  stopServiceWith(signal);
  if (signal == SIGTERM) {
    // The operator is told what the next start will send.
    EXPECT_NE(logs_.find("6 messages stay stored for the next start"), std::string::npos) << logs_;
  }
  simulatorBehaviour({{"bind_status", 0}});
  startService();
  ASSERT_TRUE(waitUntil([&] { return acceptedDestinations() == queued; }, kStartBound, milliseconds(50)))
      << service_->stdoutText();
  EXPECT_EQ(submitsByDestination().at("1003"), 3) << "every part of the long message";
  for (const std::string& destination : queued) {
    SCOPED_TRACE(destination);
    EXPECT_TRUE(waitForState(destination, 2));
  }
  EXPECT_EQ(storedRows().at("1001").smscMessageId.empty(), false);
}

TEST_F(MessageStoreE2ETest, MessagesQueuedWithoutASessionSurviveSIGKILLAndAreSentAfterTheRestart) {
  queuedMessagesSurviveAStopBy(SIGKILL);
}

TEST_F(MessageStoreE2ETest, MessagesQueuedWithoutASessionSurviveACleanStopAndAreSentAfterTheRestart) {
  queuedMessagesSurviveAStopBy(SIGTERM);
}

TEST_F(MessageStoreE2ETest, MessagesAwaitingTheSMSCsAnswerAtACleanStopAreSentAfterTheRestart) {
  // The SMSC takes the submissions and never answers: each is in flight when the stop comes.
  startSimulator({"submit_answer=false"});
  startService();
  const std::set<std::string> queued = {"3000", "3001", "3002"};
  waitUntilAsyncIsTaken("3000");
  ASSERT_TRUE(
      isQueued(body(submit({{"from", "1"}, {"to", {"3001", "3002"}}, {"text", "x"}, {"async", true}}))));
  ASSERT_TRUE(waitUntil([&] { return submitsByDestination().size() == queued.size(); }, kStartBound,
                        milliseconds(50)));

  stopServiceWith(SIGTERM);
  EXPECT_NE(logs_.find("3 messages stay stored for the next start"), std::string::npos) << logs_;
  for (const auto& [destination, row] : storedRows())
    EXPECT_EQ(row.state, 1) << destination << " stays sending";

  simulatorBehaviour({{"submit_answer", true}});
  startService();
  ASSERT_TRUE(waitUntil([&] { return acceptedDestinations() == queued; }, kStartBound, milliseconds(50)))
      << service_->stdoutText();
  EXPECT_NE(service_->stdoutText().find("it may arrive twice"), std::string::npos);
  for (const std::string& destination : queued) {
    SCOPED_TRACE(destination);
    EXPECT_TRUE(waitForState(destination, 2));
  }
}

TEST_F(MessageStoreE2ETest, EveryQueuedMessageArrivesAcrossRepeatedSIGKILLsUnderLoad) {
  startSimulator();
  std::mt19937 random(20261213);
  std::set<std::string> queued;
  int next = 200000;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    startService();
    waitHealthy();
    std::atomic<bool> stop{false};
    std::mutex queuedLock;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; !stop; ++i) {
          const std::string to = std::to_string(next + c * 10000 + i);
          const std::string answer = body(submit({{"from", "1"}, {"to", to}, {"text", "k"}, {"async", true}}));
          if (isQueued(answer)) {
            std::lock_guard<std::mutex> lock(queuedLock);
            queued.insert(to);
          }
        }
      });
    }
    std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(300, 1200)(random)));
    killService();
    stop = true;
    for (std::thread& client : clients) client.join();
    next += 100000;
  }
  startService();
  ASSERT_GT(queued.size(), 20u) << "the load did not get going";
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::set<std::string> accepted = acceptedDestinations();
        for (const std::string& to : queued) {
          if (!accepted.count(to)) return false;
        }
        return true;
      },
      kStartBound, milliseconds(100)))
      << queued.size() << " queued, " << acceptedDestinations().size() << " accepted";
  // A message sent twice was in flight when its service was killed, and the restart said so.
  logs_ += service_->stdoutText();
  for (const auto& [to, count] : submitsByDestination()) {
    if (count > 1) {
      EXPECT_NE(logs_.find(" to " + to + " was in flight"), std::string::npos) << to << " arrived " << count << " times";
    }
  }
}

TEST_F(MessageStoreE2ETest, AStoreThatCannotBeWrittenRefusesAsyncRequestsAndSyncOnesGoOn) {
  startBoth();
  ASSERT_TRUE(isQueued(body(submit({{"from", "1"}, {"to", "3000"}, {"text", "kept"}, {"async", true}}))));
  ASSERT_TRUE(waitForState("3000", 2));
  // Every file of the store: one that is left takes the admissions on its own.
  for (size_t shard = 0; shard < kStoreShards; ++shard) {
    ASSERT_EQ(unlink(ShardedMessageStore::shardPath(dir_.file(kStoreFile), shard).c_str()), 0);
  }

  const std::string single = submit({{"from", "1"}, {"to", "3001"}, {"text", "a"}, {"async", true}});
  EXPECT_EQ(single.substr(0, single.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body(single), kUnavailableBody);
  const json batch = {{"async", true}, {"messages", {{{"from", "1"}, {"to", "3002"}, {"text", "b"}}}}};
  const std::string batchAnswer = submit(batch, "/v1/sms/batch");
  EXPECT_EQ(batchAnswer.substr(0, batchAnswer.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body(batchAnswer), kUnavailableBody);
  EXPECT_NE(body(submit({{"from", "1"}, {"to", "3003"}, {"text", "sync"}})).find("\"success\":true"),
            std::string::npos);

  ASSERT_TRUE(waitUntil([&] { return acceptedDestinations().count("3003") == 1; }, kStartBound, milliseconds(50)));
  std::this_thread::sleep_for(milliseconds(500));
  const auto counts = submitsByDestination();
  EXPECT_EQ(counts.count("3001"), 0u);
  EXPECT_EQ(counts.count("3002"), 0u);
  EXPECT_NE(service_->stdoutText().find("cannot be written: the file was removed or replaced"), std::string::npos);
  EXPECT_NE(service_->stdoutText().find("WARNING HTTPAPIEndpoint::handle_http_request Asynchronous request refused"),
            std::string::npos);
}

// A store path that cannot be used at start-up is treated like a store that fails later: the service
// runs, refuses asynchronous requests and still sends synchronous ones.
TEST_F(MessageStoreE2ETest, AStoreThatCannotBeOpenedAtStartUpRefusesAsyncRequestsAndSyncOnesGoOn) {
  startBoth({{"RELVANE_STORE_PATH", "zelt.conf/store.db"}});
  EXPECT_NE(service_->stdoutText().find(" SEVERE Application::main Message store unavailable, asynchronous requests "
                                        "will be refused: cannot open zelt.conf/store.db: "),
            std::string::npos)
      << service_->stdoutText();

  const std::string single = submit({{"from", "1"}, {"to", "3101"}, {"text", "a"}, {"async", true}});
  EXPECT_EQ(single.substr(0, single.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body(single), kUnavailableBody);
  const json batch = {{"async", true}, {"messages", {{{"from", "1"}, {"to", "3102"}, {"text", "b"}}}}};
  const std::string batchAnswer = submit(batch, "/v1/sms/batch");
  EXPECT_EQ(batchAnswer.substr(0, batchAnswer.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body(batchAnswer), kUnavailableBody);
  EXPECT_NE(body(submit({{"from", "1"}, {"to", "3103"}, {"text", "sync"}})).find("\"success\":true"),
            std::string::npos);

  ASSERT_TRUE(waitUntil([&] { return acceptedDestinations().count("3103") == 1; }, kStartBound, milliseconds(50)));
  std::this_thread::sleep_for(milliseconds(500));
  const auto counts = submitsByDestination();
  EXPECT_EQ(counts.count("3101"), 0u);
  EXPECT_EQ(counts.count("3102"), 0u);
  EXPECT_FALSE(dir_.exists(kStoreFile)) << "no store was made anywhere else";
}

TEST_F(MessageStoreE2ETest, PermanentStatusFailsTemporaryOneSendsAgain) {
  startSimulator({"submit_status=69"});
  startService();
  waitHealthy();
  ASSERT_TRUE(isQueued(body(submit({{"from", "1"}, {"to", "4000"}, {"text", "p"}, {"async", true}}))));
  ASSERT_TRUE(waitForState("4000", 3));
  EXPECT_EQ(storedRows().at("4000").lastStatus, 69);
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(submitsByDestination().at("4000"), 1) << "a permanent status is not retried";

  simulatorBehaviour({{"submit_status", 0x58}});
  ASSERT_TRUE(isQueued(body(submit({{"from", "1"}, {"to", "4001"}, {"text", "t"}, {"async", true}}))));
  ASSERT_TRUE(waitUntil([&] { return submitsByDestination()["4001"] >= 2; }, kStartBound, milliseconds(50)));
  const StoredRow waiting = storedRows().at("4001");
  EXPECT_TRUE(waiting.state == 0 || waiting.state == 1) << waiting.state;
  simulatorBehaviour({{"submit_status", 0}});
  ASSERT_TRUE(waitForState("4001", 2));
  EXPECT_EQ(acceptedDestinations().count("4001"), 1u);
}

TEST_F(MessageStoreE2ETest, TheMaximumAgeEndsRetriesForAnUnboundAccountAndForThrottling) {
  startSimulator({"bind_status=13"});
  startService({{"RELVANE_MESSAGE_MAX_AGE_S", "2"}});
  waitUntilAsyncIsTaken("5000");
  ASSERT_TRUE(waitForState("5000", 3));
  EXPECT_NE(service_->stdoutText().find("(maximum age reached)"), std::string::npos);

  simulatorBehaviour({{"bind_status", 0}, {"submit_status", 0x58}});
  waitHealthy();
  ASSERT_TRUE(isQueued(body(submit({{"from", "1"}, {"to", "5001"}, {"text", "t"}, {"async", true}}))));
  ASSERT_TRUE(waitForState("5001", 3));
  EXPECT_EQ(storedRows().at("5001").lastStatus, 0x58);
  EXPECT_NE(service_->stdoutText().find("WARNING SMPPSubmitSMClient::resubmit Giving up on"), std::string::npos);
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(submitsByDestination().count("5000"), 0u) << "failed before any session was bound";
}

// At a restart, a store file that cannot be read holds back only its own messages, and it is read
// again later, less often while it keeps failing.
TEST_F(MessageStoreE2ETest, AStoreFileThatCannotBeReadAtStartUpHoldsBackOnlyItsOwnMessages) {
  startSimulator({"bind_status=13"});
  startService();
  waitUntilAsyncIsTaken("6000");
  stopServiceWith(SIGTERM);
  ASSERT_NO_FATAL_FAILURE(addUnreadableMessage(ShardedMessageStore::shardPath(dir_.file(kStoreFile), 1)));

  simulatorBehaviour({{"bind_status", 0}});
  startService();
  const auto logged = [&](const std::string& text) {
    return service_->stdoutText().find(text) != std::string::npos;
  };
  ASSERT_TRUE(
      waitUntil([&] { return acceptedDestinations().count("6000") == 1; }, kStartBound, milliseconds(50)))
      << service_->stdoutText();
  EXPECT_TRUE(logged("Cannot read the stored messages; trying again in 1000 ms"));
  EXPECT_TRUE(waitUntil([&] { return logged("Cannot read the stored messages; trying again in 2000 ms"); },
                        kStartBound, milliseconds(50)));
  EXPECT_EQ(submitsByDestination().count("unreadable"), 0u);
}

// A message parked without a session whose store file is removed meanwhile can no longer be
// claimed; it fails at its maximum age instead of waiting in memory for good, and is never sent.
TEST_F(MessageStoreE2ETest, AMessageThatCanNoLongerBeClaimedFailsAtItsMaximumAge) {
  startSimulator({"bind_status=13"});
  startService({{"RELVANE_MESSAGE_MAX_AGE_S", "3"}});
  waitUntilAsyncIsTaken("5100");
  for (size_t shard = 0; shard < kStoreShards; ++shard) {
    ASSERT_EQ(unlink(ShardedMessageStore::shardPath(dir_.file(kStoreFile), shard).c_str()), 0);
  }
  simulatorBehaviour({{"bind_status", 0}});
  const auto logged = [&](const std::string& text) {
    return service_->stdoutText().find(text) != std::string::npos;
  };
  ASSERT_TRUE(
      waitUntil([&] { return logged("waits: the store cannot be written"); }, kStartBound, milliseconds(50)));
  EXPECT_TRUE(
      waitUntil([&] { return logged("failed: the store cannot be written and its maximum age is reached"); },
                kStartBound, milliseconds(50)))
      << service_->stdoutText();
  EXPECT_EQ(submitsByDestination().count("5100"), 0u);
}

}  // namespace
}  // namespace e2e
