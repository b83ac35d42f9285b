// The built service with thousands of connections open at once: idle kept-alive sockets cost no
// thread and delay no other client, and the connection maximum from the environment is enforced.
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/gateway_fixture.h"

namespace e2e {
namespace {

constexpr int kIdleConnections = 3000;
const std::string kKeepAliveHealth = "GET /v1/health HTTP/1.1\r\nHost: t\r\n\r\n";

// This test process holds one descriptor per connection; the usual soft limit is 1024.
bool raiseOwnOpenFileLimit(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= needed) return true;
  if (limit.rlim_max < needed) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool isHealthAnswer(const std::string& response) {
  return response.rfind("HTTP/1.1 200 OK\r\nContent-type: application/json\r\n", 0) == 0 &&
         response.find("\"healthy\"") != std::string::npos;
}

using ConnectionScaleTest = GatewayTest;

TEST_F(ConnectionScaleTest, ThousandsOfIdleConnectionsDelayNoOtherClientAndStayUsable) {
  if (!raiseOwnOpenFileLimit(kIdleConnections + 256)) GTEST_SKIP() << "hard open-file limit too low";
  startBoth();
  std::vector<std::unique_ptr<RawHTTPClient>> idle;
  idle.reserve(kIdleConnections);
  for (int i = 0; i < kIdleConnections; ++i) {
    idle.push_back(std::make_unique<RawHTTPClient>(httpPort_));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Each one served once, so every socket is a kept-alive connection the service holds open.
  for (auto& client : idle) client->send(kKeepAliveHealth);
  for (int i = 0; i < kIdleConnections; ++i) ASSERT_TRUE(isHealthAnswer(idle[i]->readResponse())) << i;

  // Meanwhile other clients submit and get the simulator's answers.
  for (int i = 0; i < 10; ++i) {
    const std::string destination = "447" + std::to_string(i);
    const std::string text = body(submit({{"from", "100"}, {"to", destination}, {"text", "hello"}}));
    EXPECT_NE(text.find("\"success\":true"), std::string::npos) << text;
    EXPECT_NE(text.find("\"destination\":\"" + destination + "\""), std::string::npos) << text;
  }

  // The idle ones still answer on the same sockets, pipelined all at once.
  for (auto& client : idle) client->send(kKeepAliveHealth);
  for (int i = 0; i < kIdleConnections; ++i) ASSERT_TRUE(isHealthAnswer(idle[i]->readResponse())) << i;
}

TEST_F(ConnectionScaleTest, ConnectionBeyondTheMaximumFromTheEnvironmentGets503) {
  startSimulator();
  startService({{"RELVANE_HTTP_MAX_CONNECTIONS", "2"}, {"RELVANE_HTTP_LOOPS", "2"}});
  RawHTTPClient first(httpPort_);
  RawHTTPClient second(httpPort_);
  first.send(kKeepAliveHealth);
  second.send(kKeepAliveHealth);
  ASSERT_EQ(first.readResponse().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ASSERT_EQ(second.readResponse().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  RawHTTPClient third(httpPort_);
  third.send(kKeepAliveHealth);
  EXPECT_TRUE(third.readUntilClosed());
  EXPECT_EQ(third.buffered(), "HTTP/1.1 503 Service Unavailable\r\nContent-length: 0\r\nConnection: close\r\n\r\n");
  // The two served ones go on.
  first.send(kKeepAliveHealth);
  EXPECT_EQ(first.readResponse().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  second.send(kKeepAliveHealth);
  EXPECT_EQ(second.readResponse().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

}  // namespace
}  // namespace e2e
