// Outgoing JSON POST of the forwarding branch. Every transfer is bounded by a connect and a total
// time-out, so a stalled endpoint costs one connection's thread a bounded time and nothing else.
//
// Thread safety: safe from any thread (one libcurl easy handle per call); libcurl's global
// initialisation must have happened before other threads run (start-up does it; so do the tests).
#pragma once

#include <set>
#include <string>

struct HTTPTransferLimits {
  long connectTimeoutMs = 5000;
  long totalTimeoutMs = 20000;
};

// Posts `json` to `url` with "Content-Type: application/json" and the extra header lines (sent in
// ascending order; a line with an empty value is sent with its empty value). answer receives the
// response body, status the response code (-1 when no transfer completed). True when a transfer
// completed and the answer is not empty.
bool makeHTTPPOSTRequest_JSON(const std::string& url, const std::set<std::string>& headerLines, const std::string& json,
                              std::string& answer, long& status, const HTTPTransferLimits& limits = {});
