#include "http/api_routes.h"

APIRoute apiRouteForPath(std::string_view path) {
  if (path == "health" || path == "v1/health") return APIRoute::kHealth;
  if (path == "sms/stats" || path == "v1/sms/stats") return APIRoute::kStats;
  if (path == "sms/submit" || path == "v1/sms/submit") return APIRoute::kSubmit;
  if (path == "sms/batch" || path == "v1/sms/batch") return APIRoute::kBatch;
  return APIRoute::kForward;
}

bool isSMSPath(std::string_view path) {
  const APIRoute route = apiRouteForPath(path);
  return route == APIRoute::kSubmit || route == APIRoute::kBatch;
}

const char* apiRouteName(APIRoute route) {
  switch (route) {
    case APIRoute::kHealth: return "health";
    case APIRoute::kStats: return "statistics";
    case APIRoute::kSubmit: return "submit";
    case APIRoute::kBatch: return "batch";
    case APIRoute::kForward: return "forward";
  }
  return "";
}
