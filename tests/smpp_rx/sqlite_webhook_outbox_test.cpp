// The SQLite webhook outbox against real HTTP endpoints (the test stub, reached through the service's
// libcurl POST) and a real SQLite file, with the clock injected so that the back-off is checked
// step by step without waiting: what is stored comes back after a reopen, each URL drains in store
// order behind its head, the schedule doubles up to its cap, a document too old is kept as dead,
// a delivered one leaves the table, and a file that cannot be used refuses every store.
#include "smpp_rx/sqlite_webhook_outbox.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "smpp_rx/outbox_fixture.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"

namespace {

using namespace outbox_test;

// (state, body) of every row of the outbox table, in id order, read through a connection of its own.
std::vector<std::pair<std::string, std::string>> rows(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> result;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << path;
    return result;
  }
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT state, body FROM webhook_outbox ORDER BY id", -1, &select, nullptr);
  while (select != nullptr && sqlite3_step(select) == SQLITE_ROW) {
    result.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                        std::string(static_cast<const char*>(sqlite3_column_blob(select, 1)),
                                    static_cast<size_t>(sqlite3_column_bytes(select, 1))));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return result;
}

std::string journalMode(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* pragma = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &pragma, nullptr);
  std::string mode;
  if (pragma != nullptr && sqlite3_step(pragma) == SQLITE_ROW) {
    mode = reinterpret_cast<const char*>(sqlite3_column_text(pragma, 0));
  }
  sqlite3_finalize(pragma);
  sqlite3_close(db);
  return mode;
}

class WebhookOutboxTest : public testing::Test {
 protected:
  std::string path() const { return dir_.file("relvane-store.db"); }
  void openOutbox(SQLiteWebhookOutbox& outbox) {
    std::string error;
    ASSERT_TRUE(outbox.open(path(), error)) << error;
  }

  TempDir dir_;
  TestClock clock_;
};

TEST(WebhookRetryDelayTest, DoublesFromOneSecondUpToTheCap) {
  const struct {
    uint64_t maxDelayS;
    uint32_t failedAttempts;
    uint64_t delayS;
  } cases[] = {{300, 1, 1},
               {300, 2, 2},
               {300, 3, 4},
               {300, 9, 256},
               {300, 10, 300},
               {300, 11, 300},
               {300, 4000000000u, 300},
               {5, 3, 4},
               {5, 4, 5},
               {1, 1, 1},
               {1, 7, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxDelayS) + " s cap, attempt " + std::to_string(c.failedAttempts));
    WebhookRetrySettings settings;
    settings.maxDelayUs = c.maxDelayS * kSecondUs;
    EXPECT_EQ(WebhookOutbox::retryDelayUs(settings, c.failedAttempts), c.delayS * kSecondUs);
  }
}

