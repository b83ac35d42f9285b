// The loop body: wait for readiness (bounded, so a stop and the time limits are noticed), dispatch
// each ready socket, take what other threads handed over, and sweep the time limits.
//
// Sockets are registered edge-triggered for both directions once, so a connection never needs a
// system call to change its interest: every readiness edge drives it, and reading always goes on
// until the socket has nothing more (or the connection's input is full, when reading resumes as
// soon as the waiting requests have been used).
#include "http/http_event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "config/stop_flags.h"
#include "http/http_server.h"
#include "log/wall_clock.h"

namespace {

constexpr int kMaxEventsPerWait = 256;
constexpr int kSweepIntervalMs = 50;             // how late a time limit may be noticed
constexpr uint64_t kAcceptErrorPauseUs = 100000;  // after a failed accept, e.g. out of descriptors
constexpr std::size_t kReceiveChunkBytes = 65536;
constexpr int kRequestsPerTurn = 32;
// Buffers keep their capacity between requests, except past this: one large request must not pin
// a megabyte for the rest of a long-lived connection.
constexpr std::size_t kKeptBufferBytes = 65536;
// Requests wait unserved while this much of a connection's output is unsent, so a client that
// pipelines without reading costs bounded memory.
constexpr std::size_t kOutputHighWaterBytes = 1 << 20;
// The longest a closed connection keeps reading what its client still sends.
constexpr int kLingerMs = 2000;

uint64_t msToUs(int ms) { return static_cast<uint64_t>(ms) * 1000; }

// Tags of the two sockets that are not connections, told apart from connections by address.
char gWakeTag;
char gListenTag;

}  // namespace

HTTPEventLoop::HTTPEventLoop(HTTPServerCore& server, const HTTPServerLimits& limits)
    : server_(server),
      limits_(limits),
      inputCapBytes_(limits.maxHeadBytes + limits.maxBodyBytes + 4 + kReceiveChunkBytes),
      receiveBuffer_(kReceiveChunkBytes) {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) {
    perror("epoll_create1");
    return;
  }
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    perror("eventfd");
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &gWakeTag;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event) < 0) {
    perror("epoll_ctl");
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
}

HTTPEventLoop::~HTTPEventLoop() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
}

void HTTPEventLoop::run(int listenFd) {
  loopThread_.store(std::this_thread::get_id());
  listenFd_ = listenFd;
  if (listenFd_ >= 0) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &gListenTag;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &event) < 0) perror("epoll_ctl");
  }
  uint64_t nextSweepUs = steadyNowUs() + msToUs(kSweepIntervalMs);
  const int waitMs = std::max(1, std::min(limits_.acceptWaitMs, kSweepIntervalMs));
  while (!server_.stopping()) {
    waitAndDispatch(unfinished_.empty() ? waitMs : 0);
    serveUnfinished();
    const uint64_t nowUs = steadyNowUs();
    if (server_.draining() && listenFd_ >= 0) stopAccepting();
    if (nowUs >= nextSweepUs || server_.draining()) {
      sweep(nowUs);
      nextSweepUs = nowUs + msToUs(kSweepIntervalMs);
    }
    closedThisTurn_.clear();
  }
  closeEverything();
  if (listenFd_ >= 0) stopAccepting();
}

void HTTPEventLoop::waitAndDispatch(int timeoutMs) {
  epoll_event events[kMaxEventsPerWait];
  const int count = ::epoll_wait(epollFd_, events, kMaxEventsPerWait, timeoutMs);
  if (count < 0) {
    if (errno != EINTR) perror("epoll_wait");
    return;
  }
  for (int i = 0; i < count; ++i) {
    void* const tag = events[i].data.ptr;
    if (tag == &gWakeTag) {
      takeInbox();
    } else if (tag == &gListenTag) {
      if (!server_.acceptConnections(listenFd_)) pauseAccepting(steadyNowUs());
    } else {
      HTTPConnection& connection = *static_cast<HTTPConnection*>(tag);
      if (connection.fd_ < 0) continue;
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) connection.inputMayWait_ = true;
      if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) connection.readToEnd_ = true;
      drive(connection);
    }
  }
}

void HTTPEventLoop::adopt(std::shared_ptr<HTTPConnection> connection) {
  if (isLoopThread()) {
    register_(connection);
    return;
  }
  bool wakeNow = false;
  {
    std::lock_guard<std::mutex> lock(inboxMutex);
    if (!ended_) {
      newConnections_.push_back(std::move(connection));
      wakeNow = !wakePending_;
      wakePending_ = true;
    }
  }
  if (connection) abandon(*connection);  // the loop has ended: nobody would serve it
  if (wakeNow) wake();
}

