// Minimal HTTP request reading for the control port.
#include "smsc_sim/control_http.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace smsc_sim {
namespace {

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 409: return "Conflict";
    default: return "Error";
  }
}

}  // namespace

ParseResult parseControlRequest(const std::string& received, ControlRequest& out) {
  size_t headerEnd = received.find("\r\n\r\n");
  if (headerEnd == std::string::npos) {
    return received.size() > kMaxControlRequestBytes ? ParseResult::kBad : ParseResult::kIncomplete;
  }
  size_t lineEnd = received.find("\r\n");
  std::string requestLine = received.substr(0, lineEnd);
  size_t firstSpace = requestLine.find(' ');
  size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  if (firstSpace == std::string::npos || secondSpace == std::string::npos) return ParseResult::kBad;
  out.method = requestLine.substr(0, firstSpace);
  std::string target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  out.path = target.substr(0, target.find('?'));

  size_t contentLength = 0;
  size_t lineStart = lineEnd + 2;
  while (lineStart < headerEnd) {
    size_t next = received.find("\r\n", lineStart);
    std::string line = received.substr(lineStart, next - lineStart);
    size_t colon = line.find(':');
    if (colon != std::string::npos && lowerCase(line.substr(0, colon)) == "content-length") {
      char* end = nullptr;
      unsigned long long value = std::strtoull(line.c_str() + colon + 1, &end, 10);
      if (end == line.c_str() + colon + 1 || value > kMaxControlRequestBytes) return ParseResult::kBad;
      contentLength = static_cast<size_t>(value);
    }
    lineStart = next + 2;
  }
  size_t bodyStart = headerEnd + 4;
  if (received.size() < bodyStart + contentLength) return ParseResult::kIncomplete;
  out.body = received.substr(bodyStart, contentLength);
  return ParseResult::kComplete;
}

std::string controlResponse(int status, const std::string& jsonBody) {
  std::string body = jsonBody + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace smsc_sim
