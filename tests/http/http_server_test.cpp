// The listener and the reading half end to end over real sockets: keep-alive, 100-continue,
// split and oversized bodies, idle clients and shutdown. What is particular to the event loops
// (connection maximum, slow readers, answers from other threads, graceful stop) is in
// event_loop_test.cpp.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http/http_responses.h"
#include "raw_http_client.h"
#include "recording_http_endpoint.h"
#include "running_endpoint.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string post(const std::string& target, const std::string& body, const std::string& extraHeaders = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(HTTPServer, KeepAliveAnswersEachRequestOnItsOwn) {
  RunningEndpoint server;
  RawHTTPClient client(server.port());
  ASSERT_TRUE(client.connected());
  // Two requests in one segment: the second must not be taken as the body of the first.
  client.send(post("/v1/sms/submit", "{}") + post("/sms/batch", "{\"messages\":[]}"));
  EXPECT_EQ(client.readResponse(), formatUnauthorizedResponse());
  EXPECT_EQ(client.readResponse(), formatUnauthorizedResponse());
  client.send(post("/v1/sms/submit", "{}", "Connection: close\r\n"));
  EXPECT_EQ(client.readResponse(), formatUnauthorizedResponse());
  EXPECT_TRUE(client.readUntilClosed());
}

TEST(HTTPServer, ExpectContinueKeepsTheRequestsOwnAuthorization) {
  RunningEndpoint server;
  std::atomic<int> checks{0};
  server.endpoint().setCredentialValidator([&](const std::string& id, const std::string& password) {
    ++checks;
    return id == "user" && password == "pass" ? CredentialCheck::kAccepted : CredentialCheck::kRejected;
  });
  RawHTTPClient client(server.port());
  const std::string body = "{\"from\":\"a\",\"to\":\"b\",\"text\":\"c\"}";
  client.send("POST /v1/sms/submit HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\nContent-Type: application/json\r\n"
              "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  ASSERT_TRUE(client.readAtLeast(kContinueResponse.size()));
  EXPECT_EQ(client.take(kContinueResponse.size()), kContinueResponse);
  client.send(body);
  const std::string response = client.readResponse();
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;  // authenticated, not 401
  EXPECT_EQ(checks.load(), 1);
}

TEST(HTTPServer, BodyArrivingInSegmentsIsReadWhole) {
  RecordingHTTPEndpoint forward;
  forward.script(202, "{\"id\":\"m1\"}");
  RunningEndpoint server(fastTestLimits(), ForwardingSettings{forward.baseUrl(), {}});
  RawHTTPClient client(server.port());
  const std::string request = post("/LMS0ESS0/sms/send", "{\"source\":\"A\",\"destination\":\"B\",\"userData\":\"C\"}");
  const std::size_t cut = request.find("\r\n\r\n") + 10;
  client.send(request.substr(0, cut));
  std::this_thread::sleep_for(milliseconds(100));
  client.send(request.substr(cut));
  EXPECT_EQ(responseBody(client.readResponse()), "{\"description\":\"Queued\",\"messageId\":\"m1\",\"resultCode\":1005}");
  EXPECT_EQ(forward.requests().at(0).body, "{\"body\":\"C\",\"channel\":\"sms\",\"characterSet\":\"GSM\",\"from\":\"A\",\"to\":\"B\"}");
}

TEST(HTTPServer, RefusesOversizedBodiesWithAClearDocument) {
  HTTPServerLimits limits = fastTestLimits();
  limits.maxBodyBytes = 1024;
  RunningEndpoint server(limits);
  RawHTTPClient client(server.port());
  client.send("POST /v1/sms/submit HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 1025\r\n\r\n");
  const std::string response = client.readResponse();
  EXPECT_EQ(response.rfind("HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\n", 0), 0u) << response;
  EXPECT_EQ(responseBody(response),
            "{\"error\":\"Request body too large (limit 1024 bytes)\",\"error_code\":\"PAYLOAD_TOO_LARGE\",\"success\":false}");
  EXPECT_TRUE(client.readUntilClosed());
}

TEST(HTTPServer, RefusesAHeadOverTheLimitEvenWhenItArrivesWhole) {
  HTTPServerLimits limits = fastTestLimits();
  limits.maxHeadBytes = 512;
  RunningEndpoint server(limits);
  for (const std::size_t filler : {400u, 600u}) {
    RawHTTPClient client(server.port());
    client.send("GET /v1/health HTTP/1.1\r\nX-Filler: " + std::string(filler, 'a') + "\r\n\r\n");
    const std::string response = client.readResponse();
    EXPECT_EQ(response.rfind("HTTP/1.1 431 ", 0) == 0, filler > 512) << filler << ": " << response.substr(0, 40);
  }
}

TEST(HTTPServer, RefusesBodiesWithoutAUsableLength) {
  RunningEndpoint server;
  const std::pair<const char*, const char*> cases[] = {
      {"Transfer-Encoding: chunked\r\n", "HTTP/1.1 411 Length Required\r\n"},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"Authorization: Basic dTpw\r\nAUTHORIZATION: Basic eDp5\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& [header, statusLine] : cases) {
    RawHTTPClient client(server.port());
    client.send(std::string("POST /v1/sms/submit HTTP/1.1\r\n") + header + "\r\n");
    EXPECT_EQ(client.readResponse().rfind(statusLine, 0), 0u) << header;
  }
}

TEST(HTTPServer, UnusableRequestLinesCloseWithoutAnswer) {
  RunningEndpoint server;
  for (const char* request : {"GET /abc\r\n\r\n", "GET /\r\n\r\n"}) {
    RawHTTPClient client(server.port());
    client.send(request);
    EXPECT_TRUE(client.readUntilClosed()) << request;
    EXPECT_EQ(client.buffered(), "") << request;
  }
}

TEST(HTTPServer, RequestsWithoutJSONGetThePlainAcknowledgementAndAClose) {
  RunningEndpoint server;
  const char* requests[] = {
      "GET /anything HTTP/1.1\r\n\r\n",
      "POST /LMS0ESS0/sms/send HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
      "POST /LMS0ESS0/sms/send HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n{x}",
      "GET /cut-short HTTP/1.1\r\n",  // head ended by the client's half-close
      "",                             // nothing at all before the client's half-close
  };
  for (const char* request : requests) {
    RawHTTPClient client(server.port());
    client.send(request);
    if (std::string(request).find("\r\n\r\n") == std::string::npos) client.halfClose();
    client.readUntilClosed();
    EXPECT_EQ(client.buffered(), std::string_view("HTTP/1.1 200 OK\r\n\r\nOK\0", 22)) << request;
  }
}

TEST(HTTPServer, IdleClientDelaysNoOtherClientAndIsClosedAfterTheIdleTime) {
  HTTPServerLimits limits = fastTestLimits();
  limits.idleTimeoutMs = 300;
  RunningEndpoint server(limits);
  RawHTTPClient idle(server.port());
  RawHTTPClient trickling(server.port());
  trickling.send("POST /v1/sms/sub");  // a request that never completes

  const auto start = steady_clock::now();
  RawHTTPClient other(server.port());
  other.send(post("/v1/sms/submit", "{}"));
  EXPECT_EQ(other.readResponse(), formatUnauthorizedResponse());
  EXPECT_LT(steady_clock::now() - start, milliseconds(250));

  EXPECT_TRUE(idle.readUntilClosed(2000));
  EXPECT_TRUE(trickling.readUntilClosed(4000));  // bounded by the request read time
}

TEST(HTTPServer, StopsPromptlyWithConnectionsOpen) {
  RunningEndpoint server;
  RawHTTPClient idle(server.port());
  RawHTTPClient halfway(server.port());
  halfway.send("POST /v1/sms/submit HTTP/1.1\r\nContent-Length: 10\r\n\r\n12");
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_LT(server.stop(), milliseconds(500));
  EXPECT_TRUE(idle.readUntilClosed(1000));
  EXPECT_EQ(server.port(), 0);
}

TEST(HTTPServer, DocumentsLargerThan64KiBGoOutWhole) {
  RecordingHTTPEndpoint forward;
  forward.script(201, "{}");
  RunningEndpoint server(fastTestLimits(), ForwardingSettings{forward.baseUrl(), {}});
  RawHTTPClient client(server.port());
  const std::string text(100000, 'x');
  client.send(post("/SNS0ESS0/xms/v1/acct/batches", "{\"from\":\"A\",\"to\":[\"B\"],\"body\":\"" + text + "\"}"));
  const std::string response = client.readResponse();
  const std::string body = responseBody(response);
  EXPECT_GT(body.size(), 100000u);
  EXPECT_NE(response.find("Content-length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(body).at("body"), text);
}

}  // namespace