void HTTPEventLoop::schedule(std::shared_ptr<HTTPConnection> connection) {
  bool wakeNow;
  {
    std::lock_guard<std::mutex> lock(inboxMutex);
    if (ended_) return;
    scheduled_.push_back(std::move(connection));
    wakeNow = !wakePending_;
    wakePending_ = true;
  }
  if (wakeNow) wake();
}

void HTTPEventLoop::wake() {
  const uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
  (void)ignored;  // the counter is far from full; a wake-up already pending is as good
}

void HTTPEventLoop::takeInbox() {
  uint64_t count;
  ssize_t ignored = ::read(wakeFd_, &count, sizeof count);
  (void)ignored;
  std::vector<std::shared_ptr<HTTPConnection>> fresh;
  std::vector<std::shared_ptr<HTTPConnection>> scheduled;
  {
    std::lock_guard<std::mutex> lock(inboxMutex);
    fresh.swap(newConnections_);
    scheduled.swap(scheduled_);
    wakePending_ = false;
  }
  for (const std::shared_ptr<HTTPConnection>& connection : fresh) register_(connection);
  for (const std::shared_ptr<HTTPConnection>& connection : scheduled) takePosted(*connection);
}

void HTTPEventLoop::register_(const std::shared_ptr<HTTPConnection>& connection) {
  HTTPConnection& c = *connection;
  c.waitingSinceUs = steadyNowUs();
  if (server_.stopping()) {
    closeConnection(c);
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &c;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, c.fd_, &event) < 0) {
    perror("epoll_ctl");
    closeConnection(c);
    return;
  }
  connections_.emplace(&c, connection);
  // Bytes that arrived before registration raise no edge of their own.
  drive(c);
}

void HTTPEventLoop::takePosted(HTTPConnection& c) {
  std::vector<HTTPConnection::Posted> posted;
  bool shutdownAsked;
  {
    std::lock_guard<std::mutex> lock(c.stateMutex);
    c.scheduled_ = false;
    posted.swap(c.posted_);
    shutdownAsked = c.shutdownAsked_;
  }
  if (c.fd_ < 0) return;
  if (shutdownAsked) {
    closeConnection(c);
    return;
  }
  for (HTTPConnection::Posted& item : posted) {
    if (!item.bytes.empty()) c.sendAll(item.bytes);
    if (!item.completes || c.phase_ != HTTPConnection::Phase::kAwaitingAnswer) continue;
    if (item.close || c.closeAfterAnswer_ || server_.draining()) {
      c.phase_ = HTTPConnection::Phase::kClosing;
    } else {
      c.phase_ = HTTPConnection::Phase::kReading;
      c.waitingSinceUs = steadyNowUs();
    }
  }
  drive(c);
}

void HTTPEventLoop::drive(HTTPConnection& c) {
  if (c.phase_ == HTTPConnection::Phase::kLingering) {
    discardInput(c);
    return;
  }
  if (!readAvailable(c)) {
    closeConnection(c);
    return;
  }
  serveRequests(c);
  // Requests that waited in a full input have been used: read on, as no new edge will say so.
  if (c.fd_ >= 0 && c.readPaused_ && c.phase_ == HTTPConnection::Phase::kReading && c.input.size() < inputCapBytes_) {
    if (!readAvailable(c)) {
      closeConnection(c);
      return;
    }
    serveRequests(c);
  }
  if (c.fd_ < 0) return;
  const bool heldBack = c.unsentBytes() > kOutputHighWaterBytes;
  flushOutput(c);
  if (c.fd_ < 0) return;
  if (c.phase_ == HTTPConnection::Phase::kClosing && c.output.empty()) {
    finishClosing(c);
  } else if (heldBack && c.unsentBytes() <= kOutputHighWaterBytes && !c.input.empty() && !c.unfinished_) {
    // The client has read enough for the waiting requests to be served on the next turn.
    c.unfinished_ = true;
    unfinished_.push_back(connections_.at(&c));
  }
}

bool HTTPEventLoop::readAvailable(HTTPConnection& c) {
  c.readPaused_ = false;
  while (!c.peerClosed_) {
    if (c.input.size() >= inputCapBytes_) {
      c.readPaused_ = true;
      return true;
    }
    if (!c.inputMayWait_) return true;
    const ssize_t n = ::recv(c.fd_, receiveBuffer_.data(), receiveBuffer_.size(), MSG_DONTWAIT);
    if (n > 0) {
      c.input.append(receiveBuffer_.data(), static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < receiveBuffer_.size() && !c.readToEnd_) c.inputMayWait_ = false;
      continue;
    }
    if (n == 0) {
      c.peerClosed_ = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      c.inputMayWait_ = false;
      return true;
    }
    // Reset by the peer and the like: nobody is left to answer.
    return false;
  }
  return true;
}

