// Wire form of every response the API writes: the JSON document heads (status 200 and the 401
// challenge), the closing error heads of the reader, the interim "100 Continue" and the plain
// acknowledgement, plus the one time format of the documents.
//
// Thread safety: pure functions and constants; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Exactly 22 bytes, the text and its terminating zero byte, as clients of this API have always
// received it. It has no length, so the client learns its end from the close: the connection is
// always closed after it.
inline constexpr std::string_view kPlainAcknowledgement{"HTTP/1.1 200 OK\r\n\r\nOK", 22};
inline constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

// Compact, keys in ascending byte order; bytes that are not UTF-8 are replaced rather than thrown on.
std::string compactJSON(const nlohmann::json& document);

inline constexpr std::string_view kStatusOK = "200 OK";
inline constexpr std::string_view kStatusBadRequest = "400 Bad Request";
inline constexpr std::string_view kStatusBadGateway = "502 Bad Gateway";
inline constexpr std::string_view kStatusServiceUnavailable = "503 Service Unavailable";

// "HTTP/1.1 200 OK" (or the given status) with Content-type and a matching Content-length, whatever
// the document size. The connection stays open.
std::string formatJSONResponse(const nlohmann::json& document, std::string_view status = kStatusOK);

// "HTTP/1.1 200 OK" with the given Content-type and a matching Content-length; the connection stays open.
std::string formatTextResponse(std::string_view contentType, std::string_view body);

// The 401 challenge with its unauthorized document.
std::string formatUnauthorizedResponse();
// The same for a route behind a bearer token.
std::string formatBearerChallengeResponse();

// A refusal the reader gives before routing (status line without "HTTP/1.1 ", e.g. "413 Payload
// Too Large"); it announces the close because the rest of the request is never read.
std::string formatClosingErrorResponse(std::string_view status, const nlohmann::json& document);

// UTC "%FT%TZ" of whole seconds, e.g. 2026-12-05T15:06:20Z.
std::string formatISOTimestamp(uint64_t timeUs);
