// Request reading. Only the head is scanned for header lines: a body line that happens to begin
// with "authorization:" must not change who the request is from.
#include "http/http_request_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "http/http_responses.h"
#include "log/app_log.h"

namespace {

constexpr const char* kComponent = "HTTPAPIEndpointSession";
constexpr const char* kFunction = "handle_http_request";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

std::string lowerCased(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "Name: value" with exactly one space after the colon, as the content type and expectation
// checks look for it: HTTP lets a client send no space, several, or a tab there, and
// "Content-Type:application/json" is the same header as "Content-Type: application/json".
std::string normalisedHeaderLine(std::string_view lower) {
  const std::size_t colon = lower.find(':');
  if (colon == std::string_view::npos) return std::string(lower);
  std::string line(lower.substr(0, colon + 1));
  line += ' ';
  line += trimmed(lower.substr(colon + 1));
  return line;
}

void examineLine(std::string_view line, HTTPRequest& request, bool& keepAliveAsked) {
  const std::string lower = normalisedHeaderLine(lowerCased(line));
  if (lower.find("expect: 100-continue") != std::string::npos) request.expectContinue = true;
  if (lower.find("content-type: application/x-www-form-urlencoded") != std::string::npos) {
    request.contentType = kContentTypeForm;
  } else if (lower.find("content-type: application/json") != std::string::npos) {
    request.contentType = kContentTypeJSON;
  }
  if (startsWith(lower, "authorization:")) {
    const std::string_view rest = line.substr(14);
    const std::size_t first = rest.find_first_not_of(" \t");
    std::string value(first == std::string_view::npos ? rest : rest.substr(first));
    // Which of two different credentials counts would be a guess, and a proxy in front may have
    // checked the other one.
    if (request.hasAuthorization && value != request.authorization) request.authorizationConflict = true;
    request.hasAuthorization = true;
    request.authorization = std::move(value);
  }
  if (startsWith(lower, "content-length:")) {
    const std::string_view value = trimmed(std::string_view(lower).substr(15));
    std::size_t length = 0;
    bool valid = !value.empty() && value.size() <= 18;
    for (const char c : value) {
      if (c < '0' || c > '9') valid = false;
      if (valid) length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    // Two different lengths leave the body boundary ambiguous, which is how requests get smuggled.
    if (!valid || (request.hasContentLength && request.contentLength != length)) request.contentLengthInvalid = true;
    request.hasContentLength = true;
    request.contentLength = length;
  }
  if (startsWith(lower, "transfer-encoding:") && trimmed(std::string_view(lower).substr(18)) != "identity") {
    request.chunked = true;
  }
  if (startsWith(lower, "connection:")) {
    if (lower.find("close") != std::string::npos) request.keepAlive = false;
    if (lower.find("keep-alive") != std::string::npos) keepAliveAsked = true;
  }
}

// See HTTPRequest::headMalformed.
bool malformedLine(std::string_view line, bool requestLine) {
  if (line.find('\n') != std::string_view::npos) return true;
  if (requestLine) return false;
  const std::size_t colon = line.find(':');
  return colon != std::string_view::npos && colon > 0 && (line[colon - 1] == ' ' || line[colon - 1] == '\t');
}

void findPath(HTTPRequest& request) {
  const std::size_t slash = request.firstLine.find('/');
  if (slash == std::string::npos) return;  // no target at all: routed with an empty path
  const std::string afterSlash = request.firstLine.substr(slash + 1);
  const std::size_t blank = afterSlash.find(' ');
  if (afterSlash.empty() || blank == std::string::npos) {
    request.closeWithoutAnswer = true;
    return;
  }
  request.path = afterSlash.substr(0, blank);
}

}  // namespace

HTTPRequest scanRequestHead(std::string_view head) {
  HTTPRequest request;
  std::string echo;
  echo.reserve(head.size());
  std::string line;
  bool collectingFirstLine = true;
  bool keepAliveAsked = false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(head[i]);
    if (c == '\r') {
      echo += '\n';
      if (i + 1 < head.size() && head[i + 1] == '\n') ++i;
      if (malformedLine(line, collectingFirstLine)) request.headMalformed = true;
      examineLine(line, request, keepAliveAsked);
      line.clear();
      collectingFirstLine = false;
      continue;
    }
    echo += (c < 0x20 || c > 0x7F) ? ' ' : static_cast<char>(c);
    line += static_cast<char>(c);
    if (collectingFirstLine) request.firstLine += static_cast<char>(c);
  }
  logStandardOutput(echo);

  // HTTP/1.0 closes after each answer unless the client asked to keep the connection.
  const bool http10 = request.firstLine.size() >= 8 && request.firstLine.substr(request.firstLine.size() - 8) == "HTTP/1.0";
  if (http10 && !keepAliveAsked) request.keepAlive = false;
  findPath(request);
  return request;
}

namespace {

ReadStatus refuse(std::string& answer, std::string_view status, std::string_view error, std::string_view errorCode) {
  const nlohmann::json document = {{"success", false}, {"error", error}, {"error_code", errorCode}};
  answer = formatClosingErrorResponse(status, document);
  return ReadStatus::kRefused;
}

ReadStatus refuseConflictingAuthorization(std::string& answer) {
  return refuse(answer, "400 Bad Request", "Conflicting Authorization headers", "BAD_REQUEST");
}

ReadStatus refuseHeadTooLarge(std::string& answer) {
  return refuse(answer, "431 Request Header Fields Too Large", "Request header too large", "HEADER_TOO_LARGE");
}

// The head is there: scan it once and decide whether the request can be read on.
ReadStatus examineHead(std::string& pending, std::size_t headEnd, const HTTPServerLimits& limits,
                       RequestReadState& state, HTTPRequest& request, std::string& answer) {
  // A whole head can arrive in one read, past the limit checked while it was incomplete.
  if (headEnd > limits.maxHeadBytes) return refuseHeadTooLarge(answer);
  state.bodyStart = headEnd + kHeadEnd.size();
  state.request = scanRequestHead(std::string_view(pending).substr(0, state.bodyStart));
  state.headScanned = true;
  const HTTPRequest& head = state.request;
  appLog(INFO, nullptr, kComponent, kFunction, "HTTP request line 1: %s", head.firstLine.c_str());
  if (head.closeWithoutAnswer) {
    request = std::move(state.request);
    state = RequestReadState{};
    return ReadStatus::kRequest;
  }
  if (head.headMalformed) return refuse(answer, "400 Bad Request", "Malformed request head", "BAD_REQUEST");
  if (head.chunked) return refuse(answer, "411 Length Required", "Content-Length required", "LENGTH_REQUIRED");
  if (head.contentLengthInvalid) return refuse(answer, "400 Bad Request", "Invalid Content-Length", "BAD_REQUEST");
  if (head.authorizationConflict) return refuseConflictingAuthorization(answer);
  if (head.contentLength > limits.maxBodyBytes) {
    return refuse(answer, "413 Payload Too Large",
                  "Request body too large (limit " + std::to_string(limits.maxBodyBytes) + " bytes)",
                  "PAYLOAD_TOO_LARGE");
  }
  return ReadStatus::kNeedMore;
}

}  // namespace

ReadStatus takeHTTPRequest(std::string& pending, bool peerClosed, const HTTPServerLimits& limits,
                           RequestReadState& state, HTTPRequest& request, std::string& answer) {
  answer.clear();
  if (!state.headScanned) {
    // Empty lines before a request line are ignored, as HTTP asks of servers: some clients end a
    // body with an extra CRLF, which would otherwise become the next request's first line.
    pending.erase(0, std::min(pending.find_first_not_of("\r\n"), pending.size()));
    const std::size_t headEnd = pending.find(kHeadEnd);
    if (headEnd == std::string::npos) {
      if (pending.size() > limits.maxHeadBytes) return refuseHeadTooLarge(answer);
      if (!peerClosed) return ReadStatus::kNeedMore;
      if (pending.empty()) return ReadStatus::kEndOfInput;
      // A head the client ended by closing: routed as a request without a body.
      request = scanRequestHead(pending);
      appLog(INFO, nullptr, kComponent, kFunction, "HTTP request line 1: %s", request.firstLine.c_str());
      pending.clear();
      if (request.authorizationConflict) return refuseConflictingAuthorization(answer);
      return ReadStatus::kRequest;
    }
    const ReadStatus status = examineHead(pending, headEnd, limits, state, request, answer);
    if (status != ReadStatus::kNeedMore) return status;
  }

  const std::size_t length = state.request.contentLength;
  if (pending.size() - state.bodyStart < length) {
    if (peerClosed) return ReadStatus::kClosed;
    if (state.request.expectContinue && !state.continueSent) {
      appLog(INFO, nullptr, kComponent, kFunction, "Returning 100 Continue");
      state.continueSent = true;
      answer = kContinueResponse;
    }
    return ReadStatus::kNeedMore;
  }
  request = std::move(state.request);
  request.hasBody = true;
  request.body.assign(pending, state.bodyStart, length);
  pending.erase(0, state.bodyStart + length);
  state = RequestReadState{};
  return ReadStatus::kRequest;
}
