// The shared webhook outbox against a real redis-server (started per test on a free port) and real
// HTTP endpoints (the test stub through the service's libcurl POST): each URL drains in store
// order behind a failing head while other URLs go on, the back-off follows the clock, a document
// too old moves to the dead list, two outboxes ("nodes") on one Redis never post one URL at the same
// time and deliver each document once, a lease left by a dead node holds its URL only until it
// expires, and with Redis gone a document is refused rather than acknowledged.
#include "smpp_rx/redis_webhook_outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "smpp_rx/outbox_fixture.h"
#include "store/redis_connection.h"
#include "support/http_stub.h"
#include "support/redis_server.h"
#include "support/wait_until.h"

namespace {

using namespace outbox_test;

class RedisWebhookOutboxTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::installed()) GTEST_SKIP() << kRedisServerProgram << " is not installed";
    std::string error;
    ASSERT_TRUE(server_.start(error)) << error;
    admin_ = connect();
  }

  std::shared_ptr<RedisConnection> connect() {
    RedisConnectionOptions options;
    std::string error;
    EXPECT_TRUE(parseRedisUrl(server_.url(), options.endpoint, error)) << error;
    auto connection = std::make_shared<RedisConnection>(options);
    EXPECT_TRUE(connection->connect(error)) << error;
    return connection;
  }

  // A command from the test's own connection, as an operator's redis-cli would send it.
  RedisReply run(const std::vector<std::string>& argv) {
    RedisReply reply;
    EXPECT_TRUE(admin_->command(argv, reply)) << argv.front();
    return reply;
  }

  RedisServer server_;
  std::shared_ptr<RedisConnection> admin_;
  TestClock clock_;
};

// A failing head holds back only its own URL; the back-off doubles with the clock; once the
// endpoint answers, the URL drains in store order with each request as stored, and Redis is left
// with nothing waiting.
TEST_F(RedisWebhookOutboxTest, EachURLDrainsInStoreOrderBehindItsFailingHead) {
  HttpStub sink(StubResponse(200, "ok"));
  std::atomic<bool> slowUp{true};
  sink.setHandler([&](const StubRequest& r) {
    if (r.target == "/slow" && slowUp.load()) return StubResponse(503, "busy");
    return StubResponse(200, "ok");
  });
  const std::string slow = sink.url("/slow");
  const std::string fast = sink.url("/fast");
  RedisWebhookOutbox outbox(connect(), "node-a", shortTimeouts(), makeHTTPPOSTRequest, clock_.reader());

  ASSERT_TRUE(outbox.store(request(slow, R"({"n":1})"), "DLR", 1));
  EXPECT_TRUE(outbox.hasBacklog(slow));
  EXPECT_FALSE(outbox.hasBacklog(fast));
  ASSERT_TRUE(outbox.store(request(slow, R"({"n":2})"), "DLR", 0));
  ASSERT_TRUE(outbox.store(request(fast, R"({"n":3})"), "MO", 1));
  EXPECT_EQ(outbox.counts().waiting, 3u);
  EXPECT_EQ(outbox.nextDueUs(), kStartUs + kSecondUs);

  EXPECT_EQ(outbox.runDue(), 0u);  // nothing due before the first delay
  clock_.advance(kSecondUs);
  EXPECT_EQ(outbox.runDue(), 2u);  // the slow head fails, the fast one is delivered
  EXPECT_EQ(bodiesFor(sink, "/fast"), std::vector<std::string>{R"({"n":3})"});
  EXPECT_EQ(bodiesFor(sink, "/slow"), std::vector<std::string>{R"({"n":1})"});
  EXPECT_FALSE(outbox.hasBacklog(fast));
  EXPECT_EQ(outbox.counts().waiting, 2u);

  // Two failed attempts: the wait doubles to 2 s, then after the third to 4 s.
  EXPECT_EQ(outbox.nextDueUs(), kStartUs + 3 * kSecondUs);
  clock_.advance(2 * kSecondUs);
  EXPECT_EQ(outbox.runDue(), 1u);
  EXPECT_EQ(outbox.nextDueUs(), kStartUs + 7 * kSecondUs);

  slowUp = false;
  clock_.advance(4 * kSecondUs);
  EXPECT_EQ(outbox.runDue(), 2u);
  EXPECT_EQ(bodiesFor(sink, "/slow"),
            (std::vector<std::string>{R"({"n":1})", R"({"n":1})", R"({"n":1})", R"({"n":2})"}));
  const StubRequest last = sink.requests().back();
  EXPECT_EQ(last.header("X-Token"), "t1");
  EXPECT_EQ(last.header("X-Trace"), "abc def");
  EXPECT_EQ(last.header("Content-Type"), "application/json");

  EXPECT_EQ(outbox.counts().waiting, 0u);
  EXPECT_FALSE(outbox.hasBacklog(slow));
  EXPECT_EQ(run({"SCARD", RedisWebhookOutbox::kUrlSetKey}).integer, 0);
  EXPECT_EQ(run({"EXISTS", RedisWebhookOutbox::listKey(slow)}).integer, 0);
  EXPECT_EQ(run({"EXISTS", RedisWebhookOutbox::leaseKey(slow)}).integer, 0);
  EXPECT_EQ(outbox.nextDueUs(), 0u);
}

