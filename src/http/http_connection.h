// One accepted HTTP client connection, shared between the thread that reads its requests and any
// thread that later writes a response on it (an HTTP worker, a result callback, the time-out pass).
// The descriptor stays open for as long as anyone holds the object, so it can never be reused for
// another client under a writer's feet; shutdownNow() is how the server ends the conversation.
//
// Thread safety: sendAll/sendResponse/postResponse are safe from any thread; writers serialise on
// sendMutex, which no other lock is ever taken under. receive() and waitForResponseAfter() belong to
// the connection's own reading thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

// Outcome of one I/O step, used the same way by every caller.
enum class IoStatus {
  kDone,     // bytes moved
  kAgain,    // nothing within the wait; the caller decides whether to wait more
  kClosed,   // the peer closed, or the server shut the connection down
  kError,    // the socket failed; reported with perror
};

class HTTPConnection {
 public:
  HTTPConnection(int fd, std::string peerAddress, int sendTimeoutMs);
  ~HTTPConnection();
  HTTPConnection(const HTTPConnection&) = delete;
  HTTPConnection& operator=(const HTTPConnection&) = delete;

  int fd() const { return fd_; }
  const std::string& peerAddress() const { return peerAddress_; }

  // Waits at most waitMs for bytes and reads what is there, up to capacity.
  IoStatus receive(char* buffer, std::size_t capacity, int waitMs, std::size_t& received);

  // Writes every byte or gives up: false when the peer is gone or read nothing for sendTimeoutMs
  // (the connection is then shut down so its reader ends too).
  bool sendAll(std::string_view bytes);

  // sendAll for a final response: also counts it, so the reading thread that waits for an answer
  // written by another thread learns that it has gone out.
  bool sendResponse(std::string_view bytes);
  uint64_t responsesSent() const;
  // Hands a final response to the connection's own thread, which writes it from
  // waitForResponseAfter. Never blocks, so a thread that serves many requests (a result callback,
  // the time-out pass) is never held up by one client that reads slowly or not at all.
  void postResponse(std::string bytes);

  // Waits until more than `seen` responses were sent or the connection was shut down, writing any
  // posted response on the way; true in the first case.
  bool waitForResponseAfter(uint64_t seen);

  // Wakes a blocked reader or waiter and refuses further I/O; the client sees the close at once.
  void shutdownNow();
  bool isShutDown() const;

 private:
  const int fd_;
  const std::string peerAddress_;
  const int sendTimeoutMs_;

  std::mutex sendMutex_;  // serialises writers so two responses never interleave

  mutable std::mutex stateMutex_;  // guards responsesSent_ and shutDown_; never held across I/O
  std::condition_variable stateChanged_;
  uint64_t responsesSent_ = 0;  // guarded by stateMutex_
  bool shutDown_ = false;       // guarded by stateMutex_
  std::deque<std::string> posted_;  // guarded by stateMutex_; written by the reading thread
};
