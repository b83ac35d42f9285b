// The access log of the built binary: RELVANE_ACCESS_LOG names the file, each request answered gets
// one line with its fields, and nothing of the query, the password or a forged line end gets in.
#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/gateway_fixture.h"

namespace e2e {
namespace {

std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream words(line);
  for (std::string word; words >> word;) fields.push_back(word);
  return fields;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST_F(GatewayTest, AccessLogHasOneLinePerRequest) {
  startBoth({{"RELVANE_ACCESS_LOG", dir_.file("access.log")}});

  struct Case {
    std::string request;
    std::string method, path, status, systemId;
  };
  const std::string submitBody = json{{"from", "Logged"}, {"to", "4930"}, {"text", "Hi"}}.dump();
  const Case cases[] = {
      {get("/v1/health?probe=s3cret"), "GET", "/v1/health", "200", "-"},
      {postJSON("/v1/sms/submit?api_key=s3cret", submitBody), "POST", "/v1/sms/submit", "200", kSystemId},
      {"POST /v1/sms/submit HTTP/1.1\r\nHost: t\r\nAuthorization: Basic dXNlcjpzM2NyZXQ=\r\n"  // user:s3cret
       "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       "POST", "/v1/sms/submit", "401", "-"},
      // Refused (a bare line feed makes the head ambiguous), and still logged with its path escaped.
      {"GET /caf\xC3\xA9\n9999 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "GET",
       "/caf\\xC3\\xA9\\x0A9999", "400", "-"},
      {"POST /v1/sms/submit HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999\r\n\r\n", "POST",
       "/v1/sms/submit", "413", "-"},
  };
  std::vector<std::string> responses;
  for (const Case& c : cases) responses.push_back(exchange(c.request));

  // Lines are written by the log's thread shortly after each answer.
  ASSERT_TRUE(waitUntil(
      [&] {
        return linesOf(dir_.exists("access.log") ? dir_.read("access.log") : "").size() >=
               std::size(cases) + 1;
      },
      kStartBound))
      << (dir_.exists("access.log") ? dir_.read("access.log") : "no access.log");
  const std::string text = dir_.read("access.log");
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("dXNlcjpzM2NyZXQ"), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;

  // The health checks of waitHealthy come first; our requests are the last lines, in order.
  const std::vector<std::string> all = linesOf(text);
  ASSERT_GE(all.size(), std::size(cases));
  const size_t first = all.size() - std::size(cases);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(all[first + i]);
    const std::vector<std::string> fields = fieldsOf(all[first + i]);
    ASSERT_EQ(fields.size(), 8u);
    EXPECT_EQ(fields[0].size(), std::string("2026-12-13T07:11:12.345Z").size());
    EXPECT_EQ(fields[0].back(), 'Z');
    EXPECT_EQ(fields[1], "127.0.0.1");
    EXPECT_EQ(fields[2], c.method);
    EXPECT_EQ(fields[3], c.path);
    EXPECT_EQ(fields[4], c.status);
    EXPECT_EQ(fields[5], std::to_string(responses[i].size())) << "the whole answer, head and body";
    EXPECT_NE(fields[6].find('.'), std::string::npos);
    EXPECT_EQ(fields[7], c.systemId);
  }
}

}  // namespace
}  // namespace e2e
