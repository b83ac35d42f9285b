/*
 * Sends one JSON POST through its own libcurl easy handle and collects the body into a
 * CurlResponseBuffer. The status code is read only after a completed transfer, so a failed one
 * leaves status at -1 and answer empty. The header list and the handle are freed on both the
 * failure and the success path.
 */
#include "http/http_provider.h"

#include <curl/curl.h>

#include <cstdio>
#include <utility>

#include "log/app_log.h"
#include "net/curl_header_line.h"
#include "net/curl_response_buffer.h"

namespace {

constexpr const char* kComponent = "HTTPProvider";
constexpr const char* kFunction = "makeHTTPPOSTRequest_JSON";

}  // namespace

bool makeHTTPPOSTRequest_JSON(const std::string& url, const std::set<std::string>& headerLines, const std::string& json,
                              std::string& answer, long& status, const HTTPTransferLimits& limits) {
  appLog(FINE, nullptr, kComponent, kFunction, "URL: %s; JSON: %s", url.c_str(), json.c_str());
  status = -1;
  answer.clear();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;

  // The content type goes first, and each set member follows in the set's order after passing
  // through curlHeaderLine.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const std::string& line : headerLines) headers = curl_slist_append(headers, curlHeaderLine(line).c_str());

  // libcurl writes its reason for a failure here; while nothing has been written, the failure
  // report falls back to curl_easy_strerror.
  char errorText[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.c_str());
  // With the size given explicitly, libcurl does not measure the body with strlen.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
  CurlResponseBuffer received;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendToResponseBuffer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits.totalTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: we run on many threads

  const CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK) {
    std::fprintf(stderr, "curl_easy_perform() failed: %s\n", errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    answer.clear();
    return false;
  }
  answer = std::move(received.data);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  appLog(INFO, nullptr, kComponent, kFunction, "HTTP Status: %d; Response: %s", static_cast<int>(status), answer.c_str());
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // A completed transfer with an empty body still reports false, even though status then holds the
  // response code.
  return !answer.empty();
}
