// The event-driven front over real sockets: the connection maximum, a client that reads nothing
// beside one that reads, answers in request order across requests handed to other threads, and
// the graceful stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "http/http_responses.h"
#include "raw_http_client.h"
#include "recording_http_endpoint.h"
#include "running_endpoint.h"
#include "support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::string_view kBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-length: 0\r\nConnection: close\r\n\r\n";
const std::string kHealth = "GET /v1/health HTTP/1.1\r\nHost: t\r\n\r\n";
const std::string kLMS0Body = "{\"source\":\"A\",\"destination\":\"B\",\"userData\":\"C\"}";
const std::string kLMS0Answer = "{\"description\":\"Queued\",\"messageId\":\"m1\",\"resultCode\":1005}";

std::string postJSON(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool answersHealth(RawHTTPClient& client) {
  client.send(kHealth);
  return client.readResponse().rfind("HTTP/1.1 200 OK\r\nContent-type: application/json\r\n", 0) == 0;
}

TEST(HTTPEventLoop, ConnectionBeyondTheMaximumGets503AndTheOthersKeepWorking) {
  HTTPServerLimits limits = fastTestLimits();
  limits.maxConnections = 3;
  limits.loopCount = 2;
  RunningEndpoint server(limits);
  std::vector<std::unique_ptr<RawHTTPClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawHTTPClient>(server.port()));
    ASSERT_TRUE(answersHealth(*clients.back())) << i;
  }
  RawHTTPClient refused(server.port());
  refused.send(kHealth);
  EXPECT_TRUE(refused.readUntilClosed());
  EXPECT_EQ(refused.buffered(), kBusy);
  for (auto& client : clients) EXPECT_TRUE(answersHealth(*client));

  // A place freed by a close is taken by the next client.
  clients.front().reset();
  ASSERT_TRUE(waitUntil([&] { return server.endpoint().openConnections() == 2; }, milliseconds(2000)));
  RawHTTPClient next(server.port());
  EXPECT_TRUE(answersHealth(next));
}

