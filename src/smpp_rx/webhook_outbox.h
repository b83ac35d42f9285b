// The durable outbox of the receive side's webhooks. A document whose post failed is committed to
// an SQLite table before its deliver_sm is answered, and a retry thread posts it again, exactly as
// first sent, with a capped exponential back-off until it is delivered (then removed) or too old
// (then kept as dead and logged at WARNING). Documents of one URL leave in the order they were
// stored: while a URL has documents waiting, a fresh document for it is stored behind them instead
// of being posted at once (the caller asks hasBacklog first).
//
// Thread safety: open, start, stop and close belong to start-up and shutdown (one thread). store,
// hasBacklog, counts and nextDueUs are safe from any thread; they take `outboxLock` alone and never
// post. runDue is called by the retry thread, or by a test when the thread was not started; it
// posts without holding `outboxLock`. Only runDue removes documents, so it must not run on two
// threads at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "net/http_post.h"

struct sqlite3;

// The back-off and give-up rule of the outbox. Environment overrides: webhookRetrySettingsFromEnvironment.
struct WebhookRetrySettings {
  uint64_t firstDelayUs = 1000000;     // after the first failed attempt; doubles after each further one
  uint64_t maxDelayUs = 300000000;     // cap of the doubling
  uint64_t maxAgeUs = 86400000000ULL;  // a document that fails at this age (since it was stored) is dead
  long connectTimeoutMs = kWebhookConnectTimeoutMs;  // of each retry post
  long totalTimeoutMs = kWebhookTotalTimeoutMs;
};

struct WebhookOutboxCounts {
  size_t waiting = 0;  // stored and not yet delivered
  size_t dead = 0;     // gave up on; kept in the table for an operator
};

using WebhookPoster = std::function<HTTPPostResult(const HTTPPostRequest&)>;
using WebhookClock = std::function<uint64_t()>;  // microseconds since the epoch

class WebhookOutbox {
 public:
  const char* const component = "WebhookOutbox";

  // `poster` sends one request (the service's libcurl POST unless a test hands in another real
  // client); `clock` is read for every schedule decision.
  explicit WebhookOutbox(WebhookRetrySettings settings, WebhookPoster poster = makeHTTPPOSTRequest,
                         WebhookClock clock = nullptr);
  ~WebhookOutbox();  // stop() and close()
  WebhookOutbox(const WebhookOutbox&) = delete;
  WebhookOutbox& operator=(const WebhookOutbox&) = delete;

  // Opens (or creates) the database file in WAL mode with full syncs and a busy timeout, creates the
  // table when missing and loads the waiting documents and the dead count. False, with `error`
  // saying why, when any of it fails; the outbox then stays closed and store() refuses.
  bool open(const std::string& path, std::string& error);
  void close();
  bool isOpen() const;

  // Starts the retry thread; stop() ends it after the post in flight, if any, has returned.
  void start();
  void stop();

  // Commits the request for retry. `attemptsMade` is 1 after a failed post, 0 for a document queued
  // behind a backlog without being posted. False when the outbox is closed or the commit failed
  // (logged at WARNING): the caller must then not acknowledge the document.
  bool store(const HTTPPostRequest& request, const std::string& kind, uint32_t attemptsMade);
  // True while documents for `url` are waiting.
  bool hasBacklog(const std::string& url) const;
  WebhookOutboxCounts counts() const;
  // When the earliest waiting head of a URL is due; 0 when nothing waits.
  uint64_t nextDueUs() const;

  // Posts every due head of a URL, and the next heads of URLs whose head left the queue, until
  // nothing is due. Returns the number of posts made.
  size_t runDue();

  // The wait after `failedAttempts` (1 or more) failed posts: firstDelayUs doubling, capped at maxDelayUs.
  static uint64_t retryDelayUs(const WebhookRetrySettings& settings, uint32_t failedAttempts);

 private:
  struct Entry {
    int64_t id = 0;    // rowid; ascending in store order
    std::string kind;  // "MO" or "DLR", for the log
    HTTPPostRequest request;
    uint64_t createdUs = 0;
    uint32_t attempts = 0;  // posts made so far
    uint64_t nextAttemptUs = 0;
  };

  uint64_t now() const;
  // Next attempt of a document after `attempts` failures, never later than its give-up age.
  uint64_t scheduleAfterFailure(uint64_t createdUs, uint32_t attempts, uint64_t nowUs) const;
  HTTPPostRequest retryRequest(const Entry& entry) const;
  // Applies the result of posting the head `posted`; true when it left the queue (delivered or dead).
  bool recordOutcome(const Entry& posted, const HTTPPostResult& result);
  bool execute(const char* sql, std::string& error);  // caller holds outboxLock
  bool loadWaiting(std::string& error);               // caller holds outboxLock
  void retryLoop();

  const WebhookRetrySettings settings;
  const WebhookPoster poster;
  const WebhookClock clock;

  mutable std::mutex outboxLock;
  sqlite3* db = nullptr;                                  // guarded by outboxLock
  std::map<std::string, std::deque<Entry>> waitingByUrl;  // guarded by outboxLock; never holds an empty deque
  size_t waitingCount = 0;                                // guarded by outboxLock
  size_t deadCount = 0;                                   // guarded by outboxLock
  bool stopping = false;                                  // guarded by outboxLock
  std::condition_variable wake;                           // with outboxLock: a store or stop()

  std::thread retryThread;  // start() and stop() only
};
