// The durable outbox of the receive side's webhooks, as the receive side sees it. A document whose
// post failed is stored before its deliver_sm is answered, and a retry thread posts it again,
// exactly as first sent, with a capped exponential back-off until it is delivered (then removed) or
// too old (then kept as dead and logged at WARNING). Documents of one URL leave in the order they
// were stored: while a URL has documents waiting, a fresh document for it is stored behind them
// instead of being posted at once (the caller asks hasBacklog first).
//
// Two backends keep the documents: an SQLite table of this node (SQLiteWebhookOutbox), or lists in
// the Redis that several nodes share (RedisWebhookOutbox), where any node may retry any document.
// Both log the same lines under the component "WebhookOutbox" and count the same metrics.
//
// Thread safety: start and stop belong to start-up and shutdown (one thread). store, hasBacklog,
// counts and nextDueUs are safe from any thread and never post. runDue is called by the retry
// thread, or by a test when the thread was not started; it must not run on two threads of one
// outbox at once. The retry thread and its stop flag live here, guarded by `retryLock`, which is
// taken alone: a backend never holds a lock of its own while calling wakeRetryThread or
// isStopping.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "net/http_post.h"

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
  size_t dead = 0;     // gave up on; kept for an operator
};

using WebhookPoster = std::function<HTTPPostResult(const HTTPPostRequest&)>;
using WebhookClock = std::function<uint64_t()>;  // microseconds since the epoch

class WebhookOutbox {
 public:
  const char* const component = "WebhookOutbox";

  // `poster` sends one request (the service's libcurl POST unless a test hands in another real
  // client); `clock` is read for every schedule decision (the wall clock when empty).
  WebhookOutbox(WebhookRetrySettings settings, WebhookPoster poster, WebhookClock clock);
  // A backend's destructor calls stop() itself, before its own members go: the retry thread runs
  // the backend's runDue and retryWaitUs.
  virtual ~WebhookOutbox();
  WebhookOutbox(const WebhookOutbox&) = delete;
  WebhookOutbox& operator=(const WebhookOutbox&) = delete;

  virtual bool isOpen() const = 0;
  // Where the documents are kept, for the start-up line.
  virtual std::string location() const = 0;

  // Starts the retry thread; stop() ends it after the post in flight, if any, has returned.
  void start();
  void stop();

  // Commits the request for retry. `attemptsMade` is 1 after a failed post, 0 for a document queued
  // behind a backlog without being posted. False when the outbox is closed or the commit failed
  // (logged at WARNING): the caller must then not acknowledge the document.
  virtual bool store(const HTTPPostRequest& request, const std::string& kind, uint32_t attemptsMade) = 0;
  // True while documents for `url` are waiting.
  virtual bool hasBacklog(const std::string& url) const = 0;
  virtual WebhookOutboxCounts counts() const = 0;
  // When the earliest waiting head of a URL is due; 0 when nothing waits.
  virtual uint64_t nextDueUs() const = 0;

  // Posts every due head of a URL, and the next heads of URLs whose head left the queue, until
  // nothing is due. Returns the number of posts made.
  virtual size_t runDue() = 0;

  // The wait after `failedAttempts` (1 or more) failed posts: firstDelayUs doubling, capped at maxDelayUs.
  static uint64_t retryDelayUs(const WebhookRetrySettings& settings, uint32_t failedAttempts);

 protected:
  // How long the retry thread may sleep after a pass of runDue before it looks again; 0 looks again
  // at once. The thread never sleeps longer than a second whatever this says, and a store or stop()
  // wakes it earlier. Called on the retry thread only.
  virtual uint64_t retryWaitUs() const = 0;
  // Wakes the retry thread for a pass now (after a store). Safe from any thread.
  void wakeRetryThread();
  // True once stop() was called; runDue returns early when it is.
  bool isStopping() const;

  uint64_t now() const;
  // Next attempt of a document after `attempts` failures, never later than its give-up age.
  uint64_t scheduleAfterFailure(uint64_t createdUs, uint32_t attempts, uint64_t nowUs) const;
  // True when a document stored at `createdUs` that failed now is given up on.
  bool isTooOld(uint64_t createdUs, uint64_t nowUs) const;
  // The stored request with the retry time-outs and this outbox's log identity.
  HTTPPostRequest retryRequest(const HTTPPostRequest& stored) const;
  // "response 503" or "no response: <libcurl text>".
  static std::string failureText(const HTTPPostResult& result);

  // The log lines both backends write, so operators read one vocabulary.
  void logStored(const std::string& kind, long long id, const std::string& url, bool behindBacklog,
                 size_t waitingNow) const;
  void logDelivered(const std::string& kind, long long id, const std::string& url, uint32_t attempts,
                    size_t waitingNow) const;
  void logDead(const std::string& kind, long long id, const std::string& url, uint32_t attempts,
               uint64_t ageUs, const std::string& reason) const;
  void logRescheduled(long long id, const std::string& url, uint32_t attempts, const std::string& reason,
                      uint64_t waitUs) const;

  const WebhookRetrySettings settings;
  const WebhookPoster poster;
  const WebhookClock clock;

 private:
  void retryLoop();

  mutable std::mutex retryLock;
  bool stopping = false;         // guarded by retryLock
  bool wakeRequested = false;    // guarded by retryLock; a store since the thread last began a pass
  std::condition_variable wake;  // with retryLock: wakeRequested or stopping set
  std::thread retryThread;       // start() and stop() only
};
