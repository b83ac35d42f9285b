// Public-address lookup.
#include "net/public_ip.h"

#include <curl/curl.h>

#include <cstdio>

#include "log/app_log.h"
#include "net/curl_response_buffer.h"

namespace {
constexpr const char* kUserAgent = "curl/8.7.1";
}  // namespace

bool getPublicIP(const std::string& url, std::string& publicIP, long connectTimeoutMs, long totalTimeoutMs) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;

  CurlResponseBuffer response;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendToResponseBuffer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  // Without limits an unanswering service would hold start-up forever.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, totalTimeoutMs);
  // Timeouts must not rely on SIGALRM: the process has its own signal handlers.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

  const CURLcode result = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK) {
    std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(result));
    return false;
  }

  logStandardOutput("---->\n");
  logStandardOutput(response.data);
  logStandardOutput("\n<----\n");

  publicIP = response.data;
  return !publicIP.empty();
}
