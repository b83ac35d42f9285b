// Listener: the listening socket, the event loops and their threads, accepting and dealing out
// connections, and the two ways to stop.
#include "http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "config/stop_flags.h"
#include "http/http_event_loop.h"
#include "log/app_log.h"
#include "thread/thread_name.h"

namespace {

constexpr int kListenBacklog = SOMAXCONN;  // a short queue overflows under connection churn, costing clients a 1 s SYN retry
constexpr int kAcceptsPerTurn = 64;        // so a burst of connections cannot starve the accepting loop's clients
constexpr int kMaxLoops = 64;
constexpr std::string_view kBusyResponse = "HTTP/1.1 503 Service Unavailable\r\nContent-length: 0\r\nConnection: close\r\n\r\n";

// The listener cannot work without its socket, and the service cannot work without the listener.
// Whatever was queued for standard output and the log goes out before the process ends. Static
// objects are not destroyed: this runs on the listener's thread while the SMPP threads still use
// theirs, and tearing those down under them crashed the process instead of ending it with `status`.
[[noreturn]] void exitWithoutListener(int status) {
  flushLog();
  std::fflush(nullptr);
  std::_Exit(status);
}

int loopCountFor(const HTTPServerLimits& limits) {
  int count = limits.loopCount;
  if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(count, 1, kMaxLoops);
}

// A connection over the maximum: told so and closed without a session.
void turnAway(int fd) {
  ssize_t ignored = ::send(fd, kBusyResponse.data(), kBusyResponse.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
  ::shutdown(fd, SHUT_WR);
  // Whatever the client already sent is dropped here: unread bytes at close would make the kernel
  // reset the connection, and the client might lose the 503 with it.
  char discard[4096];
  while (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

}  // namespace

HTTPServerCore::HTTPServerCore(const HTTPServerLimits& limits) : limits_(limits) {}

HTTPServerCore::~HTTPServerCore() = default;

bool HTTPServerCore::stopping() const { return webserverStopRequested.load() || stopNow_.load(); }

int HTTPServerCore::openListeningSocket(int port) {
  const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd < 0) {
    perror("ERROR opening socket");
    std::fputs("webserver: fatal error getting listening socket\n", stderr);
    exitWithoutListener(1);
  }
  int on = 1;
  if (::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    perror("setsockopt() failed");
    ::close(listenFd);
    exitWithoutListener(-1);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    perror("ERROR on binding");
    std::fputs("webserver: fatal error getting listening socket\n", stderr);
    exitWithoutListener(1);
  }
  ::listen(listenFd, kListenBacklog);
  return listenFd;
}

void HTTPServerCore::webserver(int port) {
  const int listenFd = openListeningSocket(port);
  logStandardOutputFormatted("webserver: waiting for connections on port %d...\n", port);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &length);

  // draining_ and stopNow_ are not cleared here: a stop asked for before the listener was up (a
  // stop signal during start-up) must still end it, not be forgotten.
  nextLoop_ = 0;
  const int loopCount = loopCountFor(limits_);
  for (int i = 0; i < loopCount; ++i) {
    loops_.push_back(std::make_unique<HTTPEventLoop>(*this, limits_));
    if (!loops_.back()->ready()) {
      std::fputs("webserver: fatal error setting up the event loops\n", stderr);
      exitWithoutListener(1);
    }
  }
  appLog(INFO, this, "HTTPServer", "webserver", "Serving HTTP on %d event loops, at most %zu connections", loopCount,
         limits_.maxConnections);
  listeningPort_.store(ntohs(bound.sin_port));

  std::vector<std::thread> threads;
  for (int i = 1; i < loopCount; ++i)
    threads.emplace_back([this, i] {
      nameThisThread("http-loop-" + std::to_string(i));
      loops_[static_cast<std::size_t>(i)]->run(-1);
    });
  nameThisThread("http-loop-0");  // the calling thread serves the first loop
  loops_[0]->run(listenFd);       // closes the listening socket when it ends
  for (std::thread& thread : threads) thread.join();
  listeningPort_.store(0);
  // A forwarding call in progress finishes on its own time limit; its answer goes nowhere, as
  // every connection is closed.
  offLoop_.stop();
  loops_.clear();
}

bool HTTPServerCore::acceptConnections(int listenFd) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      perror("accept");
      return false;
    }
    char peerText[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
    logStandardOutputFormatted("server: got connection from %s\n", peerText);
    if (openConnections_.load() >= limits_.maxConnections) {
      turnAway(fd);
      continue;
    }
    openConnections_.fetch_add(1);
    int on = 1;
    // Answers are written whole; waiting to fill a segment only delays them.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    HTTPEventLoop* loop = loops_[nextLoop_++ % loops_.size()].get();
    auto connection = std::make_shared<HTTPConnection>(fd, peerText, loop);
    connection->session_ = newSession();
    loop->adopt(std::move(connection));
  }
  return true;
}

void HTTPServerCore::stopGracefully(int boundMs) {
  draining_.store(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  // The loops notice the drain within their wait bound; this only watches the count.
  while (openConnections_.load() > 0 && std::chrono::steady_clock::now() < deadline && listeningPort_.load() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stopNow_.store(true);
  while (listeningPort_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
