/*
 * Reads a forwarding request's path as an inbound tag, an outbound tag and the rest, and maps the
 * inbound body to an internal document. It posts that document to the forwarding endpoint in the
 * outbound shape, then answers in the inbound format. The answer goes out directly with
 * sendJSONResponse or sendResponse, because the caller runs it off the event loop. The settings
 * come once from the environment and are only read here.
 */
#include "http/forwarding_branch.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "http/http_api_endpoint.h"
#include "http/http_responses.h"
#include "json/bounded_json.h"
#include "log/app_log.h"
#include "log/wall_clock.h"

namespace {

// Both tags are four characters, so the rest of the path starts at offset 8.
constexpr std::size_t kTagLength = 4;

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A member copied as it is; a missing one is null. Only objects have members to copy.
nlohmann::json memberOrNull(const nlohmann::json& document, const char* key) {
  // A null document, such as the internal document of an unknown inbound tag, yields null for
  // every key, so the outbound body is built with null fields instead of throwing.
  if (document.is_null()) return nullptr;
  // Any other non-object body throws, and the caller turns that into the plain acknowledgement.
  if (!document.is_object()) throw std::invalid_argument(std::string("cannot read \"") + key + "\": body is not an object");
  const auto found = document.find(key);
  return found == document.end() ? nlohmann::json() : *found;
}

nlohmann::json internalDocument(const nlohmann::json& source, const nlohmann::json& destination,
                                const nlohmann::json& message) {
  return {{"msg-sourceaddr", source}, {"msg-destinationaddr", destination}, {"msg-shortmessage", message}};
}

}  // namespace

ForwardingSettings forwardingSettingsFromEnvironment() {
  ForwardingSettings settings;
  const char* url = std::getenv(kForwardURLVariable);
  if (url != nullptr && url[0] != '\0') settings.baseUrl = url;
  while (!settings.baseUrl.empty() && settings.baseUrl.back() == '/') settings.baseUrl.pop_back();
  return settings;
}

RequestOutcome runForwardingBranch(HTTPConnection& connection, const std::string& path, const nlohmann::json& body,
                                   const ForwardingSettings& settings) {
  // Example: "LMS0ESS0/sms/send" splits into in "LMS0", out "ESS0" and rest "/sms/send".
  if (path.size() < 2 * kTagLength) throw std::out_of_range("forwarding path shorter than 8 characters: " + path);
  const std::string in = path.substr(0, kTagLength);
  const std::string out = path.substr(kTagLength, kTagLength);
  const std::string rest = path.substr(2 * kTagLength);

  nlohmann::json internal;  // stays null for an inbound format we do not know
  if (in == "LMS0") {
    // A known inbound tag on the wrong path is closed without any answer.
    if (rest != "/sms/send") return RequestOutcome::kClose;
    internal = internalDocument(memberOrNull(body, "source"), memberOrNull(body, "destination"),
                                memberOrNull(body, "userData"));
  } else if (in == "SNS0") {
    // rfind at position 0 is a prefix test, so "/xms/v1/abc/batches" passes and "/v2/batches" does
    // not.
    if (rest.rfind("/xms/v1", 0) != 0 || !endsWith(rest, "/batches")) return RequestOutcome::kClose;
    // at(0) takes only the first destination; a "to" that is not a non-empty array throws.
    internal = internalDocument(memberOrNull(body, "from"), memberOrNull(body, "to").at(0), memberOrNull(body, "body"));
  }

  std::string url = settings.baseUrl;
  std::set<std::string> headerLines;
  nlohmann::json posted;  // null for outbound formats we do not know
  if (out == "ESS0") {
    url += "/v1/messages";
    // The header lines carry names with empty values.
    headerLines = {"Account-Reference: ", "Api-Key: "};
    posted = {{"channel", "sms"},
              {"to", memberOrNull(internal, "msg-destinationaddr")},
              {"body", memberOrNull(internal, "msg-shortmessage")},
              {"from", memberOrNull(internal, "msg-sourceaddr")},
              {"characterSet", "GSM"}};
  }

  std::string answerText;
  long status = -1;  // stays -1 after a failed transfer
  nlohmann::json answer;
  const bool answered =
      makeHTTPPOSTRequest_JSON(url, headerLines, compactJSON(posted), answerText, status, settings.transfer);
  // Any failed transfer or 5xx answer gets 502 before the reply is parsed, whatever the inbound
  // format.
  if (status == -1 || status >= 500) {
    // No answer at all, or the endpoint's own failure: the message went nowhere. "Queued" (or an
    // accepted batch) would make the client let go of it for good; a 502 makes it try again.
    HTTPAPIEndpoint::sendJSONResponse(
        connection,
        {{"error", "The forwarding endpoint did not take the message"}, {"endpointStatus", status}},
        kStatusBadGateway);
    return RequestOutcome::kAnswered;
  }
  // The reply text is parsed only when the transfer reports an answer; otherwise answer stays
  // null.
  if (answered) answer = parseBoundedJSON(answerText);

  std::string messageId;
  if (out == "ESS0") {
    // A 200 or 202 without an "id" closes without an answer, and a 400 must carry a text "id" or
    // the at() call throws. Other statuses, and outbound tags other than ESS0, leave messageId
    // empty.
    if (status == 200 || status == 202) {
      if (!answer.is_object() || !answer.contains("id")) return RequestOutcome::kClose;
      messageId = answer.at("id").get<std::string>();
    } else if (status == 400) {
      messageId = answer.at("id").get<std::string>();
    }
  }

  if (in == "LMS0") {
    HTTPAPIEndpoint::sendJSONResponse(connection,
                                      {{"messageId", messageId}, {"resultCode", 1005}, {"description", "Queued"}});
    return RequestOutcome::kAnswered;
  }
  if (in == "SNS0") {
    // One timestamp serves both created_at and modified_at.
    const std::string timestamp = formatISOTimestamp(wallClockUs());
    HTTPAPIEndpoint::sendJSONResponse(connection, {{"id", messageId},
                                                   {"to", nlohmann::json::array({internal["msg-destinationaddr"]})},
                                                   {"from", internal["msg-sourceaddr"]},
                                                   {"canceled", false},
                                                   {"body", internal["msg-shortmessage"]},
                                                   {"type", "mt_text"},
                                                   {"created_at", timestamp},
                                                   {"modified_at", timestamp},
                                                   {"delivery_report", "none"}});
    return RequestOutcome::kAnswered;
  }
  // With an unknown inbound tag, the request is still posted, then the path is logged, the plain
  // acknowledgement is sent and the connection is closed.
  logStandardOutputFormatted("%s\n", path.c_str());
  connection.sendResponse(kPlainAcknowledgement);
  return RequestOutcome::kClose;
}
