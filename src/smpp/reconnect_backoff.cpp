// The reconnect rule: capped exponential waits with jitter, a long wait after "already bound", and a
// count that only a lasting bind clears.
#include "smpp/reconnect_backoff.h"

#include <algorithm>
#include <random>

#include "smpp/pdu.h"

JitterSource defaultJitterSource() {
  return [](uint64_t low, uint64_t high) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_int_distribution<uint64_t>(low, high)(generator);
  };
}

uint64_t nominalReconnectWaitUs(const ReconnectBackoff& rule, uint64_t failures) {
  const uint64_t doublings = failures == 0 ? 0 : failures - 1;
  uint64_t wait = rule.baseUs;
  // Doubling stops at the cap, so a count in the thousands can never overflow the shift.
  for (uint64_t i = 0; i < doublings && wait < rule.capUs; ++i) wait *= 2;
  return std::min(wait, rule.capUs);
}

uint64_t reconnectWaitUs(const ReconnectBackoff& rule, uint64_t failures, uint32_t bindStatus,
                         const JitterSource& jitter) {
  uint64_t low = 0;
  uint64_t high = 0;
  if (bindStatus == kStatusAlreadyBound) {
    low = rule.capUs;
    high = rule.capUs + rule.capUs / 2;
  } else {
    high = nominalReconnectWaitUs(rule, failures);
    low = high / 2;
  }
  const uint64_t picked = jitter ? jitter(low, high) : high;
  return std::clamp(picked, low, high);  // a source that strays cannot shorten the wait
}

SlotRetry retryAfterSessionEnd(const ReconnectBackoff& rule, uint64_t attempts, uint64_t boundForUs,
                               uint32_t bindStatus, const JitterSource& jitter) {
  SlotRetry retry;
  if (boundForUs > 0 && boundForUs >= rule.stableBindUs) {
    retry.reset = true;
    return retry;
  }
  retry.attempts = attempts;
  retry.waitUs = reconnectWaitUs(rule, std::max<uint64_t>(attempts, 1), bindStatus, jitter);
  return retry;
}
