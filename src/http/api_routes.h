// The route table of the API: which handling a request path selects. Matching is exact on the
// path (query text included, so "v1/sms/submit?x=1" is no SMS path); the method is not examined.
//
// Thread safety: pure; safe from any thread.
#pragma once

#include <string_view>

enum class APIRoute {
  kHealth,  // "health", "v1/health"
  kStats,   // "sms/stats", "v1/sms/stats"
  kSubmit,  // "sms/submit", "v1/sms/submit"
  kBatch,   // "sms/batch", "v1/sms/batch"
  kForward, // anything else: the forwarding branch, when the body is JSON
};

APIRoute apiRouteForPath(std::string_view path);
// The routes that need Basic credentials.
bool isSMSPath(std::string_view path);
const char* apiRouteName(APIRoute route);
