// How long a connection slot waits before its next connect after a failure, shared by the submit and
// the receive client so both treat an SMSC the same way. A refused bind counts as a failure like a
// refused connect: an SMSC that refuses us must not see a bind every few seconds, or it bans the
// account. The count of failures starts again only after a bind that held for a while.
//
// Thread safety: the functions are pure apart from the jitter source; defaultJitterSource() keeps
// one generator per thread, so it is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>

// Picks a value uniformly in [low, high]. Tests pass a fixed one to make waits exact.
using JitterSource = std::function<uint64_t(uint64_t low, uint64_t high)>;

// A per-thread generator seeded from the system's entropy.
JitterSource defaultJitterSource();

struct ReconnectBackoff {
  uint64_t baseUs = 2000000;         // nominal wait after the first failure; doubles per failure
  uint64_t capUs = 120000000;        // longest nominal wait; the least after "already bound"
  uint64_t stableBindUs = 60000000;  // a bind that lasted this long starts the count again
};

// The wait after `failures` consecutive failures (1 for the first): nominal
// min(cap, base * 2^(failures-1)), then a jittered value in [nominal/2, nominal] so that slots that
// failed together do not come back together. A bind answered "already bound" means the SMSC still
// holds an earlier session of ours: the wait is then in [cap, cap * 3/2], long enough for the SMSC
// to notice that session is gone.
uint64_t reconnectWaitUs(const ReconnectBackoff& rule, uint64_t failures, uint32_t bindStatus,
                         const JitterSource& jitter);

// The nominal wait (no jitter) for `failures` consecutive failures; what the attempt lines report.
uint64_t nominalReconnectWaitUs(const ReconnectBackoff& rule, uint64_t failures);

// What a slot does when its session ended or its connect failed.
struct SlotRetry {
  uint64_t attempts = 0;  // the slot's attempt count from now on
  uint64_t waitUs = 0;    // before the next connect; 0 after a lasting bind (the caller's own pause applies)
  bool reset = false;     // the count started again because the bind had held for stableBindUs
};

// `attempts` counts the slot's connects since its count was last reset, the one that just ended
// included; each of them failed or ended early, so it is the failure count. `boundForUs` is how long
// the session had been bound (0 when it never was), `bindStatus` the status of its bind response
// (0 when none came).
SlotRetry retryAfterSessionEnd(const ReconnectBackoff& rule, uint64_t attempts, uint64_t boundForUs,
                               uint32_t bindStatus, const JitterSource& jitter);
