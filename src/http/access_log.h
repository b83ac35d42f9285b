// The HTTP access log: one line per answered request, in a file of its own, off unless
// RELVANE_ACCESS_LOG names that file. Lines go through the log writer (log/log_writer.h), so the
// file is written, kept open and rotated ("<path>.1") by the same thread as application.log, and a
// request's thread only formats its line and queues it.
//
// A line: UTC time of routing with milliseconds, peer address, method, path (query and fragment
// cut off, an absolute target reduced to its path so no user information is written), status code,
// response bytes (head and body), milliseconds from routing to the answer, and the authenticated
// system_id or "-". Every byte outside printable ASCII, a space, a backslash or a double quote in a
// field is written as \xHH, so a field can neither split nor end a line.
//
// Thread safety: every function is safe from any thread; enableAccessLog belongs to start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* kAccessLogVariable = "RELVANE_ACCESS_LOG";

// What one line says.
struct AccessLogEntry {
  uint64_t timeUs = 0;           // microseconds since the epoch: when the request was routed
  std::string_view peer;         // client address
  std::string_view requestLine;  // the request line as received, e.g. "GET /v1/health?x=1 HTTP/1.1"
  int status = 0;                // 0 when the answer carries no status line
  size_t responseBytes = 0;
  uint64_t durationUs = 0;    // routing to the answer handed over
  std::string_view systemId;  // "" when the request was not authenticated
};

// The line with its line end.
std::string formatAccessLogLine(const AccessLogEntry& entry);

// The method and the path of a request line, as they appear in the log (unescaped; "" when absent).
std::string_view requestMethod(std::string_view requestLine);
std::string_view requestPath(std::string_view requestLine);

// Reads RELVANE_ACCESS_LOG: set and not empty turns the log on, with that file.
void enableAccessLogFromEnvironment();
// Turns the log on with `path`, or off with "".
void enableAccessLog(const std::string& path);
// One relaxed load: callers skip all access-log work while it is false.
bool accessLogEnabled();
// Formats and queues the line; nothing when the log is off.
void writeAccessLogLine(const AccessLogEntry& entry);
