// Request-head scanning, Basic credentials, the route table and the response texts.
#include <gtest/gtest.h>

#include <string>

#include "http/api_routes.h"
#include "http/basic_auth.h"
#include "http/credential_cache.h"
#include "http/http_request_reader.h"
#include "http/http_responses.h"

namespace {

struct HeadCase {
  const char* head;
  const char* path;
  bool closeWithoutAnswer;
  const char* contentType;
  const char* authorization;
  bool expectContinue;
};

TEST(ScanRequestHead, FindsPathContentTypeAuthorizationAndExpectation) {
  const HeadCase cases[] = {
      {"GET /v1/health HTTP/1.1\r\n\r\n", "v1/health", false, "", "", false},
      {"POST /v1/sms/submit?x=1 HTTP/1.1\r\n\r\n", "v1/sms/submit?x=1", false, "", "", false},
      {"GET / HTTP/1.1\r\n\r\n", "", false, "", "", false},
      {"GET /abc\r\n\r\n", "", true, "", "", false},
      {"GET /\r\n\r\n", "", true, "", "", false},
      {"HELLO\r\n\r\n", "", false, "", "", false},
      {"POST /x HTTP/1.1\r\nContent-Type: application/json; charset=utf-8\r\n\r\n", "x", false,
       kContentTypeJSON, "", false},
      // No space, or a tab, after the colon is the same header.
      {"POST /x HTTP/1.1\r\nContent-Type:application/json\r\n\r\n", "x", false, kContentTypeJSON, "", false},
      {"POST /x HTTP/1.1\r\nContent-Type:\t application/json\r\n\r\n", "x", false, kContentTypeJSON, "",
       false},
      {"POST /x HTTP/1.1\r\nContent-Type: text/plain\r\n\r\n", "x", false, "", "", false},
      {"POST /x HTTP/1.1\r\nExpect:100-continue\r\n\r\n", "x", false, "", "", true},
      {"POST /x HTTP/1.1\r\ncontent-type: application/x-www-form-urlencoded\r\n\r\n", "x", false,
       kContentTypeForm, "", false},
      {"POST /x HTTP/1.1\r\nAUTHORIZATION:   Basic dTpw\r\n\r\n", "x", false, "", "Basic dTpw", false},
      {"POST /x HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n", "x", false, "", "", false},
      {"POST /x HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", "x", false, "", "", true},
      {"POST /caf\xc3\xa9 HTTP/1.1\r\n\r\n", "caf\xc3\xa9", false, "", "", false},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.head);
    const HTTPRequest request = scanRequestHead(c.head);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.closeWithoutAnswer, c.closeWithoutAnswer);
    EXPECT_EQ(request.contentType, c.contentType);
    EXPECT_EQ(request.authorization, c.authorization);
    EXPECT_EQ(request.expectContinue, c.expectContinue);
  }
}

TEST(ScanRequestHead, TwoDifferentAuthorizationValuesConflict) {
  const std::pair<const char*, bool> cases[] = {
      {"POST /x HTTP/1.1\r\nAuthorization: Basic dTpw\r\n\r\n", false},
      {"POST /x HTTP/1.1\r\nAuthorization: Basic dTpw\r\nauthorization:Basic dTpw\r\n\r\n", false},
      {"POST /x HTTP/1.1\r\nAuthorization: Basic dTpw\r\nAuthorization: Basic eDp5\r\n\r\n", true},
      {"POST /x HTTP/1.1\r\nAuthorization:\r\nAuthorization: Basic dTpw\r\n\r\n", true},
  };
  for (const auto& [head, conflict] : cases) {
    SCOPED_TRACE(head);
    EXPECT_EQ(scanRequestHead(head).authorizationConflict, conflict);
  }
}

TEST(ScanRequestHead, ReadsContentLengthAndKeepAlive) {
  struct Case {
    const char* head;
    bool hasLength;
    std::size_t length;
    bool invalid;
    bool chunked;
    bool keepAlive;
  };
  const Case cases[] = {
      {"POST /x HTTP/1.1\r\nContent-Length: 12\r\n\r\n", true, 12, false, false, true},
      {"POST /x HTTP/1.1\r\ncontent-length:7\r\nConnection: close\r\n\r\n", true, 7, false, false, false},
      {"POST /x HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", true, 0, true, false, true},
      {"POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", true, 4, true, false, true},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false, 0, false, true, true},
      {"GET /x HTTP/1.0\r\n\r\n", false, 0, false, false, false},
      {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, 0, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const HTTPRequest request = scanRequestHead(c.head);
    EXPECT_EQ(request.hasContentLength, c.hasLength);
    if (!c.invalid) {
      EXPECT_EQ(request.contentLength, c.length);
    }
    EXPECT_EQ(request.contentLengthInvalid, c.invalid);
    EXPECT_EQ(request.chunked, c.chunked);
    EXPECT_EQ(request.keepAlive, c.keepAlive);
  }
}