// A document failing at the give-up age leaves the queue for the dead list with its last error,
// and the URL's next document goes ahead; an unreadable head is moved aside unposted.
TEST_F(RedisWebhookOutboxTest, DocumentsGivenUpOnAreKeptInTheDeadList) {
  HttpStub sink(StubResponse(500, "down"));
  const std::string url = sink.url("/dlr");
  WebhookRetrySettings settings = shortTimeouts();
  settings.maxAgeUs = 10 * kSecondUs;
  RedisWebhookOutbox outbox(connect(), "node-a", settings, makeHTTPPOSTRequest, clock_.reader());

  ASSERT_TRUE(outbox.store(request(url, R"({"old":true})"), "DLR", 1));
  ASSERT_TRUE(outbox.store(request(url, R"({"next":true})"), "DLR", 0));
  // Attempts at 1, 3, 7 s of age, then one at the give-up age itself, which makes it dead.
  for (uint64_t step : {1, 2, 4}) {
    clock_.advance(step * kSecondUs);
    EXPECT_EQ(outbox.runDue(), 1u);
    EXPECT_EQ(outbox.counts().dead, 0u);
  }
  EXPECT_EQ(outbox.nextDueUs(), kStartUs + 10 * kSecondUs);
  clock_.advance(3 * kSecondUs);
  sink.setHandler([](const StubRequest& r) {
    return r.body == R"({"old":true})" ? StubResponse(500, "down") : StubResponse(200, "ok");
  });
  EXPECT_EQ(outbox.runDue(), 2u);  // the old one dies, the next one is delivered at once
  EXPECT_EQ(outbox.counts().dead, 1u);
  EXPECT_EQ(outbox.counts().waiting, 0u);
  EXPECT_EQ(bodiesFor(sink, "/dlr").back(), R"({"next":true})");

  const RedisReply dead = run({"LRANGE", RedisWebhookOutbox::kDeadKey, "0", "-1"});
  ASSERT_EQ(dead.elements.size(), 1u);
  const nlohmann::json document = nlohmann::json::parse(dead.elements[0].text);
  EXPECT_EQ(document["body"], R"({"old":true})");
  EXPECT_EQ(document["attempts"], 5);
  EXPECT_EQ(document["lastError"], "response 500");

  // Something that is not a stored document, at the head of a URL's list.
  run({"RPUSH", RedisWebhookOutbox::listKey(url), "not a document"});
  run({"SADD", RedisWebhookOutbox::kUrlSetKey, RedisWebhookOutbox::urlDigest(url)});
  ASSERT_TRUE(outbox.store(request(url, R"({"after":true})"), "DLR", 0));
  const size_t before = sink.requestCount();
  EXPECT_EQ(outbox.runDue(), 1u);
  EXPECT_EQ(sink.requestCount(), before + 1);
  EXPECT_EQ(bodiesFor(sink, "/dlr").back(), R"({"after":true})");
  EXPECT_EQ(outbox.counts().dead, 2u);
}

