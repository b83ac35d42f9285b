// The reconnect rule both clients share: doubling waits up to the cap, jitter within its range, the
// long wait after "already bound", and a count that only a lasting bind clears.
#include "smpp/reconnect_backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "smpp/pdu.h"

namespace {

constexpr uint64_t kS = 1000000;

JitterSource fixedAt(double fraction) {
  return [fraction](uint64_t low, uint64_t high) {
    return low + static_cast<uint64_t>(static_cast<double>(high - low) * fraction);
  };
}

TEST(ReconnectBackoffTest, WaitsDoubleFromTheBaseUpToTheCapWithinTheirJitterRange) {
  const ReconnectBackoff rule{2 * kS, 120 * kS, 60 * kS};
  struct Case {
    uint64_t failures;
    uint64_t nominalS;
  };
  const Case cases[] = {{1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 64}, {7, 120}, {8, 120}, {1000, 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(nominalReconnectWaitUs(rule, c.failures), c.nominalS * kS);
    EXPECT_EQ(reconnectWaitUs(rule, c.failures, kStatusBindFailed, fixedAt(0.0)), c.nominalS * kS / 2);
    EXPECT_EQ(reconnectWaitUs(rule, c.failures, kStatusBindFailed, fixedAt(1.0)), c.nominalS * kS);
    EXPECT_EQ(reconnectWaitUs(rule, c.failures, 0, fixedAt(0.5)), c.nominalS * kS * 3 / 4);
  }
}

TEST(ReconnectBackoffTest, AlreadyBoundWaitsAtLeastTheCapWhateverTheCount) {
  const ReconnectBackoff rule{2 * kS, 120 * kS, 60 * kS};
  for (uint64_t failures : {1u, 2u, 9u}) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(reconnectWaitUs(rule, failures, kStatusAlreadyBound, fixedAt(0.0)), 120 * kS);
    EXPECT_EQ(reconnectWaitUs(rule, failures, kStatusAlreadyBound, fixedAt(1.0)), 180 * kS);
  }
}

TEST(ReconnectBackoffTest, DefaultJitterStaysInRangeAndStrayingSourcesAreClamped) {
  const ReconnectBackoff rule;
  const JitterSource jitter = defaultJitterSource();
  std::vector<uint64_t> seen;
  for (int i = 0; i < 200; ++i) {
    const uint64_t wait = reconnectWaitUs(rule, 3, 0, jitter);
    ASSERT_GE(wait, 4 * kS);
    ASSERT_LE(wait, 8 * kS);
    seen.push_back(wait);
  }
  EXPECT_NE(*std::min_element(seen.begin(), seen.end()), *std::max_element(seen.begin(), seen.end()));
  EXPECT_EQ(reconnectWaitUs(rule, 3, 0, [](uint64_t, uint64_t) { return uint64_t{0}; }), 4 * kS);
  EXPECT_EQ(reconnectWaitUs(rule, 3, 0, [](uint64_t, uint64_t) { return UINT64_MAX; }), 8 * kS);
  EXPECT_EQ(reconnectWaitUs(rule, 3, 0, nullptr), 8 * kS);
}

TEST(ReconnectBackoffTest, OnlyABindThatLastedClearsTheCount) {
  const ReconnectBackoff rule{2 * kS, 120 * kS, 60 * kS};
  struct Case {
    const char* name;
    uint64_t attempts;
    uint64_t boundForUs;
    uint32_t bindStatus;
    bool reset;
    uint64_t waitUs;  // with the jitter at the top of its range
  };
  const Case cases[] = {
      {"connect refused", 1, 0, 0, false, 2 * kS},
      {"bind refused, fourth time", 4, 0, kStatusBindFailed, false, 16 * kS},
      {"bound for 59 s", 3, 59 * kS, kStatusOk, false, 8 * kS},
      {"bound for 60 s", 3, 60 * kS, kStatusOk, true, 0},
      {"bound for an hour", 7, 3600 * kS, kStatusOk, true, 0},
      {"already bound", 1, 0, kStatusAlreadyBound, false, 180 * kS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SlotRetry retry = retryAfterSessionEnd(rule, c.attempts, c.boundForUs, c.bindStatus, fixedAt(1.0));
    EXPECT_EQ(retry.reset, c.reset);
    EXPECT_EQ(retry.attempts, c.reset ? 0 : c.attempts);
    EXPECT_EQ(retry.waitUs, c.waitUs);
  }
}

}  // namespace
