// Timing constants of the submit side, gathered so tests can shorten them.
//
// Thread safety: a plain value, fixed at construction of the client.
#pragma once

#include <cstdint>
#include <vector>

#include "config/environment.h"
#include "smpp/reconnect_backoff.h"

struct SubmitTiming {
  ReconnectBackoff reconnect;                // waits after failed connects and binds (2 s doubling to 120 s)
  JitterSource jitter = defaultJitterSource();  // spreads those waits; tests fix it
  uint64_t unbindWaitUs = 1000000;           // longest wait for unbind_resp before closing (all sessions at stop)
  uint64_t connectSpacingUs = 1000000;       // at most one new connection per this interval
  uint64_t bindDeadlineUs = 30000000;        // bind response expected within this after connect
  uint64_t cleanupRetryUs = 3000000;         // earliest retry of a slot after a lasting session ended
  uint64_t statsIntervalUs = 5000000;        // "[TX Session count=...]" line
  uint64_t readBudgetUs = 1000000;           // one session's reading per loop pass
  uint64_t sweepIntervalUs = 5000000;        // pending-submit sweeper period
  uint64_t pendingExpiryUs = 30000000;       // pending submit dropped after this
  uint64_t scaleCheckIntervalUs = 10000000;  // least time between worker scaling decisions
  uint64_t queueRetryUs = 1000000;           // queued message without a bound session tried again after
  uint64_t throttlePauseFirstUs = 1000000;   // first pause of a session after a throttling answer
  uint64_t throttlePauseMaxUs = 30000000;    // the pause doubles up to this
  uint64_t queuedRetryMaxAgeUs = 86400000000ULL;  // a queued part is sent again for at most this long
  int initialWorkers = 4;                    // message workers started by the constructor
  uint64_t pduReadTimeoutUs = pduReadTimeoutUsFromEnvironment();  // first byte of a PDU to its last
};
