// Listener and per-connection loop. The accept wait is a poll bounded by acceptWaitMs, so a stop
// is noticed promptly while a new connection is taken the moment it arrives.
#include "http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "config/stop_flags.h"
#include "log/app_log.h"

namespace {

constexpr int kListenBacklog = SOMAXCONN;  // a short queue overflows under connection churn, costing clients a 1 s SYN retry
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);  // e.g. out of descriptors
constexpr std::string_view kBusyResponse = "HTTP/1.1 503 Service Unavailable\r\nContent-length: 0\r\nConnection: close\r\n\r\n";

// The listener cannot work without its socket, and the service cannot work without the listener.
// Whatever was queued for standard output and the log goes out before the process ends.
[[noreturn]] void exitWithoutListener(int status) {
  flushLog();
  std::exit(status);
}

}  // namespace

int HTTPServerCore::openListeningSocket(int port) {
  const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  if (::ioctl(listenFd, FIONBIO, &on) < 0) {
    perror("ioctl() failed");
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
  listeningPort_.store(ntohs(bound.sin_port));

  while (!webserverStopRequested.load()) {
    reapFinished();
    pollfd pfd{listenFd, POLLIN, 0};
    if (::poll(&pfd, 1, limits_.acceptWaitMs) > 0) acceptOne(listenFd);
  }

  for (ConnectionThread& entry : connections_) entry.connection->shutdownNow();
  for (ConnectionThread& entry : connections_) entry.thread.join();
  connections_.clear();
  listeningPort_.store(0);
  ::close(listenFd);
}

void HTTPServerCore::acceptOne(int listenFd) {
  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    perror("accept");
    std::this_thread::sleep_for(kAcceptErrorPause);
    return;
  }
  char peerText[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
  logStandardOutputFormatted("server: got connection from %s\n", peerText);

  auto connection = std::make_shared<HTTPConnection>(fd, peerText, limits_.sendTimeoutMs);
  if (connections_.size() >= limits_.maxConnections) {
    connection->sendAll(kBusyResponse);
    return;  // the last reference closes it
  }
  std::unique_ptr<HTTPSession> session = newSession();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, connection, finished, session = std::move(session)]() mutable {
    serveConnection(connection, std::move(session));
    finished->store(true);
  });
  connections_.push_back(ConnectionThread{std::move(connection), std::move(finished), std::move(thread)});
}

void HTTPServerCore::reapFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void HTTPServerCore::serveConnection(const std::shared_ptr<HTTPConnection>& connection,
                                     std::unique_ptr<HTTPSession> session) {
  RequestParams params{{"path", ""}};
  while (!webserverStopRequested.load() && !connection->isShutDown()) {
    params["path"] = "";
    const uint64_t answeredBefore = connection->responsesSent();
    const RequestOutcome outcome = session->handle_http_request(connection, params);
    if (outcome == RequestOutcome::kClose) break;
    // Answers must leave in request order, so the next request waits for the worker's answer.
    if (outcome == RequestOutcome::kHandedToWorker || outcome == RequestOutcome::kHandedToWorkerThenClose) {
      if (!connection->waitForResponseAfter(answeredBefore)) break;
      if (outcome == RequestOutcome::kHandedToWorkerThenClose) break;
    }
  }
  session.reset();
  connection->shutdownNow();
}