void HTTPEventLoop::serveUnfinished() {
  std::vector<std::shared_ptr<HTTPConnection>> turn;
  turn.swap(unfinished_);
  for (const std::shared_ptr<HTTPConnection>& connection : turn) {
    connection->unfinished_ = false;
    if (connection->fd_ >= 0) drive(*connection);
  }
}

void HTTPEventLoop::serveRequests(HTTPConnection& c) {
  RequestParams params{{"path", ""}};
  std::string answer;
  for (int served = 0; c.fd_ >= 0 && c.phase_ == HTTPConnection::Phase::kReading; ++served) {
    if (c.unsentBytes() > kOutputHighWaterBytes) return;  // served again once the client reads
    if (served == kRequestsPerTurn) {
      if (!c.unfinished_) {
        c.unfinished_ = true;
        unfinished_.push_back(connections_.at(&c));
      }
      return;
    }
    HTTPRequest request;
    const ReadStatus status = takeHTTPRequest(c.input, c.peerClosed_, limits_, c.readState, request, answer);
    if (status == ReadStatus::kRefused) {
      // A refusal is the request's final answer: counted and logged like any other, under no route.
      const std::string& line = request.firstLine.empty() ? c.readState.request.firstLine : request.firstLine;
      c.noteRequest("none", "-", line);
      c.sendResponse(answer);
    } else if (!answer.empty()) {
      c.sendAll(answer);  // "100 Continue": the request is still being read
    }
    switch (status) {
      case ReadStatus::kNeedMore:
        if (c.requestStartUs == 0 && !c.input.empty()) c.requestStartUs = steadyNowUs();
        return;
      case ReadStatus::kRefused:
        c.phase_ = HTTPConnection::Phase::kClosing;
        return;
      case ReadStatus::kClosed:
        c.phase_ = HTTPConnection::Phase::kClosing;
        return;
      case ReadStatus::kEndOfInput:
        // A close after earlier requests is the normal end of a kept-alive connection.
        if (c.anyRequest_) {
          c.phase_ = HTTPConnection::Phase::kClosing;
          return;
        }
        break;
      case ReadStatus::kRequest:
        break;
    }
    c.anyRequest_ = true;
    c.requestStartUs = 0;
    if (c.input.empty() && c.input.capacity() > kKeptBufferBytes) c.input.shrink_to_fit();
    params["path"] = "";
    RequestOutcome outcome = RequestOutcome::kClose;
    if (c.session_) outcome = c.session_->handle_http_request(connections_.at(&c), params, status, request);
    switch (outcome) {
      case RequestOutcome::kAnswered:
        c.waitingSinceUs = steadyNowUs();
        if (server_.draining()) c.phase_ = HTTPConnection::Phase::kClosing;
        break;
      case RequestOutcome::kClose:
        c.phase_ = HTTPConnection::Phase::kClosing;
        break;
      case RequestOutcome::kHandedToWorker:
      case RequestOutcome::kHandedToWorkerThenClose:
        c.phase_ = HTTPConnection::Phase::kAwaitingAnswer;
        c.closeAfterAnswer_ = outcome == RequestOutcome::kHandedToWorkerThenClose;
        break;
    }
  }
}

void HTTPEventLoop::flushOutput(HTTPConnection& c) {
  const bool hadOutput = c.outputSent < c.output.size();
  while (c.outputSent < c.output.size()) {
    const ssize_t n =
        ::send(c.fd_, c.output.data() + c.outputSent, c.output.size() - c.outputSent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.outputSent += static_cast<std::size_t>(n);
      c.sendStalledSinceUs = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The rest goes out on the next writable edge; the sweep drops a client that takes nothing.
      if (c.sendStalledSinceUs == 0) c.sendStalledSinceUs = steadyNowUs();
      return;
    }
    closeConnection(c);  // peer gone: nobody to tell
    return;
  }
  c.output.clear();
  if (c.output.capacity() > kKeptBufferBytes) c.output.shrink_to_fit();
  c.outputSent = 0;
  c.sendStalledSinceUs = 0;
  // The idle time, and the time for a request begun meanwhile, count from when the client has its
  // answers, not from when they were made.
  if (hadOutput) {
    c.waitingSinceUs = steadyNowUs();
    if (c.requestStartUs != 0) c.requestStartUs = c.waitingSinceUs;
  }
}

