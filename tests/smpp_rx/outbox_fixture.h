// What the webhook outbox tests of both backends share: a clock moved by hand, the request and
// settings they store with, and the bodies a stub endpoint received per target.
//
// Thread safety: TestClock may be read from any thread (the retry thread reads it) and moved from
// the test's thread; the rest are plain functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "smpp_rx/webhook_outbox.h"
#include "support/http_stub.h"

namespace outbox_test {

constexpr uint64_t kSecondUs = 1000000;
constexpr uint64_t kStartUs = 1800000000ULL * kSecondUs;  // any fixed point in time

// The clock of an outbox under test: moved by hand.
struct TestClock {
  std::atomic<uint64_t> nowUs{kStartUs};
  WebhookClock reader() {
    return [this] { return nowUs.load(); };
  }
  void advance(uint64_t us) { nowUs += us; }
};

// A document as the receive side stores it: a JSON body and the configured extra headers.
inline HTTPPostRequest request(const std::string& url, const std::string& body) {
  HTTPPostRequest r;
  r.url = url;
  r.body = body;
  r.headerLines = {"X-Token:t1", "X-Trace:abc def"};
  r.connectTimeoutMs = 1000;
  r.totalTimeoutMs = 3000;
  return r;
}

// Retry posts that give up within seconds, so that a test against a dead port ends soon.
inline WebhookRetrySettings shortTimeouts(WebhookRetrySettings settings = {}) {
  settings.connectTimeoutMs = 1000;
  settings.totalTimeoutMs = 3000;
  return settings;
}

// The bodies posted to `target`, in arrival order.
inline std::vector<std::string> bodiesFor(const HttpStub& stub, const std::string& target) {
  std::vector<std::string> bodies;
  for (const StubRequest& r : stub.requests()) {
    if (r.target == target) bodies.push_back(r.body);
  }
  return bodies;
}

}  // namespace outbox_test
