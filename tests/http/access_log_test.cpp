// The access log's line: its fields in order, the query and any user information left out, and
// every byte that could split a field or forge a line escaped.
#include "http/access_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint64_t kAt = 1797145872345678;  // 2026-12-13T07:11:12.345678Z

struct LineCase {
  const char* name;
  std::string requestLine;
  std::string systemId;
  int status;
  uint64_t durationUs;
  std::string expected;
};

TEST(AccessLogLine, FieldsAreWrittenInOrderAndEscaped) {
  const LineCase cases[] = {
      {"plain", "GET /v1/health HTTP/1.1", "", 200, 1234,
       "2026-12-13T07:11:12.345Z 192.0.2.5 GET /v1/health 200 321 1.234 -\n"},
      {"query left out", "POST /v1/sms/submit?api_key=s3cret&to=4477 HTTP/1.1", "user", 401, 0,
       "2026-12-13T07:11:12.345Z 192.0.2.5 POST /v1/sms/submit 401 321 0.000 user\n"},
      {"fragment left out", "GET /v1/health#top HTTP/1.1", "", 200, 2000000,
       "2026-12-13T07:11:12.345Z 192.0.2.5 GET /v1/health 200 321 2000.000 -\n"},
      {"user information left out", "GET http://admin:hunter2@gw:80/v1/statistics?x=1 HTTP/1.1", "", 200, 5,
       "2026-12-13T07:11:12.345Z 192.0.2.5 GET /v1/statistics 200 321 0.005 -\n"},
      {"absolute target without a path", "GET http://admin:hunter2@gw HTTP/1.1", "", 200, 5,
       "2026-12-13T07:11:12.345Z 192.0.2.5 GET / 200 321 0.005 -\n"},
      {"line end in the path", "GET /a\n2026-12-13T00:00:00.000Z 10.0.0.1 GET /b 200 HTTP/1.1", "", 404, 1,
       "2026-12-13T07:11:12.345Z 192.0.2.5 GET /a\\x0A2026-12-13T00:00:00.000Z 404 321 0.001 -\n"},
      {"control bytes and non-ASCII", std::string("GET /caf\xC3\xA9\x01\x7F HTTP/1.1"), "", 404, 1,
       "2026-12-13T07:11:12.345Z 192.0.2.5 GET /caf\\xC3\\xA9\\x01\\x7F 404 321 0.001 -\n"},
      {"quote, backslash and tab", "GET /\"x\\y\tz HTTP/1.1", "", 404, 1,
       "2026-12-13T07:11:12.345Z 192.0.2.5 GET /\\x22x\\x5Cy\\x09z 404 321 0.001 -\n"},
      {"system_id with a blank", "POST /v1/sms/submit HTTP/1.1", "us er\r\n", 200, 1,
       "2026-12-13T07:11:12.345Z 192.0.2.5 POST /v1/sms/submit 200 321 0.001 us\\x20er\\x0D\\x0A\n"},
      {"no request line", "", "", 200, 0, "2026-12-13T07:11:12.345Z 192.0.2.5 - - 200 321 0.000 -\n"},
      {"method alone", "HELLO", "", 200, 0, "2026-12-13T07:11:12.345Z 192.0.2.5 HELLO - 200 321 0.000 -\n"},
      {"no status line", "GET /v1/health HTTP/1.1", "", 0, 0,
       "2026-12-13T07:11:12.345Z 192.0.2.5 GET /v1/health 000 321 0.000 -\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    AccessLogEntry entry;
    entry.timeUs = kAt;
    entry.peer = "192.0.2.5";
    entry.requestLine = c.requestLine;
    entry.status = c.status;
    entry.responseBytes = 321;
    entry.durationUs = c.durationUs;
    entry.systemId = c.systemId;
    const std::string line = formatAccessLogLine(entry);
    EXPECT_EQ(line, c.expected);
    // Whatever the client sent, one request is one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find("s3cret"), std::string::npos);
    EXPECT_EQ(line.find("hunter2"), std::string::npos);
  }
}

TEST(AccessLogLine, TimeIsUTCWithMilliseconds) {
  const struct {
    uint64_t timeUs;
    const char* prefix;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z "},
      {999, "1970-01-01T00:00:00.000Z "},
      {1000, "1970-01-01T00:00:00.001Z "},
      {951782399999999, "2000-02-28T23:59:59.999Z "},
      {951868800000000, "2000-03-01T00:00:00.000Z "},
  };
  for (const auto& c : cases) {
    AccessLogEntry entry;
    entry.timeUs = c.timeUs;
    EXPECT_EQ(formatAccessLogLine(entry).rfind(c.prefix, 0), 0u) << formatAccessLogLine(entry);
  }
}

}  // namespace
