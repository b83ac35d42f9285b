// The per-connection side of the API: takes each request the event loop has read, authenticates
// the SMS routes with Basic credentials, and dispatches by the route table: status and SMS routes
// to the endpoint core, other JSON requests to the forwarding branch (run off the loop, since it
// waits on another service), everything else to the plain acknowledgement.
//
// Thread safety: one session per connection, used only by that connection's loop thread. The
// parent endpoint outlives every session (the listener closes every connection before it returns).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "http/api_routes.h"
#include "http/basic_auth.h"
#include "http/http_connection.h"
#include "http/http_request_reader.h"
#include "http/http_server_limits.h"
#include "http/http_session.h"

class HTTPAPIEndpoint;

class HTTPAPIEndpointSession : public HTTPSession {
 public:
  const char* const name = "HTTPAPIEndpointSession";

  explicit HTTPAPIEndpointSession(const HTTPServerLimits& limits) : limits_(limits) {}

  void setParentEndpoint(HTTPAPIEndpoint* parent);
  HTTPAPIEndpoint* parent() const { return parent_endpoint; }

  RequestOutcome handle_http_request(const std::shared_ptr<HTTPConnection>& connection, RequestParams& params,
                                     ReadStatus status, HTTPRequest& request) override;

  SMPPCredentials parseBasicAuth(const std::string& authorization);
  bool isValidCredentials(const SMPPCredentials& creds);
  void sendUnauthorizedResponse(HTTPConnection& connection);

  // The routing half, given a request that has been read whole.
  RequestOutcome routeRequest(const std::shared_ptr<HTTPConnection>& connection, const RequestParams& params,
                              const HTTPRequest& request);

 private:
  // Status and SMS routes, served by the endpoint core. `body` is null for a request without one,
  // and is moved from otherwise; `systemId` is that of the authenticated credentials on the SMS routes.
  RequestOutcome serveCoreRoute(const std::shared_ptr<HTTPConnection>& connection, APIRoute route,
                                nlohmann::json* body, const std::string& systemId);
  // 400 with the validation-error document naming why the body is not usable JSON.
  RequestOutcome sendInvalidBody(HTTPConnection& connection, const char* problem);
  RequestOutcome sendPlainAcknowledgement(HTTPConnection& connection);
  // The forwarding branch on a thread off the loop; its answer and the connection's fate are posted.
  RequestOutcome forwardOffLoop(const std::shared_ptr<HTTPConnection>& connection, const std::string& path,
                                nlohmann::json body);

  const HTTPServerLimits limits_;
  HTTPAPIEndpoint* parent_endpoint = nullptr;  // not owned
  bool readAnyRequest_ = false;                // a request has been read on this connection
};
