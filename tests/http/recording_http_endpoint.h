// A local HTTP endpoint for forwarding tests: records every request it receives, exactly as it
// arrived (request line, header lines, body), and answers with a scripted status and body.
// Status 0 closes the connection without an answer. Binds 127.0.0.1 on a free port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RecordedRequest {
  std::string requestLine;
  std::vector<std::string> headerLines;
  std::string body;

  // Header lines whose name matches (case-insensitive), as received.
  std::vector<std::string> headersNamed(const std::string& headerName) const {
    std::vector<std::string> found;
    for (const std::string& line : headerLines) {
      if (line.size() > headerName.size() && strncasecmp(line.c_str(), headerName.c_str(), headerName.size()) == 0 &&
          line[headerName.size()] == ':') {
        found.push_back(line);
      }
    }
    return found;
  }
};

class RecordingHTTPEndpoint {
 public:
  RecordingHTTPEndpoint() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listenFd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingHTTPEndpoint() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
  }

  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void script(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    answerBody_ = std::move(body);
  }

  // Waits (bounded) until `count` requests have been recorded.
  std::vector<RecordedRequest> requests(std::size_t count = 1, int waitMs = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    recorded_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return requests_.size() >= count; });
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd pfd{listenFd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd >= 0) {
        handle(fd);
        ::close(fd);
      }
    }
  }

  bool readMore(int fd, std::string& data) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 2000) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    data.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  void handle(int fd) {
    std::string data;
    std::size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, data)) return;
    }
    RecordedRequest request;
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart < headEnd) {
      const std::size_t lineEnd = data.find("\r\n", lineStart);
      const std::string line = data.substr(lineStart, lineEnd - lineStart);
      if (first) request.requestLine = line;
      else request.headerLines.push_back(line);
      first = false;
      lineStart = lineEnd + 2;
    }
    std::size_t length = 0;
    for (const std::string& line : request.headersNamed("Content-Length")) length = std::strtoul(line.c_str() + 15, nullptr, 10);
    if (!request.headersNamed("Expect").empty()) {
      const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
      ::send(fd, go.data(), go.size(), MSG_NOSIGNAL);
    }
    while (data.size() < headEnd + 4 + length) {
      if (!readMore(fd, data)) break;
    }
    request.body = data.substr(headEnd + 4);
    int status;
    std::string answerBody;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      status = status_;
      answerBody = answerBody_;
    }
    recorded_.notify_all();
    if (status == 0) return;
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Type: application/json\r\n"
                               "Content-Length: " + std::to_string(answerBody.size()) + "\r\nConnection: close\r\n\r\n" + answerBody;
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable recorded_;
  std::vector<RecordedRequest> requests_;  // guarded by mutex_
  int status_ = 200;                       // guarded by mutex_
  std::string answerBody_ = "{}";          // guarded by mutex_
};
