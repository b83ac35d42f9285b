// The forwarding branch end to end: a real client posts to the endpoint, which posts to a local
// recording endpoint with a scripted answer; both what arrives there and the reply are checked.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>

#include "http/http_responses.h"
#include "log/wall_clock.h"
#include "net/curl_response_buffer.h"
#include "raw_http_client.h"
#include "recording_http_endpoint.h"
#include "running_endpoint.h"
#include "support/loopback_listener.h"

namespace {

const std::string kLMS0Body = "{\"source\":\"A\",\"destination\":\"B\",\"userData\":\"C\"}";
const std::string kPlainAck(kPlainAcknowledgement);

std::string postJSON(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

struct Forwarding : ::testing::Test {
  RecordingHTTPEndpoint forward;
  RunningEndpoint server{fastTestLimits(), ForwardingSettings{forward.baseUrl(), {1000, 1000}}};

  // Everything the client receives until the server closes.
  std::string exchange(const std::string& target, const std::string& body) {
    RawHTTPClient client(server.port());
    client.send(postJSON(target, body));
    client.readUntilClosed();
    return client.buffered();
  }
};

TEST_F(Forwarding, LMS0ToESS0ByteForByte) {
  forward.script(202, "{\"id\":\"X\"}");
  EXPECT_EQ(exchange("/LMS0ESS0/sms/send", kLMS0Body),
            "HTTP/1.1 200 OK\r\nContent-type: application/json\r\nContent-length: 58\r\n\r\n"
            "{\"description\":\"Queued\",\"messageId\":\"X\",\"resultCode\":1005}");
  const RecordedRequest posted = forward.requests().at(0);
  EXPECT_EQ(posted.requestLine, "POST /v1/messages HTTP/1.1");
  EXPECT_EQ(posted.body, "{\"body\":\"C\",\"channel\":\"sms\",\"characterSet\":\"GSM\",\"from\":\"A\",\"to\":\"B\"}");
  EXPECT_EQ(posted.headersNamed("Content-Type"), std::vector<std::string>{"Content-Type: application/json"});
  // The two header lines arrive, with empty values, and carry no credentials.
  ASSERT_EQ(posted.headersNamed("Account-Reference").size(), 1u);
  ASSERT_EQ(posted.headersNamed("Api-Key").size(), 1u);
  EXPECT_EQ(posted.headersNamed("Account-Reference")[0].find_first_not_of(" ", 18), std::string::npos);
  EXPECT_EQ(posted.headersNamed("Api-Key")[0].find_first_not_of(" ", 8), std::string::npos);
  EXPECT_TRUE(posted.headersNamed("Authorization").empty());
}

TEST_F(Forwarding, OtherOutboundTagPostsNullWithoutPathOrHeaderLines) {
  forward.script(200, "{\"id\":\"ignored\"}");
  EXPECT_EQ(responseBody(exchange("/LMS0XXXX/sms/send", kLMS0Body)),
            "{\"description\":\"Queued\",\"messageId\":\"\",\"resultCode\":1005}");
  const RecordedRequest posted = forward.requests().at(0);
  EXPECT_EQ(posted.requestLine, "POST / HTTP/1.1");
  EXPECT_EQ(posted.body, "null");
  EXPECT_TRUE(posted.headersNamed("Account-Reference").empty());
  EXPECT_TRUE(posted.headersNamed("Api-Key").empty());
}

TEST_F(Forwarding, SNS0MappingAndReplyWithItsTimestamps) {
  forward.script(201, "{\"id\":\"not-used-for-201\"}");
  const uint64_t beforeUs = wallClockUs();
  const std::string response =
      exchange("/SNS0ESS0/xms/v1/acct/batches", "{\"from\":\"S\",\"to\":[\"D1\",\"D2\"],\"body\":\"hello\"}");
  const uint64_t afterUs = wallClockUs();
  EXPECT_EQ(forward.requests().at(0).body,
            "{\"body\":\"hello\",\"channel\":\"sms\",\"characterSet\":\"GSM\",\"from\":\"S\",\"to\":\"D1\"}");
  const nlohmann::json reply = nlohmann::json::parse(responseBody(response));
  const std::string stamp = reply.at("created_at");
  EXPECT_TRUE(stamp == formatISOTimestamp(beforeUs) || stamp == formatISOTimestamp(afterUs)) << stamp;
  const nlohmann::json expected = {{"id", ""},           {"to", {"D1"}},           {"from", "S"},
                                   {"canceled", false},  {"body", "hello"},        {"type", "mt_text"},
                                   {"created_at", stamp}, {"modified_at", stamp},  {"delivery_report", "none"}};
  EXPECT_EQ(responseBody(response), compactJSON(expected));
}

TEST_F(Forwarding, MessageIdFollowsTheAnswerStatus) {
  struct Case {
    int status;  // 0: the endpoint closes without answering (a failed transfer)
    std::string answer;
    std::optional<std::string> messageId;  // nullopt: no reply document
    bool plainAck;
    long badGateway = 0;  // the message went nowhere: a 502 naming this endpoint status (-1: none); 0: no 502
  };
  const Case cases[] = {
      {200, "{\"id\":\"X200\"}", "X200", false},
      {202, "{\"id\":\"X202\"}", "X202", false},
      {200, "{\"other\":1}", std::nullopt, false},
      {202, "", std::nullopt, false},
      {201, "{\"id\":\"X201\"}", "", false},
      {400, "{\"id\":\"E400\"}", "E400", false},
      {400, "{\"error\":\"bad\"}", std::nullopt, true},
      {400, "{\"id\":7}", std::nullopt, true},
      {500, "not json", std::nullopt, false, 500},
      {503, "{\"id\":\"X503\"}", std::nullopt, false, 503},
      {0, "", std::nullopt, false, -1},
      // An answer past the read limit fails the transfer rather than filling the process.
      {200, "{\"id\":\"X\",\"pad\":\"" + std::string(kDefaultResponseLimitBytes, 'p') + "\"}", std::nullopt,
       false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.answer.substr(0, 40));
    forward.script(c.status, c.answer);
    const std::string response = exchange("/LMS0ESS0/sms/send", kLMS0Body);
    if (c.badGateway != 0) {
      EXPECT_EQ(response.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << response;
      EXPECT_EQ(nlohmann::json::parse(responseBody(response)).at("endpointStatus"), c.badGateway);
    } else if (c.plainAck) {
      EXPECT_EQ(response, kPlainAck);
    } else if (!c.messageId) {
      EXPECT_EQ(response, "");
    } else {
      EXPECT_EQ(nlohmann::json::parse(responseBody(response)).at("messageId"), *c.messageId);
    }
  }
}

TEST_F(Forwarding, PathsThatAreNotForwarded) {
  forward.script(200, "{\"id\":\"X\"}");
  // Shorter than the two tags: plain acknowledgement, nothing posted.
  EXPECT_EQ(exchange("/LMS0ES", kLMS0Body), kPlainAck);
  // A known inbound tag with a path it does not serve: no answer, nothing posted.
  EXPECT_EQ(exchange("/LMS0ESS0/sms/other", kLMS0Body), "");
  EXPECT_EQ(exchange("/SNS0ESS0/xms/v2/acct/batches", "{}"), "");
  // Keys read from a body that is not an object: plain acknowledgement, nothing posted.
  EXPECT_EQ(exchange("/LMS0ESS0/sms/send", "[1,2]"), kPlainAck);
  EXPECT_TRUE(forward.requests(1, 200).empty());
}

TEST_F(Forwarding, QueryTextKeepsAnSMSPathOutOfTheBranch) {
  forward.script(200, "{}");
  const std::string answer = exchange("/v1/sms/submit?x=1", "{\"from\":\"a\",\"to\":\"b\",\"text\":\"c\"}");
  EXPECT_EQ(answer.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << answer;
  EXPECT_TRUE(forward.requests().empty());
}

TEST(ForwardingTransfer, IsBoundedAndHoldsUpNoOtherClient) {
  // An endpoint that takes the connection and never answers.
  int port = 0;
  const int silent = listenOnLoopback(4, port);
  ASSERT_NE(silent, -1);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  RunningEndpoint server(fastTestLimits(), ForwardingSettings{url, {300, 300}});

  RawHTTPClient forwarding(server.port());
  forwarding.send(postJSON("/LMS0ESS0/sms/send", kLMS0Body));
  const auto start = std::chrono::steady_clock::now();
  RawHTTPClient other(server.port());
  other.send(postJSON("/v1/sms/submit", "{}"));
  EXPECT_EQ(other.readResponse(), formatUnauthorizedResponse());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

  forwarding.readUntilClosed(3000);
  EXPECT_EQ(forwarding.buffered().rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << forwarding.buffered();
  ::close(silent);
}

}  // namespace
