/*
 * Handles each HTTP request read on a connection. It turns the read status into a request, routes
 * it by path, and turns the result into a keep-alive or close outcome. SMS paths are authenticated
 * with Basic credentials through the parent endpoint's credential cache before any body is read.
 * JSON bodies go to the endpoint's core routes or, for forwarding paths, to runForwardingBranch on
 * a thread off the loop; anything unusable gets the plain acknowledgement. readAnyRequest_ and
 * parent_endpoint are the state shared between calls.
 */
#include "http/http_api_endpoint_session.h"

#include <cstdio>
#include <exception>

#include "http/api_documents.h"
#include "http/api_reference.h"
#include "http/forwarding_branch.h"
#include "http/http_api_endpoint.h"
#include "http/http_metrics.h"
#include "http/http_responses.h"
#include "http/submit_request.h"
#include "json/bounded_json.h"
#include "log/app_log.h"
#include "metrics/metrics.h"

namespace {
constexpr const char* kHandler = "handle_http_request";
}  // namespace

void HTTPAPIEndpointSession::setParentEndpoint(HTTPAPIEndpoint* parent) {
  parent_endpoint = parent;
  appLog(INFO, this, name, "setParentEndpoint", "setParentEndpoint called: this=%p, parent=%p", static_cast<void*>(this),
         static_cast<void*>(parent));
}

RequestOutcome HTTPAPIEndpointSession::handle_http_request(const std::shared_ptr<HTTPConnection>& connection,
                                                           RequestParams& params, ReadStatus status,
                                                           HTTPRequest& request) {
  if (status == ReadStatus::kEndOfInput && !readAnyRequest_) {
    // A client that connects and closes without a word still gets an answer, as an empty request
    // (no request line, no body) that only the plain acknowledgement fits. A close after earlier
    // requests on the connection is the normal end of a kept-alive connection and gets none.
    request = scanRequestHead("");
    appLog(INFO, nullptr, name, kHandler, "HTTP request line 1: %s", request.firstLine.c_str());
  } else if (status != ReadStatus::kRequest) {
    return RequestOutcome::kClose;
  }
  // Set before routing, so a later end of input on this connection is treated as a normal close.
  readAnyRequest_ = true;
  if (request.closeWithoutAnswer) return RequestOutcome::kClose;
  params["path"] = request.path;
  appLog(INFO, nullptr, name, kHandler, "Path: %s", request.path.c_str());
  const RequestOutcome outcome = routeRequest(connection, params, request);
  // Without keep-alive, an answered request closes and a hand-off becomes a hand-off that closes
  // afterwards; with keep-alive the route's outcome stands, including a close.
  if (request.keepAlive) return outcome;
  if (outcome == RequestOutcome::kAnswered) return RequestOutcome::kClose;
  if (outcome == RequestOutcome::kHandedToWorker) return RequestOutcome::kHandedToWorkerThenClose;
  return outcome;
}

SMPPCredentials HTTPAPIEndpointSession::parseBasicAuth(const std::string& authorization) {
  SMPPCredentials credentials;
  try {
    // Any exception while decoding leaves default credentials, so a malformed header is handled
    // like bad credentials.
    credentials = credentialsFromBasicAuth(authorization);
    if (credentials.is_valid) {
      appLog(INFO, this, name, "parseBasicAuth", "Parsed Basic Auth: system_id=%s", credentials.system_id.c_str());
    }
  } catch (const std::exception& e) {
    appLog(WARNING, this, name, "parseBasicAuth", "Error parsing Basic Auth: %s", e.what());
    credentials = SMPPCredentials{};
  }
  return credentials;
}

bool HTTPAPIEndpointSession::isValidCredentials(const SMPPCredentials& creds) {
  // A session without a parent endpoint can authenticate no one.
  if (!creds.is_valid || parent_endpoint == nullptr) {
    appLog(WARNING, this, name, "isValidCredentials", "isValidCredentials: creds.is_valid=%s, parent_endpoint=%p",
           creds.is_valid ? "true" : "false", static_cast<void*>(parent_endpoint));
    return false;
  }
  // The session is passed as the asker so a failed validation is logged against it.
  return parent_endpoint->credentialCache().check(creds.system_id, creds.password, this);
}

