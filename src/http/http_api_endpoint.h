// The object behind the HTTP API: the listener (through HTTPServer), the per-connection sessions
// it creates, request identifiers, the credential cache, the forwarding settings and the JSON
// response writer. The request queue, the HTTP workers, the pending-request table and the time-out
// pass join this class when the submit side is connected; sessions reach them through parent().
//
// Thread safety: createSession runs on the HTTP listener thread; generateRequestId,
// sendJSONResponse and credentialCache() are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "http/credential_cache.h"
#include "http/forwarding_branch.h"
#include "http/http_api_endpoint_session.h"
#include "http/http_connection.h"
#include "http/http_server.h"
#include "http/http_server_limits.h"

class HTTPAPIEndpoint : public HTTPServer<HTTPAPIEndpointSession> {
 public:
  const char* const name = "HTTPAPIEndpoint";

  // Clears webserverStopRequested, so a listener started after construction runs.
  explicit HTTPAPIEndpoint(const HTTPServerLimits& limits = {},
                           ForwardingSettings forwarding = forwardingSettingsFromEnvironment());

  HTTPAPIEndpointSession* createSession() override;

  // "req_<microseconds>_<counter>", unique within one run.
  std::string generateRequestId();

  // Writes the document with status 200 and a matching Content-length, whole, on the connection.
  // Safe from any thread; takes only the connection's send lock. False when the client is gone.
  static bool sendJSONResponse(HTTPConnection& connection, const nlohmann::json& document);

  // The submit side's account check, installed when it is connected.
  void setCredentialValidator(CredentialValidator validator) { authCache.setValidator(std::move(validator)); }
  CredentialCache& credentialCache() { return authCache; }
  const ForwardingSettings& forwardingSettings() const { return forwarding_; }

 private:
  std::atomic<uint64_t> requestCounter{0};
  CredentialCache authCache;
  const ForwardingSettings forwarding_;
};
