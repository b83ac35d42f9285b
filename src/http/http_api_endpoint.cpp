#include "http/http_api_endpoint.h"

#include "config/stop_flags.h"
#include "http/http_responses.h"
#include "log/app_log.h"
#include "log/wall_clock.h"

HTTPAPIEndpoint::HTTPAPIEndpoint(const HTTPServerLimits& limits, ForwardingSettings forwarding)
    : HTTPServer<HTTPAPIEndpointSession>(limits), forwarding_(std::move(forwarding)) {
  webserverStopRequested.store(false);
}

HTTPAPIEndpointSession* HTTPAPIEndpoint::createSession() {
  auto* session = new HTTPAPIEndpointSession(limits());
  appLog(INFO, this, name, "createSession", "createSession: created session=%p, setting parent=%p",
         static_cast<void*>(session), static_cast<void*>(this));
  session->setParentEndpoint(this);
  return session;
}

std::string HTTPAPIEndpoint::generateRequestId() {
  const uint64_t counter = requestCounter.fetch_add(1) + 1;
  return "req_" + std::to_string(wallClockUs()) + "_" + std::to_string(counter);
}

bool HTTPAPIEndpoint::sendJSONResponse(HTTPConnection& connection, const nlohmann::json& document) {
  return connection.sendResponse(formatJSONResponse(document));
}
