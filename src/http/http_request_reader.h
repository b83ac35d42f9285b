// The reading half of request handling: finds the request line, path, content type, Authorization
// value, the expectation of "100 Continue", the body length and keep-alive wish in a request head,
// and takes one whole request (head and Content-Length body) out of the bytes a connection has
// received so far. Bytes that belong to the next request stay in the caller's buffer.
//
// Thread safety: pure functions apart from the echo of each head to standard output; a
// connection's reading runs on its event loop's thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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
  // A line feed not after a carriage return, or a blank between a header's name and its colon:
  // a proxy in front may read such a head differently (another length, another header), so the
  // body boundary is ambiguous.
  bool headMalformed = false;
  bool keepAlive = true;              // HTTP/1.1 unless "Connection: close"; HTTP/1.0 only on request
  bool hasBody = false;               // false only for a head cut short by the client's close
  std::string body;
};

// Examines the head (request line and header lines, each ended by a carriage return).
HTTPRequest scanRequestHead(std::string_view head);

enum class ReadStatus {
  kNeedMore,    // the request is not complete yet; call again when more bytes arrived
  kRequest,     // `request` holds a whole request
  kClosed,      // the client closed mid-request
  kEndOfInput,  // the client closed cleanly before the first byte of a request
  kRefused,     // `answer` holds an error document; the connection must close after it
};

// What the reader keeps between calls for the request it is reading: the head is scanned (and
// echoed) once, however many pieces its body arrives in.
struct RequestReadState {
  bool headScanned = false;
  std::size_t bodyStart = 0;  // offset of the body in the pending bytes
  bool continueSent = false;
  HTTPRequest request;
};

// Takes the next request out of `pending`, the bytes received and not yet used, without waiting:
// kNeedMore until the whole request is there. `peerClosed` says the client will send nothing more.
// `answer` gets the bytes to write now: the interim "100 Continue" (with kNeedMore) or a refusal.
// The bytes of the next request stay in `pending`.
ReadStatus takeHTTPRequest(std::string& pending, bool peerClosed, const HTTPServerLimits& limits,
                           RequestReadState& state, HTTPRequest& request, std::string& answer);
