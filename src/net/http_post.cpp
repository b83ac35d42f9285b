// Webhook POST over the libcurl easy interface.
#include "net/http_post.h"

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "log/app_log.h"
#include "net/curl_header_line.h"

namespace {

// The endpoints' answers carry nothing the service uses; without a write callback libcurl would
// copy them to standard output.
size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

std::atomic<bool> peerVerification{true};

}  // namespace

void setWebhookPeerVerification(bool verify) { peerVerification.store(verify, std::memory_order_relaxed); }

HTTPPostResult makeHTTPPOSTRequest(const HTTPPostRequest& request) {
  static constexpr const char* kFunction = "makeHTTPPOSTRequest";
  HTTPPostResult result;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    result.error = "curl_easy_init failed";
    appLog(WARNING, request.logObject, request.logComponent, kFunction, "Webhook post to %s failed: %s",
           request.url.c_str(), result.error.c_str());
    return result;
  }

  // A Content-Type of the webhook's own replaces the JSON one instead of going out beside it, and a
  // header with an empty value goes out empty.
  bool ownContentType = false;
  for (const std::string& line : request.headerLines) {
    ownContentType = ownContentType || strncasecmp(line.c_str(), "content-type:", 13) == 0;
  }
  curl_slist* headers = nullptr;
  if (request.json && !ownContentType) headers = curl_slist_append(headers, "Content-Type: application/json");
  for (const std::string& line : request.headerLines) {
    headers = curl_slist_append(headers, curlHeaderLine(line).c_str());
    logStandardOutputFormatted("%s\n", line.c_str());
  }

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Checked by default: a webhook document carries the subscriber's messages and the endpoint's
  // own credentials, which an unchecked peer would receive from anyone able to redirect the
  // connection. Turning it off is for endpoints with self-signed certificates.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, peerVerification.load(std::memory_order_relaxed) ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.totalTimeoutMs);
  // Time-outs must not use signals: the calling thread is one of several.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    result.performed = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.statusCode);
    logStandardOutputFormatted("response %ld from %s\n", result.statusCode, request.url.c_str());
    if (result.succeeded()) {
      appLog(INFO, request.logObject, request.logComponent, kFunction, "Response %ld from %s",
             result.statusCode, request.url.c_str());
    } else {
      appLog(WARNING, request.logObject, request.logComponent, kFunction,
             "Webhook post failed: response %ld from %s", result.statusCode, request.url.c_str());
    }
  } else {
    result.error = curl_easy_strerror(code);
    std::fprintf(stderr, "curl_easy_perform() failed: %s\n", result.error.c_str());
    appLog(WARNING, request.logObject, request.logComponent, kFunction,
           "Webhook post failed: no response from %s: %s", request.url.c_str(), result.error.c_str());
  }

  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}
