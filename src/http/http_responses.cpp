// Response texts. Lengths are computed from the serialised body, never from a fixed buffer, so a
// document of any size goes out whole with the Content-length it states.
#include "http/http_responses.h"

#include <ctime>

std::string compactJSON(const nlohmann::json& document) {
  // Compact output (indent -1); invalid UTF-8 in a string is replaced with U+FFFD instead of
  // making dump throw, so a document built from client text can still be serialised.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Appends the JSON content type, the byte length of the serialised body and the blank line that
// ends the head; the caller's head must already end with CRLF.
std::string withJSONBody(std::string head, const nlohmann::json& document) {
  const std::string body = compactJSON(document);
  head += "Content-type: application/json\r\nContent-length: ";
  head += std::to_string(body.size());
  head += "\r\n\r\n";
  head += body;
  return head;
}

}  // namespace

std::string formatJSONResponse(const nlohmann::json& document, std::string_view status) {
  std::string head = "HTTP/1.1 ";
  head += status;
  head += "\r\n";
  return withJSONBody(std::move(head), document);
}

std::string formatTextResponse(std::string_view contentType, std::string_view body) {
  std::string response = "HTTP/1.1 200 OK\r\nContent-type: ";
  response += contentType;
  response += "\r\nContent-length: ";
  response += std::to_string(body.size());
  response += "\r\n\r\n";
  response += body;
  return response;
}

namespace {

// A 401 with its challenge line and the unauthorized document naming what is wanted.
std::string unauthorizedResponse(std::string_view challenge, std::string_view wanted) {
  const nlohmann::json document = {{"success", false},
                                   {"error", "Authentication required"},
                                   {"error_code", "UNAUTHORIZED"},
                                   {"message", wanted}};
  std::string head = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: ";
  head += challenge;
  head += "\r\n";
  return withJSONBody(std::move(head), document);
}

}  // namespace

std::string formatUnauthorizedResponse() {
  return unauthorizedResponse("Basic realm=\"SMPP SMS API\"", "Valid SMPP credentials required in Authorization header");
}

std::string formatBearerChallengeResponse() {
  return unauthorizedResponse("Bearer realm=\"metrics\"", "Valid bearer token required in Authorization header");
}

std::string formatClosingErrorResponse(std::string_view status, const nlohmann::json& document) {
  std::string head = "HTTP/1.1 ";
  head += status;
  // The close header tells the client this answer is the last on the connection, matching the
  // kRefused rule that the connection closes after the refusal.
  head += "\r\nConnection: close\r\n";
  return withJSONBody(std::move(head), document);
}

std::string formatISOTimestamp(uint64_t timeUs) {
  // Sub-second microseconds are dropped, so 1500000 µs formats as 1970-01-01T00:00:01Z.
  const time_t seconds = static_cast<time_t>(timeUs / 1000000ULL);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  // %FT%T writes the date and time of day; the appended Z marks them as UTC, which gmtime_r
  // produced.
  const size_t length = std::strftime(text, sizeof text, "%FT%T", &utc);
  return std::string(text, length) + "Z";
}
