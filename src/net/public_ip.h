// Looks up the service's own public address once at start-up with a plain GET to a
// what-is-my-address service, which answers with the address as text.
//
// Thread safety: safe from any thread once curl_global_init has run.
#pragma once

#include <string>

inline constexpr long kPublicIpConnectTimeoutMs = 10 * 1000;
inline constexpr long kPublicIpTotalTimeoutMs = 30 * 1000;  // the lookup never holds start-up longer

// GETs `url` and stores the answer's body in `publicIP` exactly as received (a trailing line end is
// kept; an HTTP error page counts as an answer). Echoes the body between "---->" and "<----" lines on
// standard output. Returns false when the transfer fails (with "curl_easy_perform() failed: ..." on
// standard error), including when it runs past the time limits, or when the body is empty.
bool getPublicIP(const std::string& url, std::string& publicIP,
                 long connectTimeoutMs = kPublicIpConnectTimeoutMs,
                 long totalTimeoutMs = kPublicIpTotalTimeoutMs);
