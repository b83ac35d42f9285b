// The route table of the API: which handling a request target selects. Matching is exact on the
// path without its query text ("v1/sms/submit?ref=42" is a submit); the method is not examined.
// The forwarding branch still receives the target as it came.
//
// Thread safety: pure; safe from any thread.
#pragma once

#include <string_view>

enum class APIRoute {
  kHealth,  // "health", "v1/health"
  kStats,   // "sms/stats", "v1/sms/stats"
  kSubmit,  // "sms/submit", "v1/sms/submit"
  kBatch,   // "sms/batch", "v1/sms/batch"
  kReference,  // "openapi.yaml", "v1/openapi.yaml": the API reference
  kMetrics,    // "metrics": the Prometheus exposition
  kForward, // anything else: the forwarding branch, when the body is JSON
};

APIRoute apiRouteForPath(std::string_view target);
// The routes that need Basic credentials.
bool isSMSPath(std::string_view target);
bool isSMSRoute(APIRoute route);
const char* apiRouteName(APIRoute route);