void HTTPEventLoop::sweep(uint64_t nowUs) {
  if (listenFd_ >= 0 && acceptResumeAtUs_ != 0 && nowUs >= acceptResumeAtUs_) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &gListenTag;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &event) < 0) perror("epoll_ctl");
    acceptResumeAtUs_ = 0;
  }
  const bool draining = server_.draining();
  std::vector<HTTPConnection*> expired;
  for (const auto& [raw, connection] : connections_) {
    const HTTPConnection& c = *raw;
    const bool sending = c.outputSent < c.output.size();
    if (sending && c.sendStalledSinceUs != 0 && nowUs - c.sendStalledSinceUs >= msToUs(limits_.sendTimeoutMs)) {
      expired.push_back(raw);  // a client that reads nothing must not hold its buffer forever
      continue;
    }
    if (c.phase_ == HTTPConnection::Phase::kLingering) {
      if (draining || nowUs - c.lingerSinceUs >= msToUs(kLingerMs)) expired.push_back(raw);
      continue;
    }
    if (c.phase_ != HTTPConnection::Phase::kReading) continue;
    // A client still taking its answers is not idle, nor slow with its next request (which waits
    // for those answers to go out): the send time above is what bounds it meanwhile.
    if (sending) continue;
    if (draining) {
      expired.push_back(raw);  // no answer is in flight on it
    } else if (c.requestStartUs == 0) {
      if (nowUs - c.waitingSinceUs >= msToUs(limits_.idleTimeoutMs)) expired.push_back(raw);
    } else if (nowUs - c.requestStartUs >= msToUs(limits_.requestReadTimeoutMs)) {
      expired.push_back(raw);
    }
  }
  for (HTTPConnection* c : expired) closeConnection(*c);
}

void HTTPEventLoop::finishClosing(HTTPConnection& c) {
  // A stopping server waits for its connections to end: it does not wait on clients as well.
  if (c.peerClosed_ || server_.draining()) {
    closeConnection(c);
    return;
  }
  // Closed now, with bytes of the client unread or still on their way (the body of a refused
  // request, pipelined requests after a "Connection: close"), the socket would answer them with a
  // reset: the client's writes fail before it reads the answer, and a reset can cost it the
  // answer itself. It gets our end of the stream instead, and the rest it sends is dropped.
  ::shutdown(c.fd_, SHUT_WR);
  c.phase_ = HTTPConnection::Phase::kLingering;
  c.lingerSinceUs = steadyNowUs();
  c.input.clear();
  c.input.shrink_to_fit();
  discardInput(c);
}

void HTTPEventLoop::discardInput(HTTPConnection& c) {
  while (true) {
    const ssize_t n = ::recv(c.fd_, receiveBuffer_.data(), receiveBuffer_.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    closeConnection(c);  // the client's end of stream, or a failed socket
    return;
  }
}

void HTTPEventLoop::closeConnection(HTTPConnection& c) {
  {
    std::lock_guard<std::mutex> lock(c.stateMutex);
    c.shutDown_ = true;
    c.posted_.clear();
  }
  if (c.fd_ < 0) return;
  if (epollFd_ >= 0) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd_, nullptr);
  ::shutdown(c.fd_, SHUT_RDWR);
  ::close(c.fd_);
  c.fd_ = -1;
  c.session_.reset();
  server_.connectionClosed();
  const auto it = connections_.find(&c);
  if (it != connections_.end()) {
    // Later events of this turn may still name it.
    closedThisTurn_.push_back(std::move(it->second));
    connections_.erase(it);
  }
}

void HTTPEventLoop::abandon(HTTPConnection& c) {
  {
    std::lock_guard<std::mutex> lock(c.stateMutex);
    c.shutDown_ = true;
  }
  ::close(c.fd_);
  c.fd_ = -1;
  c.session_.reset();
  server_.connectionClosed();
}

void HTTPEventLoop::closeEverything() {
  {
    std::lock_guard<std::mutex> lock(inboxMutex);
    ended_ = true;
  }
  std::vector<std::shared_ptr<HTTPConnection>> all;
  for (auto& [raw, connection] : connections_) all.push_back(connection);
  {
    std::lock_guard<std::mutex> lock(inboxMutex);
    all.insert(all.end(), newConnections_.begin(), newConnections_.end());
    newConnections_.clear();
    scheduled_.clear();
  }
  for (const std::shared_ptr<HTTPConnection>& connection : all) closeConnection(*connection);
  unfinished_.clear();
  closedThisTurn_.clear();
}

void HTTPEventLoop::pauseAccepting(uint64_t nowUs) {
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
  acceptResumeAtUs_ = nowUs + kAcceptErrorPauseUs;
}

void HTTPEventLoop::stopAccepting() {
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
  ::close(listenFd_);
  listenFd_ = -1;
  acceptResumeAtUs_ = 0;
}