// Stored documents survive closing the outbox; after a reopen each URL drains in the order its
// documents were stored, each request exactly as stored, and delivered rows leave the table.
TEST_F(WebhookOutboxTest, ReopenedOutboxDeliversEachURLInStoreOrderAndEmptiesTheTable) {
  HttpStub sink(StubResponse(200, "ok"));
  const std::string mo = sink.url("/mo");
  const std::string dlr = sink.url("/dlr");
  {
    SQLiteWebhookOutbox outbox(shortTimeouts(), makeHTTPPOSTRequest, clock_.reader());
    openOutbox(outbox);
    EXPECT_EQ(journalMode(path()), "wal");
    ASSERT_TRUE(outbox.store(request(mo, R"({"n":1})"), "MO", 1));
    ASSERT_TRUE(outbox.store(request(dlr, R"({"n":2})"), "DLR", 1));
    ASSERT_TRUE(outbox.store(request(mo, R"({"n":3})"), "MO", 0));
    ASSERT_TRUE(outbox.store(request(mo, R"({"n":4})"), "MO", 0));
    EXPECT_TRUE(outbox.hasBacklog(mo));
    EXPECT_FALSE(outbox.hasBacklog(sink.url("/other")));
    EXPECT_EQ(outbox.counts().waiting, 4u);
  }
  EXPECT_EQ(sink.requestCount(), 0u) << "nothing posted without runDue";

  SQLiteWebhookOutbox reopened(shortTimeouts(), makeHTTPPOSTRequest, clock_.reader());
  openOutbox(reopened);
  EXPECT_EQ(reopened.counts().waiting, 4u);
  EXPECT_EQ(reopened.nextDueUs(), kStartUs + kSecondUs)
      << "one failed attempt each: due a second after storing";
  EXPECT_EQ(reopened.runDue(), 0u);
  clock_.advance(kSecondUs);
  EXPECT_EQ(reopened.runDue(), 4u);

  EXPECT_EQ(bodiesFor(sink, "/mo"), (std::vector<std::string>{R"({"n":1})", R"({"n":3})", R"({"n":4})"}));
  EXPECT_EQ(bodiesFor(sink, "/dlr"), (std::vector<std::string>{R"({"n":2})"}));
  for (const StubRequest& r : sink.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Token"), "t1");
    EXPECT_EQ(r.header("X-Trace"), "abc def");
  }
  EXPECT_EQ(reopened.counts().waiting, 0u);
  EXPECT_EQ(reopened.counts().dead, 0u);
  EXPECT_FALSE(reopened.hasBacklog(mo));
  EXPECT_TRUE(rows(path()).empty());
}

// A failing head holds back the later documents of its URL, not those of another URL; its retries
// follow the doubling schedule to the cap, and once the endpoint recovers the queue drains in order.
TEST_F(WebhookOutboxTest, FailingHeadFollowsTheBackOffAndHoldsBackOnlyItsURL) {
  std::atomic<bool> recovered{false};
  HttpStub sink;
  sink.setHandler([&](const StubRequest& r) {
    return r.target == "/down" && !recovered ? StubResponse(500, "no") : StubResponse(200, "ok");
  });
  WebhookRetrySettings settings = shortTimeouts();
  settings.maxDelayUs = 8 * kSecondUs;
  SQLiteWebhookOutbox outbox(settings, makeHTTPPOSTRequest, clock_.reader());
  openOutbox(outbox);
  ASSERT_TRUE(outbox.store(request(sink.url("/down"), "first"), "MO", 1));
  ASSERT_TRUE(outbox.store(request(sink.url("/down"), "second"), "MO", 0));
  ASSERT_TRUE(outbox.store(request(sink.url("/up"), "elsewhere"), "MO", 1));

  // Waits after attempts 1 (the caller's), 2, 3, ...: 1, 2, 4, 8, 8, 8 s.
  const uint64_t expectedWaitsS[] = {1, 2, 4, 8, 8, 8};
  for (size_t i = 0; i < std::size(expectedWaitsS); ++i) {
    SCOPED_TRACE("wait " + std::to_string(i));
    const uint64_t waitUs = expectedWaitsS[i] * kSecondUs;
    clock_.advance(waitUs - 1);
    EXPECT_EQ(outbox.runDue(), 0u) << "not due a microsecond early";
    clock_.advance(1);
    EXPECT_GE(outbox.runDue(), 1u);
    EXPECT_EQ(
        outbox.nextDueUs(),
        clock_.nowUs.load() + (i + 1 < std::size(expectedWaitsS) ? expectedWaitsS[i + 1] : 8) * kSecondUs);
  }
  EXPECT_EQ(bodiesFor(sink, "/up"), std::vector<std::string>{"elsewhere"});
  EXPECT_EQ(bodiesFor(sink, "/down"), std::vector<std::string>(std::size(expectedWaitsS), "first"))
      << "the second document is never posted while the first fails";
  EXPECT_EQ(outbox.counts().waiting, 2u);

  recovered = true;
  clock_.advance(8 * kSecondUs);
  EXPECT_EQ(outbox.runDue(), 2u);
  const std::vector<std::string> down = bodiesFor(sink, "/down");
  ASSERT_GE(down.size(), 2u);
  EXPECT_EQ(down[down.size() - 2], "first");
  EXPECT_EQ(down.back(), "second");
  EXPECT_EQ(outbox.counts().waiting, 0u);
  EXPECT_TRUE(rows(path()).empty());
}

