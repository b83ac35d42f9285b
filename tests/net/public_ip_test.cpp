// The public-address lookup against a local stub: what counts as an answer, what is echoed, and that
// an unanswering service cannot hold the caller past the time limit.
#include "net/public_ip.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>

#include "log/app_log.h"
#include "net/curl_response_buffer.h"
#include "support/http_stub.h"

namespace {

struct Lookup {
  bool found = false;
  std::string address;
  std::string out;
  std::string err;
};

// Runs one lookup with stdout and stderr captured. flushLog runs before stderr is read, so
// buffered log lines are included.
Lookup lookUp(const std::string& url, long connectTimeoutMs = kPublicIpConnectTimeoutMs,
              long totalTimeoutMs = kPublicIpTotalTimeoutMs) {
  Lookup lookup;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  lookup.found = getPublicIP(url, lookup.address, connectTimeoutMs, totalTimeoutMs);
  flushLog();
  lookup.err = testing::internal::GetCapturedStderr();
  lookup.out = testing::internal::GetCapturedStdout();
  return lookup;
}

class PublicIpTest : public testing::Test {
 protected:
  // curl's global state is initialized once before any lookup in the suite and cleaned up after
  // the last one.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
  static void TearDownTestSuite() { curl_global_cleanup(); }
};

TEST_F(PublicIpTest, AnswersOfTheAddressService) {
  // Any non-empty body counts as found whatever the status, and it is returned byte for byte, line
  // end included. The last body is nine bytes: seven address characters, a zero byte, then x.
  const struct {
    const char* name;
    int status;
    std::string body;
    bool found;
  } cases[] = {
      {"address with line end, kept as received", 200, "203.0.113.7\n", true},
      {"an error page counts as an answer", 503, "<html>busy</html>", true},
      {"empty body", 200, "", false},
      {"bytes after a zero byte are kept", 200, std::string("1.2.3.4\0x", 9), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStub stub({c.status, c.body});
    const Lookup lookup = lookUp(stub.url("/ip"));
    EXPECT_EQ(lookup.found, c.found);
    EXPECT_EQ(lookup.address, c.body);
    // The body is echoed to stdout between marker lines whenever a response arrives, even an empty
    // one.
    EXPECT_EQ(lookup.out, "---->\n" + c.body + "\n<----\n");
    EXPECT_EQ(lookup.err, "");
    ASSERT_EQ(stub.requestCount(), 1u);
    const StubRequest request = stub.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/ip");
    EXPECT_EQ(request.header("User-Agent"), "curl/8.7.1");
  }
}

TEST_F(PublicIpTest, LargeAnswerArrivesWhole) {
  std::string body;
  // The body passes 300000 bytes, so it arrives through many write callbacks that must all be
  // appended in order.
  for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
  HttpStub stub({200, body});
  const Lookup lookup = lookUp(stub.url());
  EXPECT_TRUE(lookup.found);
  EXPECT_EQ(lookup.address, body);
}

TEST_F(PublicIpTest, ServiceDownFailsWithTheLibraryText) {
  // Nothing listens on that port, so the connection is refused. curl's own error text goes to
  // stderr and nothing to stdout.
  const Lookup lookup = lookUp("http://127.0.0.1:" + std::to_string(unusedLocalPort()) + "/");
  EXPECT_FALSE(lookup.found);
  EXPECT_EQ(lookup.err, "curl_easy_perform() failed: Couldn't connect to server\n");
  EXPECT_EQ(lookup.out, "") << "nothing is echoed without an answer";
}

TEST_F(PublicIpTest, UnansweringServiceIsCutOffAtTheTotalLimit) {
  StubResponse never{200, "late"};
  never.delay = std::chrono::seconds(20);
  HttpStub stub(never);
  const auto start = std::chrono::steady_clock::now();
  // The connect limit is 1000 ms and the total limit 300 ms. The stub accepts at once but holds
  // its answer for 20 s, so only the total limit can end the transfer; 5 s is a loose bound on how
  // long that takes.
  const Lookup lookup = lookUp(stub.url(), 1000, 300);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(lookup.found);
  EXPECT_EQ(lookup.err, "curl_easy_perform() failed: Timeout was reached\n");
  EXPECT_LT(took, std::chrono::seconds(5));
  stub.stop();
}

TEST(CurlResponseBufferTest, AppendsEveryCallBehindTheLast) {
  CurlResponseBuffer buffer;
  char first[] = "ab\0c";
  char second[] = "defg";
  // The array holds five bytes including its terminator, but only the four counted ones are
  // stored, zero byte included. The return value is size × count.
  EXPECT_EQ(appendToResponseBuffer(first, 1, 4, &buffer), 4u);
  EXPECT_EQ(appendToResponseBuffer(second, 2, 2, &buffer), 4u);
  // A zero size stores nothing and returns 0.
  EXPECT_EQ(appendToResponseBuffer(second, 0, 2, &buffer), 0u);
  EXPECT_EQ(buffer.data, std::string("ab\0cdefg", 8));
  buffer.release();
  EXPECT_TRUE(buffer.data.empty());
}

TEST(CurlResponseBufferTest, SizeThatCannotBeStoredFailsTheTransfer) {
  CurlResponseBuffer buffer;
  char byte = 'x';
  // size×count wraps around: storing must be refused rather than copying a wrapped length.
  EXPECT_EQ(appendToResponseBuffer(&byte, size_t{1} << 33, size_t{1} << 33, &buffer), 0u);
  // A count beyond the string's max_size is refused the same way, and neither refusal stores a
  // byte.
  EXPECT_EQ(appendToResponseBuffer(&byte, 1, buffer.data.max_size() + 1, &buffer), 0u);
  EXPECT_TRUE(buffer.data.empty());
}

TEST(CurlResponseBufferTest, AnAnswerPastTheLimitFailsTheTransfer) {
  CurlResponseBuffer buffer;
  buffer.limit = 8;
  char bytes[] = "abcdefghij";
  EXPECT_EQ(appendToResponseBuffer(bytes, 1, 5, &buffer), 5u);
  // 5 stored plus 4 would make 9, past the limit of 8, so the call is refused and stores none of
  // the four. The next 3 bring the total to exactly 8 and are accepted.
  EXPECT_EQ(appendToResponseBuffer(bytes, 1, 4, &buffer), 0u);
  EXPECT_EQ(appendToResponseBuffer(bytes, 1, 3, &buffer), 3u);  // exactly at the limit
  // One more byte would make 9, so it is refused. What remains is the first five bytes followed by
  // the first three.
  EXPECT_EQ(appendToResponseBuffer(bytes, 1, 1, &buffer), 0u);
  EXPECT_EQ(buffer.data, "abcdeabc");
}

}  // namespace
