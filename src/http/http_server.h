// The HTTP listener. webserver(port) serves every connection on a few event loops (one per core
// unless limits.loopCount says otherwise) with non-blocking sockets, so one slow, idle or hostile
// client never delays another and no connection costs a thread. The accepting loop takes every
// new connection and deals them out to the loops in turn; at most limits.maxConnections are
// served at once, and a connection beyond that gets a 503 and is closed.
//
// One accepting loop rather than a listening socket per loop: the connection maximum needs one
// place that counts, connections are spread evenly however few there are, and port 0 binds once.
//
// Stopping: webserverStopRequested (or stopGracefully's end) closes every connection at once and
// webserver returns; stopGracefully first stops taking connections and lets answers in flight go
// out for a bounded time.
//
// Thread safety: webserver runs on one thread (the HTTP thread, which runs the accepting loop);
// newSession is called on it. listeningPort, openConnections and stopGracefully are safe from any
// thread; runOffLoop from any thread while webserver runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "http/http_connection.h"
#include "http/http_server_limits.h"
#include "http/http_session.h"
#include "http/off_loop_tasks.h"

class HTTPEventLoop;

class HTTPServerCore {
 public:
  explicit HTTPServerCore(const HTTPServerLimits& limits);
  virtual ~HTTPServerCore();

  // Fatal exits as a listener must: a service that cannot listen has no reason to run.
  void webserver(int port);
  // The port actually bound (useful with port 0), or 0 while not listening.
  int listeningPort() const { return listeningPort_.load(); }
  const HTTPServerLimits& limits() const { return limits_; }
  std::size_t openConnections() const { return openConnections_.load(); }

  // Stops taking connections, closes the idle ones, lets answers in flight go out for up to
  // boundMs, then closes the rest; webserver returns. Returns once that is done.
  void stopGracefully(int boundMs);

  // Runs work that may block (a call to another service) on a thread off the event loops.
  void runOffLoop(std::function<void()> task) { offLoop_.run(std::move(task)); }

 protected:
  virtual std::unique_ptr<HTTPSession> newSession() = 0;

 private:
  friend class HTTPEventLoop;

  int openListeningSocket(int port);
  // On the accepting loop: takes every waiting connection and hands each to a loop. False when
  // accepting failed for a reason other than an empty queue.
  bool acceptConnections(int listenFd);
  bool stopping() const;
  bool draining() const { return draining_.load(); }
  void connectionClosed() { openConnections_.fetch_sub(1); }

  const HTTPServerLimits limits_;
  std::atomic<int> listeningPort_{0};
  std::atomic<std::size_t> openConnections_{0};
  std::atomic<bool> draining_{false};
  std::atomic<bool> stopNow_{false};
  std::vector<std::unique_ptr<HTTPEventLoop>> loops_;  // made and cleared by webserver's thread
  std::size_t nextLoop_ = 0;                           // accepting loop only
  OffLoopTasks offLoop_;
};

template <typename SessionT>
class HTTPServer : public HTTPServerCore {
 public:
  using HTTPServerCore::HTTPServerCore;
  // Returns a new session for one connection, owned by the caller.
  virtual SessionT* createSession() = 0;

 protected:
  std::unique_ptr<HTTPSession> newSession() final { return std::unique_ptr<HTTPSession>(createSession()); }
};