TEST(TakeHTTPRequest, EmptyLinesBeforeARequestLineAreIgnored) {
  // A client that ends its body with an extra CRLF, then sends the next request on the connection.
  std::string pending =
      "\r\nPOST /v1/sms/submit HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}\r\n\r\nGET /v1/health "
      "HTTP/1.1\r\n\r\n";
  const HTTPServerLimits limits;
  RequestReadState state;
  HTTPRequest request;
  std::string answer;
  ASSERT_EQ(takeHTTPRequest(pending, false, limits, state, request, answer), ReadStatus::kRequest);
  EXPECT_EQ(request.path, "v1/sms/submit");
  EXPECT_EQ(request.body, "{}");
  ASSERT_EQ(takeHTTPRequest(pending, false, limits, state, request, answer), ReadStatus::kRequest);
  EXPECT_EQ(request.path, "v1/health");
  EXPECT_TRUE(pending.empty());
  // Nothing but line ends: nothing to answer, and nothing kept that would count as a request begun.
  pending = "\r\n";
  EXPECT_EQ(takeHTTPRequest(pending, false, limits, state, request, answer), ReadStatus::kNeedMore);
  EXPECT_TRUE(pending.empty());
}

// A head that a proxy in front could frame differently is refused whole: read as this reader would,
// the first case's body would be answered as a second request.
TEST(TakeHTTPRequest, AHeadWithAmbiguousFramingIsRefused) {
  const struct {
    const char* pending;
    bool refused;
  } cases[] = {
      {"POST /v1/sms/submit HTTP/1.1\r\nContent-Length : 27\r\n\r\nGET /v1/health HTTP/1.1\r\n\r\n", true},
      {"POST /v1/sms/submit HTTP/1.1\r\nContent-Length\t: 2\r\n\r\n{}", true},
      {"POST /v1/sms/submit HTTP/1.1\r\nX-A: 1\nContent-Length: 2\r\n\r\n{}", true},
      {"POST /v1/sms/submit HTTP/1.1\nContent-Length: 2\r\n\r\n{}", true},
      // Blanks after the colon, and a colon inside a value or the target, are ordinary.
      {"POST /v1/sms/submit?at=10:30 HTTP/1.1\r\nContent-Length:   2\r\nX-Time: 10 : 30\r\n\r\n{}", false},
  };
  const HTTPServerLimits limits;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pending);
    std::string pending = c.pending;
    RequestReadState state;
    HTTPRequest request;
    std::string answer;
    const ReadStatus status = takeHTTPRequest(pending, false, limits, state, request, answer);
    if (c.refused) {
      EXPECT_EQ(status, ReadStatus::kRefused);
      EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 400 Bad Request");
      EXPECT_NE(answer.find("Malformed request head"), std::string::npos);
    } else {
      EXPECT_EQ(status, ReadStatus::kRequest);
      EXPECT_EQ(request.body, "{}");
    }
  }
}

TEST(Base64Decode, IsLenientAboutPaddingAndForeignCharacters) {
  EXPECT_EQ(base64Decode("dXNlcjpwYXNz"), "user:pass");
  EXPECT_EQ(base64Decode("dXNlcjpwYXNzMQ=="), "user:pass1");
  EXPECT_EQ(base64Decode("dXNlcjpwYXNzMQ"), "user:pass1");
  EXPECT_EQ(base64Decode("dXNl\r\ncjpw YXNz"), "user:pass");
  EXPECT_EQ(base64Decode("dXNl=cjpwYXNz"), "use");
  EXPECT_EQ(base64Decode(""), "");
}

TEST(CredentialsFromBasicAuth, SplitsAtTheFirstColon) {
  const SMPPCredentials twoColons = credentialsFromBasicAuth("Basic " + std::string("dTpwOnE="));  // u:p:q
  EXPECT_TRUE(twoColons.is_valid);
  EXPECT_EQ(twoColons.system_id, "u");
  EXPECT_EQ(twoColons.password, "p:q");
  EXPECT_FALSE(credentialsFromBasicAuth("basic dTpw").is_valid);
  EXPECT_FALSE(credentialsFromBasicAuth("Bearer dTpw").is_valid);
  EXPECT_FALSE(credentialsFromBasicAuth("Basic dXNlcg==").is_valid);  // "user", no colon
}

