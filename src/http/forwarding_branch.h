// The forwarding branch: a JSON request on a path that is none of the API's routes is read as
// "<inbound tag><outbound tag><inbound path>", translated, posted to the forwarding endpoint in the
// outbound format, and answered in the inbound format's reply document.
//
// Inbound tags: "LMS0" (path "/sms/send"), "SNS0" (path "/xms/v1.../batches"); others are posted
// as null and answered with the plain acknowledgement. Outbound tag "ESS0" posts to
// "<base>/v1/messages"; any other outbound tag posts null to the base URL.
//
// Thread safety: runs on a thread off the event loops (it waits on the forwarding endpoint), so
// its answer reaches the client through the connection's posting; shares nothing else.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "http/http_connection.h"
#include "http/http_provider.h"
#include "http/http_session.h"

inline constexpr const char* kDefaultForwardURL = "http://127.0.0.1:8080";
inline constexpr const char* kForwardURLVariable = "RELVANE_FORWARD_URL";

struct ForwardingSettings {
  std::string baseUrl = kDefaultForwardURL;  // scheme, host and port, no trailing "/"
  HTTPTransferLimits transfer;
};

// Base URL from RELVANE_FORWARD_URL, or the default when unset or empty.
ForwardingSettings forwardingSettingsFromEnvironment();

// Handles one request. Throws (std::exception) for a path shorter than 8 characters, a body that is
// not an object where keys are read, an answer that is not JSON, or a 400 answer without a text
// "id"; the caller answers those with the plain acknowledgement.
RequestOutcome runForwardingBranch(HTTPConnection& connection, const std::string& path, const nlohmann::json& body,
                                   const ForwardingSettings& settings);
