// A small HTTP/1.1 server on 127.0.0.1 for tests: it records every request and answers with a
// scripted status and body. It stands in for the public-address service, webhook endpoints and the
// forwarding endpoint. Each connection carries one request and is closed after the answer.
//
// Thread safety: all members are safe from any thread; connections are served on threads of the stub.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct StubRequest {
  std::string method;                                        // "GET", "POST", ...
  std::string target;                                        // as sent on the request line: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, as sent
  std::string body;                                          // after Content-Length or chunked decoding

  // Value of the first header of that name, compared without case; "" if absent.
  std::string header(const std::string& name) const;
};

struct StubResponse {
  StubResponse() = default;
  StubResponse(int status, std::string body) : status(status), body(std::move(body)) {}

  int status = 200;
  std::string body;
  std::string contentType = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
  std::chrono::milliseconds delay{0};  // wait this long before answering (cut short by stop())
  bool closeWithoutAnswer = false;     // close the connection after reading the request
};

class HttpStub {
 public:
  // Listens on 127.0.0.1 at `port`, or at a port the system picks when it is 0 (a fixed port lets a
  // test bring an endpoint back where a service expects it); throws std::runtime_error on failure.
  explicit HttpStub(StubResponse defaultResponse = {}, int port = 0);
  ~HttpStub();  // stop()
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const;

  // The answer for requests without a queued answer or handler.
  void setResponse(StubResponse response);
  // Answers the next request, once; queued answers are used in order before the default.
  void queueResponse(StubResponse response);
  // Decides every answer from the request; takes precedence over the two above. Runs on a stub thread.
  void setHandler(std::function<StubResponse(const StubRequest&)> handler);

  std::vector<StubRequest> requests() const;  // every request so far, in arrival order
  size_t requestCount() const;
  // Waits at most `bound` until at least `count` requests have arrived.
  bool waitForRequests(size_t count, std::chrono::milliseconds bound) const;

  // Stops listening, cuts short delayed answers and joins every thread. Idempotent.
  void stop();

 private:
  void acceptLoop();
  void serveConnection(int fd);
  bool readRequest(int fd, StubRequest& request);
  StubResponse responseFor(const StubRequest& request);
  bool stopping() const;

  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mutex_;                 // guards everything below
  mutable std::condition_variable changed_;  // a request arrived, or stop() began
  bool stopping_ = false;
  StubResponse defaultResponse_;
  std::deque<StubResponse> queued_;
  std::function<StubResponse(const StubRequest&)> handler_;
  std::vector<StubRequest> requests_;
  std::vector<std::thread> connectionThreads_;
};

// A TCP port on 127.0.0.1 that was free a moment ago and has nothing listening: for "service down".
int unusedLocalPort();
