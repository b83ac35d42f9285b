// Blocking-free socket I/O for one client connection: every wait is a poll with a bound, so no
// client can hold a thread longer than the limits allow.
#include "http/http_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "log/wall_clock.h"

HTTPConnection::HTTPConnection(int fd, std::string peerAddress, int sendTimeoutMs)
    : fd_(fd), peerAddress_(std::move(peerAddress)), sendTimeoutMs_(sendTimeoutMs) {}

HTTPConnection::~HTTPConnection() { ::close(fd_); }

IoStatus HTTPConnection::receive(char* buffer, std::size_t capacity, int waitMs, std::size_t& received) {
  received = 0;
  if (isShutDown()) return IoStatus::kClosed;
  pollfd pfd{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, waitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    perror("poll");
    return IoStatus::kError;
  }
  if (ready == 0) return IoStatus::kAgain;
  ssize_t n;
  do {
    n = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStatus::kAgain;
    if (isShutDown()) return IoStatus::kClosed;
    perror("recv");
    return IoStatus::kError;
  }
  if (n == 0) return IoStatus::kClosed;
  received = static_cast<std::size_t>(n);
  return IoStatus::kDone;
}

bool HTTPConnection::sendAll(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(sendMutex_);
  const uint64_t deadlineUs = wallClockUs() + static_cast<uint64_t>(sendTimeoutMs_) * 1000;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (isShutDown()) return false;
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;  // peer gone: nobody to tell
    const uint64_t nowUs = wallClockUs();
    if (nowUs >= deadlineUs) {
      // A client that stops reading must not pin the writer; drop it.
      shutdownNow();
      return false;
    }
    pollfd pfd{fd_, POLLOUT, 0};
    ::poll(&pfd, 1, static_cast<int>((deadlineUs - nowUs + 999) / 1000));
  }
  return true;
}

bool HTTPConnection::sendResponse(std::string_view bytes) {
  const bool ok = sendAll(bytes);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    ++responsesSent_;
  }
  stateChanged_.notify_all();
  return ok;
}

uint64_t HTTPConnection::responsesSent() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return responsesSent_;
}

void HTTPConnection::postResponse(std::string bytes) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (shutDown_) return;
    posted_.push_back(std::move(bytes));
  }
  stateChanged_.notify_all();
}

bool HTTPConnection::waitForResponseAfter(uint64_t seen) {
  std::unique_lock<std::mutex> lock(stateMutex_);
  while (true) {
    stateChanged_.wait(lock, [&] { return responsesSent_ > seen || shutDown_ || !posted_.empty(); });
    if (posted_.empty()) return responsesSent_ > seen;
    std::string bytes = std::move(posted_.front());
    posted_.pop_front();
    lock.unlock();
    sendResponse(bytes);
    lock.lock();
  }
}

void HTTPConnection::shutdownNow() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (shutDown_) return;
    shutDown_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR);
  stateChanged_.notify_all();
}

bool HTTPConnection::isShutDown() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return shutDown_;
}