void HTTPAPIEndpointSession::sendUnauthorizedResponse(HTTPConnection& connection) {
  connection.sendResponse(formatUnauthorizedResponse());
  appLog(INFO, this, name, "sendUnauthorizedResponse", "Sent 401 Unauthorized response");
}

RequestOutcome HTTPAPIEndpointSession::routeRequest(const std::shared_ptr<HTTPConnection>& connection,
                                                    const RequestParams& params, const HTTPRequest& request) {
  // handle_http_request has stored "path" before calling this, so at() does not throw.
  const std::string& path = params.at("path");
  const APIRoute route = apiRouteForPath(path);
  connection->noteRequest(apiRouteName(route), "-", request.firstLine);
  SMPPCredentials creds;

  // Metrics are served before the Basic check because they have their own bearer-token check.
  if (route == APIRoute::kMetrics) return serveMetrics(*connection, request.authorization);

  if (isSMSPath(path)) {
    // A missing header is refused without parsing; a present one must parse and pass the cache.
    creds = request.authorization.empty() ? SMPPCredentials{} : parseBasicAuth(request.authorization);
    if (request.authorization.empty() || !isValidCredentials(creds)) {
      sendUnauthorizedResponse(*connection);
      return RequestOutcome::kAnswered;
    }
    appLog(INFO, nullptr, name, kHandler, "Authentication successful for system_id: %s", creds.system_id.c_str());
    // Only authenticated SMS requests record a system_id; for other paths creds stays default and
    // its system_id empty.
    connection->noteSystemId(creds.system_id);
  }

  if (!request.hasBody || request.body.empty()) {
    // Health, statistics and the reference need no body and are served even when one is empty.
    if (route == APIRoute::kHealth || route == APIRoute::kStats || route == APIRoute::kReference) {
      return serveCoreRoute(connection, route, nullptr, "");
    }
    // A request with no body at all on any other route gets the plain acknowledgement; an empty
    // declared body goes on to the content-type handling.
    if (!request.hasBody) return sendPlainAcknowledgement(*connection);
  }

  appLog(INFO, nullptr, name, kHandler, "Body: %s", request.body.c_str());
  // Form bodies are only logged and then acknowledged plainly below.
  if (request.contentType == kContentTypeForm) {
    logStandardOutput("x-www-form-urlencoded\n");
  } else if (request.contentType == kContentTypeJSON) {
    logStandardOutput("json\n");
    nlohmann::json body;
    try {
      body = parseBoundedJSON(request.body);
    } catch (const std::exception& e) {
      logStandardOutputFormatted("%s\n", e.what());
      // A client of the SMS routes must learn that nothing was sent; elsewhere an unreadable body
      // has always been acknowledged plainly.
      if (isSMSRoute(route)) return sendInvalidBody(*connection, e.what());
      logStandardOutputFormatted("%s\n", path.c_str());
      return sendPlainAcknowledgement(*connection);
    }
    if (isSMSRoute(route)) {
      bool async = false;
      try {
        // An unreadable "async" member is left to the route handler and labelled sync here.
        async = isAsyncRequest(body);
      } catch (const std::exception&) {
        // The handler reports the unusable "async" member; the metrics only need a label.
      }
      connection->noteRequestMode(async ? "async" : "sync");
    }
    try {
      // Every non-forward route with a parsed body goes to serveCoreRoute; forwarding needs the
      // parent endpoint, which the off-loop task uses.
      if (route != APIRoute::kForward) return serveCoreRoute(connection, route, &body, creds.system_id);
      if (parent_endpoint == nullptr) throw std::logic_error("no parent endpoint");
      return forwardOffLoop(connection, path, std::move(body));
    } catch (const std::exception& e) {
      logStandardOutputFormatted("%s\n", e.what());
    }
  }
  logStandardOutputFormatted("%s\n", path.c_str());
  return sendPlainAcknowledgement(*connection);
}

