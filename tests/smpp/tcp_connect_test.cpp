// Non-blocking connect against a real listener and against a port nobody listens on.
#include "smpp/tcp_connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/loopback_listener.h"

namespace {

ConnectProgress waitForOutcome(int fd, int& error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  ConnectProgress progress = ConnectProgress::kPending;
  while (std::chrono::steady_clock::now() < deadline) {
    progress = checkConnect(fd, error);
    if (progress != ConnectProgress::kPending) break;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 10);
  }
  return progress;
}

TEST(TcpConnect, CompletesAgainstAListener) {
  int port = 0;
  const int listener = listenOnLoopback(4, port);
  int error = -1;
  const int fd = startConnect("127.0.0.1", port, error);
  ASSERT_NE(fd, -1) << error;
  EXPECT_EQ(waitForOutcome(fd, error), ConnectProgress::kConnected);
  ::close(fd);
  ::close(listener);
}

TEST(TcpConnect, RefusedPortAndUnknownHostFail) {
  int port = 0;
  const int listener = listenOnLoopback(4, port);
  ::close(listener);  // nobody listens there any more
  int error = 0;
  const int fd = startConnect("localhost", port, error);
  if (fd != -1) {
    EXPECT_EQ(waitForOutcome(fd, error), ConnectProgress::kFailed);
    ::close(fd);
  }
  EXPECT_EQ(error, ECONNREFUSED);

  EXPECT_EQ(startConnect("no-such-host.invalid", 2775, error), -1);
  EXPECT_NE(error, 0);
}

}  // namespace
