#include "http/api_routes.h"

APIRoute apiRouteForPath(std::string_view target) {
  // A client's own reference in the query ("?ref=42") must not turn a submit into something else.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "health" || path == "v1/health") return APIRoute::kHealth;
  if (path == "sms/stats" || path == "v1/sms/stats") return APIRoute::kStats;
  if (path == "sms/submit" || path == "v1/sms/submit") return APIRoute::kSubmit;
  if (path == "sms/batch" || path == "v1/sms/batch") return APIRoute::kBatch;
  if (path == "openapi.yaml" || path == "v1/openapi.yaml") return APIRoute::kReference;
  if (path == "metrics") return APIRoute::kMetrics;
  return APIRoute::kForward;
}

bool isSMSRoute(APIRoute route) { return route == APIRoute::kSubmit || route == APIRoute::kBatch; }

bool isSMSPath(std::string_view target) { return isSMSRoute(apiRouteForPath(target)); }

const char* apiRouteName(APIRoute route) {
  switch (route) {
    case APIRoute::kHealth: return "health";
    case APIRoute::kStats: return "statistics";
    case APIRoute::kSubmit: return "submit";
    case APIRoute::kBatch: return "batch";
    case APIRoute::kReference: return "reference";
    case APIRoute::kMetrics: return "metrics";
    case APIRoute::kForward: return "forward";
  }
  return "";
}