RequestOutcome HTTPAPIEndpointSession::serveCoreRoute(const std::shared_ptr<HTTPConnection>& connection,
                                                      APIRoute route, nlohmann::json* body,
                                                      const std::string& systemId) {
  if (parent_endpoint == nullptr) {
    // Without a parent endpoint, every core route gets the no-endpoint document with the default
    // status.
    HTTPAPIEndpoint::sendJSONResponse(*connection, noEndpointDocument());
    return RequestOutcome::kAnswered;
  }
  switch (route) {
    case APIRoute::kHealth: return parent_endpoint->serveHealth(*connection);
    case APIRoute::kStats: return parent_endpoint->serveStatistics(*connection);
    // Submit and batch are only reached from the JSON branch, so body is never null here; it is
    // moved into the endpoint.
    case APIRoute::kSubmit: return parent_endpoint->serveSubmit(connection, std::move(*body), systemId);
    case APIRoute::kBatch: return parent_endpoint->serveBatch(connection, std::move(*body), systemId);
    case APIRoute::kReference:
      connection->sendResponse(formatTextResponse("application/yaml", apiReferenceText()));
      return RequestOutcome::kAnswered;
    // Metrics and forwarding never reach here through the routes above; they fall through to the
    // plain acknowledgement.
    case APIRoute::kMetrics:
    case APIRoute::kForward: break;
  }
  return sendPlainAcknowledgement(*connection);
}

RequestOutcome HTTPAPIEndpointSession::forwardOffLoop(const std::shared_ptr<HTTPConnection>& connection,
                                                      const std::string& path, nlohmann::json body) {
  HTTPAPIEndpoint* endpoint = parent_endpoint;
  // The task copies the endpoint pointer and the connection's shared_ptr, keeping the connection
  // alive until it finishes, and takes the body by move.
  endpoint->runOffLoop([endpoint, connection, path, body = std::move(body)] {
    RequestOutcome outcome;
    try {
      outcome = runForwardingBranch(*connection, path, body, endpoint->forwardingSettings());
    } catch (const std::exception& e) {
      logStandardOutputFormatted("%s\n", e.what());
      logStandardOutputFormatted("%s\n", path.c_str());
      connection->sendResponse(kPlainAcknowledgement);
      outcome = RequestOutcome::kClose;
    }
    // The connection is told the task finished, and whether the outcome was anything other than
    // kAnswered.
    connection->postCompletion(outcome != RequestOutcome::kAnswered);
  });
  // The loop learns that the answer will come from the task, not from this call.
  return RequestOutcome::kHandedToWorker;
}

RequestOutcome HTTPAPIEndpointSession::sendInvalidBody(HTTPConnection& connection, const char* problem) {
  appLog(INFO, this, name, kHandler, "Refused request body: %s", problem);
  // The parser's message is appended to kInvalidJSONBody and sent with status 400.
  HTTPAPIEndpoint::sendJSONResponse(connection, validationErrorDocument(std::string(kInvalidJSONBody) + problem),
                                    kStatusBadRequest);
  return RequestOutcome::kAnswered;
}

RequestOutcome HTTPAPIEndpointSession::sendPlainAcknowledgement(HTTPConnection& connection) {
  connection.sendResponse(kPlainAcknowledgement);
  // The plain acknowledgement always ends the connection, even under keep-alive.
  return RequestOutcome::kClose;
}

RequestOutcome HTTPAPIEndpointSession::serveMetrics(HTTPConnection& connection, const std::string& authorization) {
  // A request the metrics check refuses gets the bearer challenge; one it allows gets the registry
  // rendered as text.
  if (!metricsRequestAllowed(authorization)) {
    connection.sendResponse(formatBearerChallengeResponse());
    return RequestOutcome::kAnswered;
  }
  connection.sendResponse(formatTextResponse(kMetricsContentType, MetricsRegistry::instance().render()));
  return RequestOutcome::kAnswered;
}
