/*
 * Builds the endpoint timing from its defaults, overriding each value from its environment
 * variable when that holds a usable number.
 */
#include "http/endpoint_timing.h"

#include <cstdlib>
#include <string>

namespace {

void applyMilliseconds(const char* variable, uint64_t& targetUs) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return;
  const std::string text = value;
  // Nine digits at most keeps ms * 1000 far from overflow; "250" gives 250000 microseconds, and
  // "0" is ignored.
  if (text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return;
  const uint64_t ms = std::stoull(text);
  if (ms > 0) targetUs = ms * 1000;
}

}  // namespace

EndpointTiming endpointTimingFromEnvironment() {
  EndpointTiming timing;
  applyMilliseconds(kRequestTimeoutVariable, timing.requestTimeoutUs);
  applyMilliseconds(kCleanupIntervalVariable, timing.cleanupIntervalUs);
  return timing;
}