// An endpoint down for long at a high receipt rate fills the file, not the process: only the head
// of each URL's queue is held in memory, and the rest is read back in store order as heads leave,
// before and after a reopen.
TEST_F(WebhookOutboxTest, OnlyEachURLsHeadIsHeldInMemoryAndTheRestFollowsInStoreOrder) {
  std::atomic<int> answersLeft{0};  // 200s the endpoint gives before it fails again
  HttpStub sink;
  sink.setHandler([&](const StubRequest&) {
    return answersLeft.fetch_sub(1) > 0 ? StubResponse(200, "ok") : StubResponse(503, "down");
  });
  const std::string dlr = sink.url("/dlr");
  const std::string mo = sink.url("/mo");
  std::vector<std::string> stored;
  {
    SQLiteWebhookOutbox outbox(shortTimeouts(), makeHTTPPOSTRequest, clock_.reader());
    openOutbox(outbox);
    for (int n = 0; n < 300; ++n) {
      stored.push_back("receipt " + std::to_string(n));
      ASSERT_TRUE(outbox.store(request(dlr, stored.back()), "DLR", n == 0 ? 1 : 0));
    }
    ASSERT_TRUE(outbox.store(request(mo, "handset"), "MO", 1));
    EXPECT_EQ(outbox.counts().waiting, 301u);
    EXPECT_EQ(outbox.documentsInMemory(), 2u);
    answersLeft = 151;  // the MO and half of the receipts
    clock_.advance(kSecondUs);
    EXPECT_EQ(outbox.runDue(), 152u) << "151 delivered, then receipt 150 fails";
    EXPECT_EQ(outbox.counts().waiting, 150u);
    EXPECT_EQ(outbox.documentsInMemory(), 1u);
  }
  SQLiteWebhookOutbox reopened(shortTimeouts(), makeHTTPPOSTRequest, clock_.reader());
  openOutbox(reopened);
  EXPECT_EQ(reopened.counts().waiting, 150u);
  EXPECT_EQ(reopened.documentsInMemory(), 1u);
  answersLeft = 1000;
  clock_.advance(2 * kSecondUs);
  EXPECT_EQ(reopened.runDue(), 150u);
  std::vector<std::string> expected(stored.begin(), stored.begin() + 151);
  expected.insert(expected.end(), stored.begin() + 150, stored.end());  // 150 failed once, then went
  EXPECT_EQ(bodiesFor(sink, "/dlr"), expected);
  EXPECT_EQ(bodiesFor(sink, "/mo"), std::vector<std::string>{"handset"});
  EXPECT_EQ(reopened.counts().waiting, 0u);
  EXPECT_EQ(reopened.documentsInMemory(), 0u);
  EXPECT_TRUE(rows(path()).empty());
}

// An endpoint that does not answer at all (nothing listening, or a connection closed without an
// answer) counts as a failure like a 500, and the document is delivered once something answers there.
TEST_F(WebhookOutboxTest, TransportFailuresAreRetriedUntilTheEndpointAnswers) {
  const int port = unusedLocalPort();
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mo";
  SQLiteWebhookOutbox outbox(shortTimeouts(), makeHTTPPOSTRequest, clock_.reader());
  openOutbox(outbox);
  ASSERT_TRUE(outbox.store(request(url, "kept"), "MO", 1));

  clock_.advance(kSecondUs);
  EXPECT_EQ(outbox.runDue(), 1u);  // nothing listens
  EXPECT_EQ(outbox.counts().waiting, 1u);
  {
    StubResponse hangUp;
    hangUp.closeWithoutAnswer = true;
    HttpStub silent(hangUp, port);
    clock_.advance(2 * kSecondUs);
    EXPECT_EQ(outbox.runDue(), 1u);
    EXPECT_EQ(silent.requestCount(), 1u);
    EXPECT_EQ(outbox.counts().waiting, 1u);
  }
  HttpStub sink(StubResponse(204, ""), port);
  clock_.advance(4 * kSecondUs);
  EXPECT_EQ(outbox.runDue(), 1u);
  EXPECT_EQ(bodiesFor(sink, "/mo"), std::vector<std::string>{"kept"});
  EXPECT_EQ(outbox.counts().waiting, 0u);
}

