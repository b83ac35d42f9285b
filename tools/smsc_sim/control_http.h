// The few pieces of HTTP/1.1 the control port needs: one request per connection, answered and
// closed. Pure functions on text; thread-compatible.
#pragma once

#include <cstddef>
#include <string>

namespace smsc_sim {

constexpr size_t kMaxControlRequestBytes = 1 << 20;

struct ControlRequest {
  std::string method;
  std::string path;  // without the query string
  std::string body;
};

enum class ParseResult { kIncomplete, kComplete, kBad };

// Reads one request from the bytes received so far.
ParseResult parseControlRequest(const std::string& received, ControlRequest& out);

// A whole response with a JSON body, Content-Length set and the connection to be closed.
std::string controlResponse(int status, const std::string& jsonBody);

}  // namespace smsc_sim
