// The reading half of request handling: finds the request line, path, content type, Authorization
// value, the expectation of "100 Continue", the body length and keep-alive wish in a request head,
// and reads one whole request (head and Content-Length body) from a connection. Bytes that belong
// to the next request stay in the caller's buffer for the next read.
//
// Thread safety: scanRequestHead is pure; readHTTPRequest runs on the connection's own thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/http_connection.h"
#include "http/http_server_limits.h"

inline constexpr const char* kContentTypeForm = "application/x-www-form-urlencoded";
inline constexpr const char* kContentTypeJSON = "application/json";

struct HTTPRequest {
  std::string firstLine;            // bytes before the first carriage return
  std::string path;                 // target after its leading "/", query text included
  bool closeWithoutAnswer = false;  // request line with nothing after "/" or no blank after the path
  std::string contentType;          // "", kContentTypeForm or kContentTypeJSON
  std::string authorization;        // value as received, leading blanks and tabs removed
  bool hasAuthorization = false;    // an Authorization line was seen, even an empty one
  bool authorizationConflict = false;  // two Authorization lines with different values
  bool expectContinue = false;
  bool hasContentLength = false;
  std::size_t contentLength = 0;
  bool contentLengthInvalid = false;  // not a decimal number, or two different values
  bool chunked = false;               // a transfer coding other than identity
  bool keepAlive = true;              // HTTP/1.1 unless "Connection: close"; HTTP/1.0 only on request
  bool hasBody = false;               // false only for a head cut short by the client's close
  std::string body;
};

// Examines the head (request line and header lines, each ended by a carriage return).
HTTPRequest scanRequestHead(std::string_view head);

enum class ReadStatus {
  kRequest,   // `request` holds a whole request
  kClosed,    // the client failed, or closed mid-request
  kEndOfInput,  // the client closed cleanly before the first byte of a request
  kTimedOut,  // idle past the idle limit, or a request trickled past the read limit
  kRefused,   // an error document was sent (too large, bad length); the connection must close
};

// Reads the next request. `pending` carries unread bytes between calls of one connection.
ReadStatus readHTTPRequest(HTTPConnection& connection, std::string& pending, const HTTPServerLimits& limits,
                           HTTPRequest& request);