// A document still failing at the give-up age gets a last attempt at that age, is then kept as dead
// (also across a reopen) and no longer holds back the next document of its URL.
TEST_F(WebhookOutboxTest, DocumentFailingAtTheMaximumAgeIsKeptAsDead) {
  HttpStub sink;
  sink.setHandler([](const StubRequest& r) { return StubResponse(r.body == "doomed" ? 503 : 200, ""); });
  WebhookRetrySettings settings = shortTimeouts();
  settings.maxAgeUs = 10 * kSecondUs;
  {
    SQLiteWebhookOutbox outbox(settings, makeHTTPPOSTRequest, clock_.reader());
    openOutbox(outbox);
    ASSERT_TRUE(outbox.store(request(sink.url("/mo"), "doomed"), "MO", 1));
    clock_.advance(kSecondUs);  // the follower is stored a second later, behind the failing head
    ASSERT_TRUE(outbox.store(request(sink.url("/mo"), "follower"), "MO", 0));
    EXPECT_EQ(outbox.runDue(), 1u) << "only the head";

    // Attempts at 0 (the caller's), 1, 3 and 7 s fail; the next wait (8 s) is cut to the give-up age, 10 s.
    for (uint64_t atS : {3, 7}) {
      clock_.nowUs = kStartUs + atS * kSecondUs;
      EXPECT_EQ(outbox.runDue(), 1u);
    }
    EXPECT_EQ(outbox.nextDueUs(), kStartUs + 10 * kSecondUs);
    EXPECT_EQ(outbox.counts().dead, 0u);
    clock_.nowUs = kStartUs + 10 * kSecondUs;
    EXPECT_EQ(outbox.runDue(), 2u) << "the last attempt of the dead one, then its follower";
    EXPECT_EQ(outbox.counts().waiting, 0u);
    EXPECT_EQ(outbox.counts().dead, 1u);
    EXPECT_EQ(bodiesFor(sink, "/mo"),
              (std::vector<std::string>{"doomed", "doomed", "doomed", "doomed", "follower"}));
  }
  EXPECT_EQ(rows(path()), (std::vector<std::pair<std::string, std::string>>{{"dead", "doomed"}}));
  SQLiteWebhookOutbox reopened(settings, makeHTTPPOSTRequest, clock_.reader());
  openOutbox(reopened);
  EXPECT_EQ(reopened.counts().dead, 1u);
  EXPECT_EQ(reopened.counts().waiting, 0u);
  clock_.advance(3600 * kSecondUs);
  EXPECT_EQ(reopened.runDue(), 0u) << "a dead document is not posted again";
}