// Two nodes with their retry threads on one Redis, documents stored through both in turn: every
// document arrives exactly once, in store order, and never two posts to the URL at one time.
TEST_F(RedisWebhookOutboxTest, TwoNodesNeverPostOneURLAtOnceAndDeliverEachDocumentOnce) {
  std::atomic<int> inFlight{0};
  std::atomic<int> mostInFlight{0};
  HttpStub sink;
  sink.setHandler([&](const StubRequest&) {
    const int now = ++inFlight;
    int seen = mostInFlight.load();
    while (now > seen && !mostInFlight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inFlight;
    return StubResponse(200, "ok");
  });
  const std::string url = sink.url("/dlr");
  RedisWebhookOutbox nodeA(connect(), "node-a", shortTimeouts());
  RedisWebhookOutbox nodeB(connect(), "node-b", shortTimeouts());
  nodeA.start();
  nodeB.start();

  std::vector<std::string> stored;
  for (int i = 0; i < 30; ++i) {
    stored.push_back(R"({"n":)" + std::to_string(i) + "}");
    ASSERT_TRUE((i % 2 == 0 ? nodeA : nodeB).store(request(url, stored.back()), "DLR", 0));
  }
  ASSERT_TRUE(waitUntil([&] { return sink.requestCount() >= stored.size() && nodeA.counts().waiting == 0; },
                        std::chrono::seconds(30)));
  nodeA.stop();
  nodeB.stop();
  EXPECT_EQ(bodiesFor(sink, "/dlr"), stored);
  EXPECT_EQ(mostInFlight.load(), 1);
}

// A node that died while posting leaves its lease behind: the URL waits for the lease to expire,
// then another node delivers the head.
TEST_F(RedisWebhookOutboxTest, LeaseOfADeadNodeExpiresAndAnotherNodeDelivers) {
  HttpStub sink(StubResponse(200, "ok"));
  const std::string url = sink.url("/mo");
  RedisWebhookOutbox survivor(connect(), "node-b", shortTimeouts());
  ASSERT_TRUE(survivor.store(request(url, R"({"n":1})"), "MO", 0));
  EXPECT_TRUE(run({"SET", RedisWebhookOutbox::leaseKey(url), "node-a", "PX", "1500"}).isOk());

  EXPECT_EQ(survivor.runDue(), 0u);
  EXPECT_EQ(sink.requestCount(), 0u);
  EXPECT_TRUE(waitUntil([&] { return survivor.runDue() == 1; }, std::chrono::seconds(10),
                        std::chrono::milliseconds(100)));
  EXPECT_EQ(bodiesFor(sink, "/mo"), std::vector<std::string>{R"({"n":1})"});
  EXPECT_EQ(survivor.counts().waiting, 0u);
}

// With Redis gone a document is refused (so its deliver_sm is refused and the SMSC keeps it), and
// once Redis is back the outbox works again without a restart.
TEST_F(RedisWebhookOutboxTest, StoreRefusesWhileRedisIsDownAndRecovers) {
  HttpStub sink(StubResponse(200, "ok"));
  const std::string url = sink.url("/dlr");
  RedisWebhookOutbox outbox(connect(), "node-a", shortTimeouts(), makeHTTPPOSTRequest, clock_.reader());
  server_.stop();
  EXPECT_FALSE(outbox.store(request(url, R"({"n":1})"), "DLR", 1));
  EXPECT_FALSE(outbox.hasBacklog(url));
  EXPECT_EQ(outbox.runDue(), 0u);

  std::string error;
  ASSERT_TRUE(server_.start(error)) << error;
  EXPECT_TRUE(waitUntil([&] { return outbox.store(request(url, R"({"n":2})"), "DLR", 0); },
                        std::chrono::seconds(15), std::chrono::milliseconds(200)));
  EXPECT_EQ(outbox.runDue(), 1u);
  EXPECT_EQ(bodiesFor(sink, "/dlr"), std::vector<std::string>{R"({"n":2})"});
}

}  // namespace
