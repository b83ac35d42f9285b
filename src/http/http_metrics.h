// The HTTP API's counters: requests by route and status code, and the latency of each route
// (submit and batch split into sync and async), measured from the routing of a request to the
// moment its answer is handed to the connection.
//
// Thread safety: safe from any thread; atomic adds only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// `response` is the answer's bytes, from which the status code is read; `startedUs` 0 records no
// latency (a request refused before it was routed).
void countHTTPAnswer(const char* route, const char* mode, std::string_view response, uint64_t startedUs);

// The three digits of an answer's status line ("000" when it has none): they sit at a fixed place
// in every status line the service writes ("HTTP/1.1 200 OK").
std::string_view statusCodeText(std::string_view response);

inline constexpr const char* kMetricsTokenVariable = "RELVANE_METRICS_TOKEN";
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// True when RELVANE_METRICS_TOKEN is unset or empty, or `authorization` is "Bearer <that token>".
// The comparison takes the same time wherever the texts differ.
bool metricsRequestAllowed(const std::string& authorization);
