// The HTTP listener. webserver(port) accepts connections until webserverStopRequested is set and
// serves each on a thread of its own, so one slow, idle or hostile client never delays another.
// At most limits.maxConnections are served at once; a connection beyond that gets a 503 and is
// closed. On stop every open connection is shut down and its thread joined before webserver
// returns.
//
// Thread safety: webserver runs on one thread (the HTTP thread); listeningPort is safe from any
// thread; createSession is called on the HTTP thread.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "http/http_connection.h"
#include "http/http_server_limits.h"
#include "http/http_session.h"

class HTTPServerCore {
 public:
  explicit HTTPServerCore(const HTTPServerLimits& limits) : limits_(limits) {}
  virtual ~HTTPServerCore() = default;

  // Fatal exits as a listener must: a service that cannot listen has no reason to run.
  void webserver(int port);
  // The port actually bound (useful with port 0), or 0 while not listening.
  int listeningPort() const { return listeningPort_.load(); }
  const HTTPServerLimits& limits() const { return limits_; }

 protected:
  virtual std::unique_ptr<HTTPSession> newSession() = 0;

 private:
  struct ConnectionThread {
    std::shared_ptr<HTTPConnection> connection;
    std::shared_ptr<std::atomic<bool>> finished;
    std::thread thread;
  };

  int openListeningSocket(int port);
  void acceptOne(int listenFd);
  void reapFinished();
  void serveConnection(const std::shared_ptr<HTTPConnection>& connection, std::unique_ptr<HTTPSession> session);

  const HTTPServerLimits limits_;
  std::atomic<int> listeningPort_{0};
  std::vector<ConnectionThread> connections_;  // touched only by the thread running webserver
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
