// One blocking HTTP POST through libcurl, used to deliver webhook documents. The answer body is
// discarded; the caller gets the transport outcome and the status code so that it can tell a
// delivered post from a failed one.
//
// Thread safety: safe from any thread; every call uses its own curl handle and shares nothing but
// the log and the standard streams. The process must have called curl_global_init before threads
// start (the application does so at start-up).
#pragma once

#include <set>
#include <string>

// Both bounds exist so that a hung endpoint releases the calling thread after a known time.
inline constexpr long kWebhookConnectTimeoutMs = 5000;
inline constexpr long kWebhookTotalTimeoutMs = 15000;

struct HTTPPostRequest {
  std::string url;
  std::set<std::string> headerLines;  // "Name:value", sent in set order after Content-Type
  std::string body;
  bool json = true;  // adds "Content-Type: application/json" as the first header line
  long connectTimeoutMs = kWebhookConnectTimeoutMs;
  long totalTimeoutMs = kWebhookTotalTimeoutMs;
  const void* logObject = nullptr;  // object and component of the caller's log lines
  const char* logComponent = "HTTPPost";
};

struct HTTPPostResult {
  bool performed = false;  // the request went out and an answer came back
  long statusCode = 0;     // HTTP status when performed, else 0
  std::string error;       // libcurl's text when not performed

  bool succeeded() const { return performed && statusCode >= 200 && statusCode < 300; }
};

// Whether posts over HTTPS check the peer's certificate chain against the system's CAs and its
// name against the URL's host: on unless turned off. Set once at start-up, before any post.
void setWebhookPeerVerification(bool verify);

// Posts request.body to request.url. A transport failure or a status outside 2xx is logged as a
// WARNING naming the status and the URL; a 2xx answer is logged at INFO.
HTTPPostResult makeHTTPPOSTRequest(const HTTPPostRequest& request);
