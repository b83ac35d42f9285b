// Timing of the endpoint core: how often pending requests are checked and how long one may wait
// for its results. End-to-end tests shorten both through the environment; unset, the service uses
// the defaults.
//
// Thread safety: a plain value, fixed at construction of the endpoint.
#pragma once

#include <cstdint>

inline constexpr const char* kRequestTimeoutVariable = "RELVANE_REQUEST_TIMEOUT_MS";
inline constexpr const char* kCleanupIntervalVariable = "RELVANE_CLEANUP_INTERVAL_MS";

struct EndpointTiming {
  uint64_t cleanupIntervalUs = 30000000;  // between two passes over the pending requests
  uint64_t requestTimeoutUs = 60000000;   // a pending request older than this gets the time-out document
};

// The defaults, with RELVANE_REQUEST_TIMEOUT_MS and RELVANE_CLEANUP_INTERVAL_MS applied when set to
// a positive decimal number of milliseconds (anything else is ignored).
EndpointTiming endpointTimingFromEnvironment();