// Runs one statement on the outbox file through a connection of its own.
void execOn(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// A delivered (or dead) head whose row cannot be settled stays the head until it can: posted again
// by nobody, and its URL's later documents wait, as a restart would otherwise post it once more
// after them.
TEST_F(WebhookOutboxTest, AHeadWhoseRowCannotBeSettledHoldsBackItsURLUntilItIs) {
  const struct {
    const char* name;
    const char* trigger;
    uint64_t maxAgeUs;
    int status;  // the endpoint's answer to the head
    const char* rowLeft;
  } cases[] = {
      {"delivered",
       "CREATE TRIGGER refuse BEFORE DELETE ON webhook_outbox BEGIN SELECT RAISE(ABORT, 'no'); END",
       3600 * kSecondUs, 200, nullptr},
      {"dead", "CREATE TRIGGER refuse BEFORE UPDATE ON webhook_outbox BEGIN SELECT RAISE(ABORT, 'no'); END",
       kSecondUs, 503, "dead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("outbox.db");
    HttpStub sink;
    sink.setHandler(
        [&](const StubRequest& r) { return StubResponse(r.body == "first" ? c.status : 200, ""); });
    WebhookRetrySettings settings = shortTimeouts();
    settings.maxAgeUs = c.maxAgeUs;
    SQLiteWebhookOutbox outbox(settings, makeHTTPPOSTRequest, clock_.reader());
    std::string error;
    ASSERT_TRUE(outbox.open(file, error)) << error;
    ASSERT_TRUE(outbox.store(request(sink.url("/u"), "first"), "MO", 1));
    ASSERT_TRUE(outbox.store(request(sink.url("/u"), "second"), "MO", 0));
    ASSERT_NO_FATAL_FAILURE(execOn(file, c.trigger));

    clock_.advance(2 * kSecondUs);
    EXPECT_EQ(outbox.runDue(), 1u);
    for (int i = 0; i < 3; ++i) {
      clock_.advance(kSecondUs);
      EXPECT_EQ(outbox.runDue(), 0u) << "settled again, not posted again";
    }
    EXPECT_EQ(bodiesFor(sink, "/u"), std::vector<std::string>{"first"});

    ASSERT_NO_FATAL_FAILURE(execOn(file, "DROP TRIGGER refuse"));
    clock_.advance(kSecondUs);
    EXPECT_EQ(outbox.runDue(), 1u);
    EXPECT_EQ(bodiesFor(sink, "/u"), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(outbox.counts().waiting, 0u);
    const auto left = rows(file);
    if (c.rowLeft == nullptr) {
      EXPECT_TRUE(left.empty());
    } else {
      EXPECT_EQ(left, (std::vector<std::pair<std::string, std::string>>{{c.rowLeft, "first"}}));
      EXPECT_EQ(outbox.counts().dead, 1u);
    }
  }
}

// A file that cannot be used as the database: open says why, and every store is refused, so the
// caller answers its deliver_sm with a temporary error instead of acknowledging it.
TEST_F(WebhookOutboxTest, UnusableDatabaseFileRefusesEveryStore) {
  ASSERT_TRUE(dir_.write("not-a-database", std::string(4096, 'x')));
  const struct {
    const char* name;
    std::string path;
  } cases[] = {{"missing directory", dir_.file("missing/relvane-store.db")},
               {"a directory", dir_.path()},
               {"not a database", dir_.file("not-a-database")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SQLiteWebhookOutbox outbox(shortTimeouts(), makeHTTPPOSTRequest, clock_.reader());
    std::string error;
    EXPECT_FALSE(outbox.open(c.path, error));
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    EXPECT_FALSE(outbox.isOpen());
    EXPECT_FALSE(outbox.store(request("http://127.0.0.1:1/mo", "lost?"), "MO", 1));
    EXPECT_FALSE(outbox.hasBacklog("http://127.0.0.1:1/mo"));
    EXPECT_EQ(outbox.counts().waiting, 0u);
  }
  EXPECT_EQ(readTextFile(dir_.file("not-a-database")), std::string(4096, 'x'))
      << "a foreign file is left alone";
}

// Stores from several threads while the retry thread drains: every document is delivered once, in
// store order per URL (run under ThreadSanitizer by the test script).
TEST_F(WebhookOutboxTest, RetryThreadDrainsConcurrentStoresInOrder) {
  HttpStub sink(StubResponse(200, "ok"));
  WebhookRetrySettings settings = shortTimeouts();
  settings.firstDelayUs = 1000;  // the real clock runs here
  SQLiteWebhookOutbox outbox(settings);
  openOutbox(outbox);
  outbox.start();
  constexpr int kThreads = 3;
  constexpr int kPerThread = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(outbox.store(request(sink.url("/t" + std::to_string(t)), std::to_string(i)), "MO",
                                 i == 0 ? 1 : 0));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(sink.waitForRequests(kThreads * kPerThread, std::chrono::seconds(30)));
  outbox.stop();
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> expected;
    for (int i = 0; i < kPerThread; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(bodiesFor(sink, "/t" + std::to_string(t)), expected);
  }
  EXPECT_EQ(sink.requestCount(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(outbox.counts().waiting, 0u);
}

}  // namespace
