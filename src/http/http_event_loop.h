// One readiness loop of the HTTP listener: an epoll set of non-blocking client sockets (and, on
// the accepting loop, the listening socket), an eventfd through which other threads hand it new
// connections and posted answers, and a sweep that ends connections past their time limits.
// Each connection belongs to one loop for its whole life, so its socket and buffers need no lock.
//
// Thread safety: run() is the loop's own thread; adopt, schedule and wake are safe from any thread
// (they take inboxMutex, which may be taken under a connection's stateMutex, never the other way
// round); isLoopThread from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/http_connection.h"
#include "http/http_server_limits.h"

class HTTPServerCore;

class HTTPEventLoop {
 public:
  HTTPEventLoop(HTTPServerCore& server, const HTTPServerLimits& limits);
  ~HTTPEventLoop();
  HTTPEventLoop(const HTTPEventLoop&) = delete;
  HTTPEventLoop& operator=(const HTTPEventLoop&) = delete;

  // False when the epoll set or the eventfd could not be made (reported with perror).
  bool ready() const { return epollFd_ >= 0 && wakeFd_ >= 0; }

  // Serves until the server stops; listenFd is the listening socket on the accepting loop, -1 on
  // the others. Every connection of this loop is closed before it returns.
  void run(int listenFd);

  // A new connection for this loop (its session set). Closed at once when the loop has ended.
  void adopt(std::shared_ptr<HTTPConnection> connection);
  // The connection has posted bytes for this loop to handle.
  void schedule(std::shared_ptr<HTTPConnection> connection);
  bool isLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }
  void wake();

 private:
  // Phases of one loop turn.
  void waitAndDispatch(int timeoutMs);
  void takeInbox();
  void sweep(uint64_t nowUs);
  void closeEverything();

  // One connection's I/O: read what is there, serve whole requests, write what is queued.
  void drive(HTTPConnection& connection);
  bool readAvailable(HTTPConnection& connection);  // false when the socket failed
  // Serves at most kRequestsPerTurn of the waiting requests, so one client that pipelines
  // thousands cannot keep the others on its loop waiting.
  void serveRequests(HTTPConnection& connection);
  void serveUnfinished();
  void flushOutput(HTTPConnection& connection);
  void takePosted(HTTPConnection& connection);
  void register_(const std::shared_ptr<HTTPConnection>& connection);
  void closeConnection(HTTPConnection& connection);
  // The last answer is out: lingers (see HTTPConnection::Phase) unless the client has closed.
  void finishClosing(HTTPConnection& connection);
  // Reads and drops what a lingering connection's client sends; closes it at its end of stream.
  void discardInput(HTTPConnection& connection);
  // Closes a connection that was never registered, from the accepting thread.
  void abandon(HTTPConnection& connection);

  // The accepting loop's listening socket, taken out of the set for a while after a failed accept
  // (e.g. out of descriptors) and for good when the server drains.
  void pauseAccepting(uint64_t nowUs);
  void stopAccepting();

  HTTPServerCore& server_;
  const HTTPServerLimits limits_;
  const std::size_t inputCapBytes_;  // a request's largest size, plus room for the next one's start
  int epollFd_ = -1;
  int wakeFd_ = -1;
  int listenFd_ = -1;               // loop thread only
  uint64_t acceptResumeAtUs_ = 0;   // loop thread only; 0 while accepting
  std::atomic<std::thread::id> loopThread_{};
  std::unordered_map<HTTPConnection*, std::shared_ptr<HTTPConnection>> connections_;  // loop thread only
  std::vector<std::shared_ptr<HTTPConnection>> closedThisTurn_;  // kept alive until no event can name them
  std::vector<char> receiveBuffer_;                              // loop thread only; reused for every read
  // Connections with whole requests still waiting after their share of a turn; served again next
  // turn, since no readiness edge will name them. Loop thread only.
  std::vector<std::shared_ptr<HTTPConnection>> unfinished_;

  std::mutex inboxMutex;
  std::vector<std::shared_ptr<HTTPConnection>> newConnections_;  // guarded by inboxMutex
  std::vector<std::shared_ptr<HTTPConnection>> scheduled_;       // guarded by inboxMutex
  bool wakePending_ = false;                                     // guarded by inboxMutex
  bool ended_ = false;                                           // guarded by inboxMutex
};