TEST(APIRoutes, MatchExactlyOnThePath) {
  const std::pair<const char*, APIRoute> cases[] = {
      {"health", APIRoute::kHealth},        {"v1/health", APIRoute::kHealth},     {"sms/stats", APIRoute::kStats},
      {"v1/sms/stats", APIRoute::kStats},   {"sms/submit", APIRoute::kSubmit},    {"v1/sms/submit", APIRoute::kSubmit},
      {"sms/batch", APIRoute::kBatch},      {"v1/sms/batch", APIRoute::kBatch},   {"v1/sms/submit?x=1", APIRoute::kSubmit},
      {"sms/batch?", APIRoute::kBatch},     {"v1/health?probe", APIRoute::kHealth}, {"v1/healthy?", APIRoute::kForward},
      {"?v1/health", APIRoute::kForward},
      {"V1/health", APIRoute::kForward},    {"", APIRoute::kForward},             {"v1/health/", APIRoute::kForward},
  };
  for (const auto& [path, route] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(apiRouteForPath(path), route);
    EXPECT_EQ(isSMSPath(path), route == APIRoute::kSubmit || route == APIRoute::kBatch);
  }
}

TEST(Responses, AreByteExact) {
  EXPECT_EQ(kPlainAcknowledgement, std::string_view("HTTP/1.1 200 OK\r\n\r\nOK\0", 22));
  EXPECT_EQ(formatJSONResponse({{"success", true}, {"async", true}, {"destinations", 1}}),
            "HTTP/1.1 200 OK\r\nContent-type: application/json\r\nContent-length: 46\r\n\r\n"
            "{\"async\":true,\"destinations\":1,\"success\":true}");
  const std::string unauthorizedBody =
      "{\"error\":\"Authentication required\",\"error_code\":\"UNAUTHORIZED\",\"message\":\"Valid SMPP credentials "
      "required in Authorization header\",\"success\":false}";
  EXPECT_EQ(formatUnauthorizedResponse(),
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"SMPP SMS API\"\r\nContent-type: "
            "application/json\r\nContent-length: " + std::to_string(unauthorizedBody.size()) + "\r\n\r\n" + unauthorizedBody);
  EXPECT_EQ(formatISOTimestamp(1796483180123456ULL), "2026-12-05T15:06:20Z");
  EXPECT_EQ(formatISOTimestamp(0), "1970-01-01T00:00:00Z");
}

TEST(Responses, LargeDocumentsKeepTheirWholeLength) {
  const std::string text(200000, 'x');
  const std::string response = formatJSONResponse({{"body", text}});
  const std::string body = "{\"body\":\"" + text + "\"}";
  EXPECT_NE(response.find("Content-length: " + std::to_string(body.size()) + "\r\n\r\n"), std::string::npos);
  EXPECT_EQ(response.substr(response.size() - body.size()), body);
}

TEST(CredentialCache, CachesRejectionsButNotChecksBeforeAccountsAreLoaded) {
  CredentialCache cache;
  int calls = 0;
  bool loaded = false;
  cache.setValidator([&](const std::string& id, const std::string& password) {
    ++calls;
    if (!loaded) return CredentialCheck::kAccountsNotLoaded;
    return id == "u" && password == "p" ? CredentialCheck::kAccepted : CredentialCheck::kRejected;
  });
  EXPECT_FALSE(cache.check("u", "p"));
  loaded = true;
  EXPECT_TRUE(cache.check("u", "p"));  // the early refusal was not kept
  EXPECT_TRUE(cache.check("u", "p"));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(cache.check("u", "wrong"));  // another password is not a hit
  EXPECT_FALSE(cache.check("u", "wrong"));
  EXPECT_EQ(calls, 3);
}

TEST(CredentialCache, NeverHoldsMoreThanItsLimit) {
  CredentialCache cache(1000);
  cache.setValidator([](const std::string&, const std::string&) { return CredentialCheck::kRejected; });
  for (int i = 0; i < 1000; ++i) cache.check("id" + std::to_string(i), "p");
  EXPECT_EQ(cache.size(), 1000u);
  cache.check("one-more", "p");
  EXPECT_EQ(cache.size(), 1u);
}

TEST(CredentialCache, ValidatorExceptionCountsAsRejection) {
  CredentialCache cache;
  cache.setValidator([](const std::string&, const std::string&) -> CredentialCheck { throw std::runtime_error("down"); });
  EXPECT_FALSE(cache.check("u", "p"));
  EXPECT_FALSE(CredentialCache().check("u", "p"));  // no validator: nothing is accepted
}

TEST(EqualInConstantTime, ComparesWholeTexts) {
  EXPECT_TRUE(equalInConstantTime("secret", "secret"));
  EXPECT_FALSE(equalInConstantTime("secret", "secreT"));
  EXPECT_FALSE(equalInConstantTime("secret", "secret1"));
  EXPECT_FALSE(equalInConstantTime("", "x"));
}

}  // namespace
