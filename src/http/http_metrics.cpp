/*
 * Counts each HTTP answer by route and status code, times it into a latency histogram by route and
 * mode, and checks a metrics request's Authorization value against a token read once from the
 * environment.
 */
#include "http/http_metrics.h"

#include <cstdlib>

#include "log/wall_clock.h"
#include "metrics/metrics.h"

void countHTTPAnswer(const char* route, const char* mode, std::string_view response, uint64_t startedUs) {
  // Function-local statics register each family once, on the first answer, and every later call
  // reuses them; the language makes that first initialisation thread-safe.
  static CounterFamily& requests = MetricsRegistry::instance().counter(
      "relvane_http_requests_total", "HTTP requests answered, by route and status code.", {"route", "code"});
  static HistogramFamily& latency = MetricsRegistry::instance().histogram(
      "relvane_http_request_duration_seconds", "Time from routing a request to handing over its answer.",
      latencyBucketsSeconds(), {"route", "mode"});
  requests.with({route, statusCodeText(response)}).add();
  if (startedUs == 0) return;
  const uint64_t nowUs = wallClockUs();
  // Microseconds become seconds, so 2500000 µs observes 2.5; a clock that stepped back below
  // startedUs records 0 instead of wrapping the unsigned difference.
  latency.with({route, mode}).observe(nowUs > startedUs ? static_cast<double>(nowUs - startedUs) / 1e6 : 0.0);
}

std::string_view statusCodeText(std::string_view response) {
  return response.size() >= 12 ? response.substr(9, 3) : std::string_view("000");
}

bool metricsRequestAllowed(const std::string& authorization) {
  static const std::string token = [] {
    const char* value = std::getenv(kMetricsTokenVariable);
    return std::string(value != nullptr ? value : "");
  }();
  if (token.empty()) return true;
  const std::string expected = "Bearer " + token;
  // A length mismatch starts the difference at 1, yet the loop still walks the whole expected
  // text, so the running time does not depend on where the first differing byte lies.
  unsigned char difference = expected.size() == authorization.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const char offered = i < authorization.size() ? authorization[i] : '\0';
    difference |= static_cast<unsigned char>(expected[i] ^ offered);
  }
  return difference == 0;
}
