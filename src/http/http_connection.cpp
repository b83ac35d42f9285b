// The thread-safe half of a connection: what other threads hand to its loop. The loop-only half
// (reading, writing, time limits) lives in the event loop.
#include "http/http_connection.h"

#include <unistd.h>

#include <cstdlib>

#include "http/access_log.h"
#include "http/http_event_loop.h"
#include "http/http_metrics.h"
#include "log/wall_clock.h"

HTTPConnection::HTTPConnection(int fd, std::string peerAddress, HTTPEventLoop* loop)
    : peerAddress_(std::move(peerAddress)), loop_(loop), fd_(fd) {}

HTTPConnection::~HTTPConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HTTPConnection::onLoopThread() const {
  // A connection its loop has shut down may outlive that loop (an answer coming late from another
  // thread holds it): the loop is asked only while it is known to be alive.
  std::lock_guard<std::mutex> lock(stateMutex);
  return !shutDown_ && loop_ != nullptr && loop_->isLoopThread();
}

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

bool HTTPConnection::sendResponse(std::string_view bytes) {
  countAnswer(bytes);
  return sendAll(bytes);
}

void HTTPConnection::postResponse(std::string bytes) {
  countAnswer(bytes);
  post(Posted{std::move(bytes), true, false});
}

void HTTPConnection::noteRequest(const char* route, const char* mode, std::string_view requestLine) {
  requestRoute_ = route;
  requestMode_ = mode;
  requestStartedUs_ = wallClockUs();
  if (accessLogEnabled()) requestLine_.assign(requestLine);
}

void HTTPConnection::noteSystemId(std::string_view systemId) {
  if (accessLogEnabled()) requestSystemId_.assign(systemId);
}

void HTTPConnection::noteRequestMode(const char* mode) { requestMode_ = mode; }

void HTTPConnection::countAnswer(std::string_view bytes) {
  countHTTPAnswer(requestRoute_, requestMode_, bytes, requestStartedUs_);
  if (accessLogEnabled()) {
    const uint64_t nowUs = wallClockUs();
    const uint64_t startedUs = requestStartedUs_ != 0 ? requestStartedUs_ : nowUs;
    AccessLogEntry entry;
    entry.timeUs = startedUs;
    entry.peer = peerAddress_;
    entry.requestLine = requestLine_;
    entry.status = std::atoi(std::string(statusCodeText(bytes)).c_str());
    entry.responseBytes = bytes.size();
    entry.durationUs = nowUs > startedUs ? nowUs - startedUs : 0;
    entry.systemId = requestSystemId_;
    writeAccessLogLine(entry);
    requestLine_.clear();
    requestSystemId_.clear();
  }
  requestRoute_ = "none";
  requestMode_ = "-";
  requestStartedUs_ = 0;
}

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
