// The thread-safe half of a connection: what other threads hand to its loop. The loop-only half
// (reading, writing, time limits) lives in the event loop.
#include "http/http_connection.h"

#include <unistd.h>

#include "http/http_event_loop.h"

HTTPConnection::HTTPConnection(int fd, std::string peerAddress, HTTPEventLoop* loop)
    : peerAddress_(std::move(peerAddress)), loop_(loop), fd_(fd) {}

HTTPConnection::~HTTPConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HTTPConnection::onLoopThread() const { return loop_ != nullptr && loop_->isLoopThread(); }

bool HTTPConnection::sendAll(std::string_view bytes) {
  if (onLoopThread()) {
    if (fd_ < 0) return false;
    if (outputSent == output.size()) {
      output.clear();
      outputSent = 0;
    }
    output.append(bytes);
    return true;
  }
  post(Posted{std::string(bytes), false, false});
  return !isShutDown();
}

void HTTPConnection::postResponse(std::string bytes) { post(Posted{std::move(bytes), true, false}); }

void HTTPConnection::postCompletion(bool close) { post(Posted{std::string(), true, close}); }

void HTTPConnection::post(Posted item) {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (shutDown_ || loop_ == nullptr) return;
  posted_.push_back(std::move(item));
  if (scheduled_) return;
  scheduled_ = true;
  // Under stateMutex on purpose: the loop marks the connection shut down under the same lock
  // before it goes away, so a connection that is not shut down has a live loop.
  loop_->schedule(shared_from_this());
}

void HTTPConnection::shutdownNow() {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (shutDown_ || loop_ == nullptr) return;
  shutdownAsked_ = true;
  if (scheduled_) return;
  scheduled_ = true;
  loop_->schedule(shared_from_this());
}

bool HTTPConnection::isShutDown() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return shutDown_;
}
