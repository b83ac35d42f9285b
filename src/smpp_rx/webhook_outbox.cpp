// What every webhook outbox backend shares: the retry thread, the back-off schedule, the give-up
// rule, the retry request and the log lines.
#include "smpp_rx/webhook_outbox.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "log/app_log.h"
#include "log/wall_clock.h"
#include "thread/thread_name.h"

namespace {
constexpr const char* kStore = "store";
constexpr const char* kRetry = "retry";
// The retry thread looks again at least this often: other nodes store documents this node hears
// nothing of, and a clock handed in by a test may jump.
constexpr uint64_t kLongestIdleWaitUs = 1000000;
}  // namespace

WebhookOutbox::WebhookOutbox(WebhookRetrySettings settings, WebhookPoster poster, WebhookClock clock)
    : settings(std::move(settings)), poster(std::move(poster)), clock(std::move(clock)) {}

// The backends have stopped the thread already; this only keeps a forgotten stop() from ending the
// process in std::terminate.
WebhookOutbox::~WebhookOutbox() { stop(); }

void WebhookOutbox::start() {
  if (retryThread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(retryLock);
    stopping = false;
  }
  retryThread = std::thread([this] { retryLoop(); });
}

void WebhookOutbox::stop() {
  {
    std::lock_guard<std::mutex> lock(retryLock);
    stopping = true;
  }
  wake.notify_all();
  if (retryThread.joinable()) retryThread.join();
}

void WebhookOutbox::wakeRetryThread() {
  {
    std::lock_guard<std::mutex> lock(retryLock);
    wakeRequested = true;
  }
  wake.notify_all();
}

bool WebhookOutbox::isStopping() const {
  std::lock_guard<std::mutex> lock(retryLock);
  return stopping;
}

void WebhookOutbox::retryLoop() {
  nameThisThread("webhook-retry");
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(retryLock);
      if (stopping) return;
      // Cleared before the pass: a store during the pass sets it again and earns another pass.
      wakeRequested = false;
    }
    runDue();
    const uint64_t waitUs = std::min(retryWaitUs(), kLongestIdleWaitUs);
    std::unique_lock<std::mutex> lock(retryLock);
    if (waitUs > 0) {
      wake.wait_for(lock, std::chrono::microseconds(waitUs), [this] { return stopping || wakeRequested; });
    }
    if (stopping) return;
  }
}

uint64_t WebhookOutbox::now() const { return clock ? clock() : wallClockUs(); }

uint64_t WebhookOutbox::retryDelayUs(const WebhookRetrySettings& settings, uint32_t failedAttempts) {
  uint64_t delay = settings.firstDelayUs;
  for (uint32_t i = 1; i < failedAttempts && delay < settings.maxDelayUs; ++i) delay *= 2;
  return std::min(delay, settings.maxDelayUs);
}

uint64_t WebhookOutbox::scheduleAfterFailure(uint64_t createdUs, uint32_t attempts, uint64_t nowUs) const {
  // The last attempt falls on the give-up age itself, so a document is never declared dead
  // without a post at (or after) that age.
  const uint64_t giveUpAt = createdUs + settings.maxAgeUs;
  const uint64_t next = nowUs + retryDelayUs(settings, attempts);
  return nowUs < giveUpAt ? std::min(next, giveUpAt) : next;
}

bool WebhookOutbox::isTooOld(uint64_t createdUs, uint64_t nowUs) const {
  const uint64_t ageUs = nowUs > createdUs ? nowUs - createdUs : 0;
  return ageUs >= settings.maxAgeUs;
}

HTTPPostRequest WebhookOutbox::retryRequest(const HTTPPostRequest& stored) const {
  HTTPPostRequest request = stored;
  request.connectTimeoutMs = settings.connectTimeoutMs;
  request.totalTimeoutMs = settings.totalTimeoutMs;
  request.logObject = this;
  request.logComponent = component;
  return request;
}

std::string WebhookOutbox::failureText(const HTTPPostResult& result) {
  return result.performed ? "response " + std::to_string(result.statusCode) : "no response: " + result.error;
}

void WebhookOutbox::logStored(const std::string& kind, long long id, const std::string& url,
                              bool behindBacklog, size_t waitingNow) const {
  appLog(INFO, this, component, kStore, "%s document %lld for %s stored for retry (%s), %zu waiting",
         kind.c_str(), id, url.c_str(), behindBacklog ? "behind earlier documents" : "post failed",
         waitingNow);
}

void WebhookOutbox::logDelivered(const std::string& kind, long long id, const std::string& url,
                                 uint32_t attempts, size_t waitingNow) const {
  appLog(INFO, this, component, kRetry, "%s document %lld delivered to %s on attempt %u, %zu waiting",
         kind.c_str(), id, url.c_str(), attempts, waitingNow);
}

void WebhookOutbox::logDead(const std::string& kind, long long id, const std::string& url, uint32_t attempts,
                            uint64_t ageUs, const std::string& reason) const {
  appLog(WARNING, this, component, kRetry,
         "%s document %lld for %s is dead: %u attempts over %llu s, last %s; kept in the outbox",
         kind.c_str(), id, url.c_str(), attempts, static_cast<unsigned long long>(ageUs / 1000000),
         reason.c_str());
}

void WebhookOutbox::logRescheduled(long long id, const std::string& url, uint32_t attempts,
                                   const std::string& reason, uint64_t waitUs) const {
  appLog(INFO, this, component, kRetry, "Document %lld for %s failed attempt %u (%s), next in %llu ms", id,
         url.c_str(), attempts, reason.c_str(), static_cast<unsigned long long>(waitUs / 1000));
}
