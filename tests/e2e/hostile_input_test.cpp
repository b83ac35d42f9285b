// Requests built to hurt the service, against the built binary and the simulator: each must get a
// truthful answer, and the service must go on serving the next client afterwards.
#include <string>
#include <vector>

#include "e2e/gateway_fixture.h"

namespace e2e {
namespace {

constexpr const char* kSingle = R"({"from":"1","to":"2","text":"x"})";
const std::string kPlainAck("HTTP/1.1 200 OK\r\n\r\nOK\0", 22);

// A submission whose "extra" member nests `depth` arrays; depth 0 leaves it out.
std::string nestedSubmission(int depth, bool async = false) {
  std::string text = R"({"from":"1","to":"2","text":"x")";
  if (async) text += R"(,"async":true)";
  if (depth > 0) text += ",\"extra\":" + std::string(depth, '[') + std::string(depth, ']');
  return text + "}";
}

std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::string badRequest(const std::string& bodyText) {
  return "HTTP/1.1 400 Bad Request\r\nContent-type: application/json\r\nContent-length: " +
         std::to_string(bodyText.size()) + "\r\n\r\n" + bodyText;
}

std::string invalidBodyDocument(const std::string& reason) {
  return json{{"error", "Invalid JSON body: " + reason}, {"error_code", "VALIDATION_ERROR"}, {"success", false}}.dump();
}

// Everything the service writes before it closes the connection.
std::string exchangeUntilClosed(int port, const std::string& request) {
  RawHTTPClient client(port);
  client.send(request);
  client.readUntilClosed();
  return client.buffered();
}

TEST_F(GatewayTest, DeeplyNestedBodiesAreRefusedAndTheServiceLivesOn) {
  startBoth();
  const std::string tooDeep = "nesting deeper than 64 levels";
  // The nesting counts the outer object: 63 arrays inside it are the deepest document accepted.
  EXPECT_EQ(statusLine(exchange(postJSON("/v1/sms/submit", nestedSubmission(63)))), "HTTP/1.1 200 OK");
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"/v1/sms/submit", nestedSubmission(64)},
      {"/v1/sms/submit", nestedSubmission(150000)},
      {"/sms/submit", nestedSubmission(150000, true)},
      {"/v1/sms/batch", "{\"messages\":[" + nestedSubmission(150000) + "]}"},
  };
  for (const auto& [target, document] : refused) {
    SCOPED_TRACE(target);
    EXPECT_EQ(exchange(postJSON(target, document)), badRequest(invalidBodyDocument(tooDeep)));
  }
  // Elsewhere an unusable body keeps its plain acknowledgement, and nothing is forwarded.
  EXPECT_EQ(exchangeUntilClosed(httpPort_, postJSON("/LMS0ESS0/sms/send", std::string(150000, '[') + std::string(150000, ']'))),
            kPlainAck);
  EXPECT_TRUE(service_->running());
  EXPECT_EQ(statusLine(exchange(postJSON("/v1/sms/submit", kSingle))), "HTTP/1.1 200 OK");
  EXPECT_TRUE(waitForSubmits(2));
  EXPECT_EQ(recordedSubmits().size(), 2u);
}

TEST_F(GatewayTest, BodiesThatAreNotJSONAreRefusedOnTheSMSRoutes) {
  startBoth();
  struct Case {
    std::string body;
    std::string reasonStart;  // how the parser's reason begins
  };
  const std::vector<Case> cases = {
      {"{x}", "[json.exception.parse_error.101]"},
      {"", "[json.exception.parse_error.101]"},
      {R"({"from":"1","to":"2","text":"x","n":1e400})", "[json.exception.out_of_range.406]"},
      {R"({"from":"1","to":"2","text":"\ud800"})", "[json.exception.parse_error.101]"},
      {R"({"from":"1","to":"2","text":"x"} trailing)", "[json.exception.parse_error.101]"},
  };
  for (const char* target : {"/sms/submit", "/v1/sms/submit", "/sms/batch", "/v1/sms/batch"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(target) + " " + c.body);
      const std::string response = exchange(postJSON(target, c.body));
      EXPECT_EQ(statusLine(response), "HTTP/1.1 400 Bad Request");
      const json document = json::parse(body(response), nullptr, false);
      ASSERT_TRUE(document.is_object()) << response;
      EXPECT_EQ(document.value("error_code", ""), "VALIDATION_ERROR");
      EXPECT_EQ(document.value("success", true), false);
      EXPECT_EQ(document.value("error", "").rfind("Invalid JSON body: " + c.reasonStart, 0), 0u) << response;
    }
  }
  // The connection stays usable after the refusal.
  RawHTTPClient client(httpPort_);
  client.send(postJSON("/v1/sms/submit", "{x}") + postJSON("/v1/sms/submit", kSingle));
  EXPECT_EQ(statusLine(client.readResponse()), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(statusLine(client.readResponse()), "HTTP/1.1 200 OK");
  EXPECT_EQ(exchangeUntilClosed(httpPort_, postJSON("/LMS0ESS0/sms/send", "{x}")), kPlainAck);
  ASSERT_TRUE(waitForSubmits(1));
  EXPECT_EQ(recordedSubmits().size(), 1u);
}

TEST_F(GatewayTest, QueryTextDoesNotHideARoute) {
  startBoth();
  const std::string text = body(exchange(postJSON("/v1/sms/submit?ref=42", R"({"from":"1","to":"4481","text":"q"})")));
  EXPECT_EQ(text.rfind(R"({"destinations":[{"destination":"4481","message_ids":[")", 0), 0u) << text;
  EXPECT_EQ(body(exchange(postJSON("/sms/batch?x", R"({"async":true,"messages":[{"from":"1","to":"4482","text":"b"}]})"))),
            R"({"async":true,"message":"Batch messages queued for processing","message_count":1,"success":true})");
  ASSERT_TRUE(waitForSubmits(2));
  const auto submits = recordedSubmits();
  ASSERT_EQ(submits.size(), 2u);
  EXPECT_EQ(submits[0].value("destination_addr", ""), "4481");
  EXPECT_EQ(submits[1].value("destination_addr", ""), "4482");
  // Still protected by the credentials, and the status routes answer too.
  const std::string anonymous = "POST /v1/sms/submit?ref=1 HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                                "Content-Length: 2\r\n\r\n{}";
  EXPECT_EQ(statusLine(exchange(anonymous)), "HTTP/1.1 401 Unauthorized");
  EXPECT_NE(body(exchange(get("/v1/health?probe=1"))).find("\"healthy\""), std::string::npos);
}

TEST_F(GatewayTest, ConflictingAuthorizationHeadersAreRefused) {
  startBoth();
  for (const char* extra : {"Authorization: Basic eDp5\r\n", "authorization:\r\n"}) {
    SCOPED_TRACE(extra);
    const std::string response = exchange(postJSON("/v1/sms/submit", kSingle, extra));
    EXPECT_EQ(statusLine(response), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body(response), R"({"error":"Conflicting Authorization headers","error_code":"BAD_REQUEST","success":false})");
  }
  // The same credentials twice are no conflict.
  const std::string repeated = "Authorization: " + std::string(kBasicUserPass) + "\r\n";
  EXPECT_EQ(statusLine(exchange(postJSON("/v1/sms/submit", kSingle, repeated))), "HTTP/1.1 200 OK");
  ASSERT_TRUE(waitForSubmits(1));
  EXPECT_EQ(recordedSubmits().size(), 1u);
}

}  // namespace
}  // namespace e2e