// A client socket with a small receive buffer, so that the answers it never reads fill what is
// between it and the server sooner.
int connectWithSmallReceiveBuffer(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int bytes = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `count` forwarded requests whose answers repeat a text of `textBytes`, from a thread of its
// own: the server stops reading requests once their answers pile up.
std::thread sendEchoedRequests(int fd, int count, std::size_t textBytes) {
  const std::string request =
      postJSON("/SNS0ESS0/xms/v1/acct/batches",
               "{\"from\":\"A\",\"to\":[\"B\"],\"body\":\"" + std::string(textBytes, 'x') + "\"}");
  std::string many;
  for (int i = 0; i < count; ++i) many += request;
  return std::thread([fd, many = std::move(many)] {
    std::string_view rest = many;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
}

TEST(HTTPEventLoop, ClientThatReadsNothingHoldsUpNoOtherAndIsDroppedAfterTheSendTime) {
  HTTPServerLimits limits = fastTestLimits();
  limits.sendTimeoutMs = 300;
  limits.idleTimeoutMs = 30000;  // serving the slow client's requests takes a while under sanitizers
  limits.loopCount = 1;          // both clients on one loop: a blocking write would stall the other
  RecordingHTTPEndpoint forward;
  forward.script(201, "{}");
  RunningEndpoint server(limits, ForwardingSettings{forward.baseUrl(), {}});
  const int slow = connectWithSmallReceiveBuffer(server.port());
  ASSERT_GE(slow, 0);
  // Each answer repeats the 200 KB text, so 50 of them are more than the kernel buffers between
  // the two ends hold.
  std::thread sender = sendEchoedRequests(slow, 50, 200000);
  ASSERT_TRUE(waitUntil([&] { return server.endpoint().openConnections() == 1; }, milliseconds(2000)));
  std::this_thread::sleep_for(milliseconds(50));

  const auto start = steady_clock::now();
  RawHTTPClient other(server.port());
  EXPECT_TRUE(answersHealth(other));
  // Far less than serving the thousands of requests before it would take.
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
  // Dropped once it has read nothing for the send time; the other stays.
  EXPECT_TRUE(waitUntil([&] { return server.endpoint().openConnections() == 1; }, milliseconds(20000)));
  EXPECT_TRUE(answersHealth(other));
  sender.join();
  ::close(slow);
}

// A client that reads its answers steadily, only slower than they are made, is not idle: the
// connection stays until the last answer is out, however long past the idle time that takes.
TEST(HTTPEventLoop, AClientReadingLongAnswersSlowlyGetsThemWhole) {
  HTTPServerLimits limits = fastTestLimits();
  limits.idleTimeoutMs = 200;
  limits.requestReadTimeoutMs = 200;
  limits.sendTimeoutMs = 3000;
  RecordingHTTPEndpoint forward;
  forward.script(201, "{}");
  RunningEndpoint server(limits, ForwardingSettings{forward.baseUrl(), {}});
  const int slow = connectWithSmallReceiveBuffer(server.port());
  ASSERT_GE(slow, 0);
  constexpr int kRequests = 5;
  std::thread sender = sendEchoedRequests(slow, kRequests, 800000);
  // About 1.6 MB a second: each answer takes half a second to read, more than twice the idle time.
  // All answers are alike, so the first one's size gives the whole length.
  std::string received;
  std::size_t expected = 0;
  bool closed = false;
  const auto deadline = steady_clock::now() + milliseconds(30000);
  while ((expected == 0 || received.size() < expected) && !closed && steady_clock::now() < deadline) {
    char chunk[8192];
    const ssize_t n = ::recv(slow, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
    if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
    const std::size_t headEnd = received.find("\r\n\r\n");
    const std::size_t length = received.find("Content-length: ");
    if (expected == 0 && headEnd != std::string::npos && length < headEnd) {
      expected = kRequests * (headEnd + 4 + std::stoul(received.substr(length + 16)));
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_FALSE(closed) << "after " << received.size() << " of " << expected << " bytes";
  EXPECT_EQ(received.size(), expected);
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK"), expected - expected / kRequests);
  sender.join();
  ::close(slow);
}

// A refused request whose body keeps coming: the client can send on until it is done and then read
// the refusal and a clean end of stream, not a reset that fails its writes first.
TEST(HTTPEventLoop, ARefusedClientStillSendingGetsItsAnswerAndAnOrderlyClose) {
  HTTPServerLimits limits = fastTestLimits();
  limits.maxBodyBytes = 1024;
  RunningEndpoint server(limits);
  RawHTTPClient client(server.port());
  ASSERT_TRUE(client.connected());
  const std::string head = "POST /v1/sms/submit HTTP/1.1\r\nHost: t\r\nContent-Length: 20000000\r\n\r\n";
  ASSERT_EQ(::send(client.fd(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string chunk(65536, 'b');
  int failedAfter = -1;
  for (int i = 0; i < 128 && failedAfter < 0; ++i) {  // 8 MB
    std::string_view rest = chunk;
    while (!rest.empty()) {
      const ssize_t n = ::send(client.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        failedAfter = i;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  EXPECT_EQ(failedAfter, -1) << "a send failed after " << failedAfter << " chunks: " << std::strerror(errno);
  EXPECT_TRUE(client.readUntilClosed(3000));
  EXPECT_FALSE(client.wasReset());
  EXPECT_EQ(client.buffered().rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << client.buffered();
}

TEST(HTTPEventLoop, PipelinedAnswersKeepRequestOrderAcrossHandOffs) {
  RecordingHTTPEndpoint forward;
  forward.script(202, "{\"id\":\"m1\"}");
  RunningEndpoint server(fastTestLimits(), ForwardingSettings{forward.baseUrl(), {}});
  RawHTTPClient client(server.port());
  // The forwarded request is answered on another thread, later than the two behind it could be.
  client.send(postJSON("/LMS0ESS0/sms/send", kLMS0Body) + kHealth + postJSON("/v1/sms/submit", "{}") +
              postJSON("/LMS0ESS0/sms/send", kLMS0Body));
  EXPECT_EQ(responseBody(client.readResponse()), kLMS0Answer);
  EXPECT_EQ(client.readResponse().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(client.readResponse(), formatUnauthorizedResponse());
  EXPECT_EQ(responseBody(client.readResponse()), kLMS0Answer);
  EXPECT_EQ(forward.requests(2).size(), 2u);
}

// A forwarding endpoint that takes its time: accepts one connection, waits, then answers.
class SlowForwardingEndpoint {
 public:
  explicit SlowForwardingEndpoint(milliseconds delay) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listenFd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, delay] {
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      std::this_thread::sleep_for(delay);
      char discard[65536];
      ssize_t ignored = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
      (void)ignored;
      const std::string answer = "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                                 "Connection: close\r\n\r\n{\"id\":\"m1\"}";
      ignored = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  ~SlowForwardingEndpoint() {
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HTTPEventLoop, GracefulStopLetsTheAnswerInFlightOutAndClosesTheRest) {
  SlowForwardingEndpoint forward(milliseconds(400));
  RunningEndpoint server(fastTestLimits(), ForwardingSettings{forward.baseUrl(), {}});
  const int port = server.port();
  RawHTTPClient idle(port);
  ASSERT_TRUE(answersHealth(idle));
  RawHTTPClient inFlight(port);
  inFlight.send(postJSON("/LMS0ESS0/sms/send", kLMS0Body));
  ASSERT_TRUE(waitUntil([&] { return server.endpoint().openConnections() == 2; }, milliseconds(2000)));
  std::this_thread::sleep_for(milliseconds(100));  // the request has reached the forwarding thread

  const auto start = steady_clock::now();
  server.endpoint().stopGracefully(5000);
  const auto took = steady_clock::now() - start;
  EXPECT_LT(took, milliseconds(2000)) << "returned once the last answer was out, not at the bound";
  EXPECT_EQ(responseBody(inFlight.readResponse()), kLMS0Answer);
  EXPECT_TRUE(inFlight.readUntilClosed(1000));
  EXPECT_TRUE(idle.readUntilClosed(1000));
  EXPECT_EQ(server.endpoint().openConnections(), 0u);
  EXPECT_EQ(server.port(), 0);
  RawHTTPClient late(port);
  EXPECT_FALSE(late.connected());
}

// A stop asked for before the listener is up (a stop signal during start-up) ends it as soon as it
// is: it does not serve on until the process is cut off.
TEST(HTTPEventLoop, AStopAskedForBeforeTheListenerIsUpEndsItOnceItIs) {
  webserverStopRequested = false;
  HTTPAPIEndpoint endpoint(fastTestLimits(), ForwardingSettings{});
  endpoint.stopGracefully(1000);
  std::atomic<bool> returned{false};
  std::thread server([&] {
    endpoint.webserver(0);
    returned = true;
  });
  EXPECT_TRUE(waitUntil([&] { return returned.load(); }, milliseconds(3000)));
  if (!returned) webserverStopRequested = true;  // so that the test ends either way
  server.join();
}

TEST(HTTPEventLoop, GracefulStopEndsAtItsBoundWhenAnAnswerTakesLonger) {
  SlowForwardingEndpoint forward(milliseconds(1500));
  RunningEndpoint server(fastTestLimits(), ForwardingSettings{forward.baseUrl(), {5000, 5000}});
  RawHTTPClient inFlight(server.port());
  inFlight.send(postJSON("/LMS0ESS0/sms/send", kLMS0Body));
  ASSERT_TRUE(waitUntil([&] { return server.endpoint().openConnections() == 1; }, milliseconds(2000)));
  std::this_thread::sleep_for(milliseconds(100));
  const auto start = steady_clock::now();
  server.endpoint().stopGracefully(300);
  EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
  EXPECT_TRUE(inFlight.readUntilClosed(1000));
  EXPECT_EQ(inFlight.buffered(), "");
}

}  // namespace
