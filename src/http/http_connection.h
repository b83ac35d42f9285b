// One accepted HTTP client connection, owned by the event loop that serves it and shared with any
// thread that later answers a request on it (an HTTP worker, a result callback, the time-out pass,
// a forwarding thread). Only the loop touches the socket: the loop reads, and everything written
// goes through the connection's output buffer, which the loop flushes as the client reads.
// Another thread's answer is posted: queued here and the loop woken, never written by that thread,
// so no answering thread ever waits on a client and no lock is held across a socket call.
//
// Thread safety: sendAll/sendResponse/postResponse/postCompletion/shutdownNow/isShutDown are safe
// from any thread (posted bytes take stateMutex, which no other lock is ever taken under). The
// members under "loop state" belong to the owning loop's thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_request_reader.h"
#include "http/http_session.h"

class HTTPEventLoop;

class HTTPConnection : public std::enable_shared_from_this<HTTPConnection> {
 public:
  // Takes the descriptor over (closed by the loop when the connection ends, or by the destructor).
  HTTPConnection(int fd, std::string peerAddress, HTTPEventLoop* loop);
  ~HTTPConnection();
  HTTPConnection(const HTTPConnection&) = delete;
  HTTPConnection& operator=(const HTTPConnection&) = delete;

  const std::string& peerAddress() const { return peerAddress_; }

  // On the loop thread: queued for writing at once. From another thread: posted to the loop in
  // order with whatever else that thread posts. False when the connection has ended.
  bool sendAll(std::string_view bytes);
  // sendAll for a final response; counted for the request metrics.
  bool sendResponse(std::string_view bytes);
  // Names the request now being served, for the request metrics (route, and "sync"/"async" or "-")
  // and the access log (its request line). Set on the loop thread when the request is routed; at
  // most one request is served at a time, so the answer that follows belongs to it.
  void noteRequest(const char* route, const char* mode, std::string_view requestLine = {});
  void noteRequestMode(const char* mode);
  // The account the request authenticated as, for the access log.
  void noteSystemId(std::string_view systemId);
  // The final response of a request handed to another thread: written by the loop, which then
  // reads the connection's next request. Never blocks.
  void postResponse(std::string bytes);
  // Ends a handed-off request whose answer was already sent with sendResponse from the other
  // thread; `close` ends the connection after the answer.
  void postCompletion(bool close);

  // Asks the loop to end the connection; the client sees the close once the loop gets to it.
  void shutdownNow();
  bool isShutDown() const;

 private:
  friend class HTTPEventLoop;
  friend class HTTPServerCore;

  // Bytes handed over from another thread.
  struct Posted {
    std::string bytes;
    bool completes = false;  // ends the request the loop is waiting for
    bool close = false;      // and the connection after it
  };
  void post(Posted item);
  bool onLoopThread() const;

  void countAnswer(std::string_view bytes);

  const std::string peerAddress_;
  HTTPEventLoop* const loop_;

  // The request being answered; handed with it to whichever thread answers (its queue orders the
  // accesses), reset once its answer is counted.
  const char* requestRoute_ = "none";
  const char* requestMode_ = "-";
  uint64_t requestStartedUs_ = 0;  // microseconds since the epoch; 0 before routing
  std::string requestLine_;        // kept only while the access log is on
  std::string requestSystemId_;    // kept only while the access log is on

  mutable std::mutex stateMutex;  // guards shutDown_, posted_ and scheduled_; never held across I/O
  bool shutDown_ = false;         // guarded by stateMutex
  bool shutdownAsked_ = false;    // guarded by stateMutex; another thread asked for the close
  bool scheduled_ = false;        // guarded by stateMutex; the loop has been told of posted bytes
  std::vector<Posted> posted_;    // guarded by stateMutex

  // Loop state: touched only on the owning loop's thread.
  enum class Phase {
    kReading,         // waiting for (the rest of) a request
    kAwaitingAnswer,  // a request was handed to another thread; later requests wait in `input`
    kClosing,         // the last answer is being written; the connection ends when it is out
    kLingering,       // the answer is out and our end of the stream sent; the client's bytes are
                      // read and dropped until it closes too, or for kLingerMs at most
  };
  int fd_;
  std::unique_ptr<HTTPSession> session_;
  Phase phase_ = Phase::kReading;
  bool closeAfterAnswer_ = false;  // the handed-off request asked for the close
  bool peerClosed_ = false;        // the client sent its end of stream
  bool readPaused_ = false;        // input is full; reading resumes once it has been used
  // The socket may hold unread bytes: set by every readiness edge, cleared by a read that came back
  // short of the buffer (the queue was empty then; a later arrival raises a new edge). Saves the
  // read that would only say "nothing" after each request and each posted answer.
  bool inputMayWait_ = true;
  bool readToEnd_ = false;         // the peer hung up or failed: read until the end, not just the short read
  bool anyRequest_ = false;        // a request has been read on this connection
  bool unfinished_ = false;        // listed for another turn of serving
  std::string input;               // received, not yet used; capacity kept between requests
  RequestReadState readState;
  std::string output;              // to be written; capacity kept between responses
  std::size_t outputSent = 0;      // bytes of `output` already written
  uint64_t waitingSinceUs = 0;     // start of the idle wait for the next request
  uint64_t requestStartUs = 0;     // first byte of the request being read; 0 while idle
  uint64_t sendStalledSinceUs = 0;  // the client stopped taking bytes; 0 while it reads
  uint64_t lingerSinceUs = 0;       // when kLingering began
  std::size_t unsentBytes() const { return output.size() - outputSent; }
};
