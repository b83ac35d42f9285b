// HTTP stub server for tests.
#include "support/http_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace {

constexpr auto kSlice = std::chrono::milliseconds(50);  // how often blocked threads look at stop()
constexpr auto kRequestReadLimit = std::chrono::milliseconds(10000);  // a client that stalls is dropped

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Decodes a complete chunked body starting at `data`; false while more bytes are needed.
bool decodeChunked(const std::string& data, std::string& body) {
  body.clear();
  size_t pos = 0;
  while (true) {
    const size_t lineEnd = data.find("\r\n", pos);
    if (lineEnd == std::string::npos) return false;
    const size_t size = std::stoul(data.substr(pos, lineEnd - pos), nullptr, 16);
    pos = lineEnd + 2;
    if (size == 0) return data.find("\r\n", pos) != std::string::npos;  // trailers end with a blank line
    if (data.size() < pos + size + 2) return false;
    body.append(data, pos, size);
    pos += size + 2;
  }
}

}  // namespace

std::string StubRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return "";
}

HttpStub::HttpStub(StubResponse defaultResponse, int port) : defaultResponse_(std::move(defaultResponse)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  const int reuse = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listenFd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpStub::~HttpStub() { stop(); }

std::string HttpStub::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpStub::setResponse(StubResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultResponse_ = std::move(response);
}

void HttpStub::queueResponse(StubResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.push_back(std::move(response));
}

void HttpStub::setHandler(std::function<StubResponse(const StubRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t HttpStub::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

bool HttpStub::waitForRequests(size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

bool HttpStub::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void HttpStub::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  // The accept thread has ended, so the list no longer grows.
  for (std::thread& thread : connectionThreads_) thread.join();
  close(listenFd_);
}

void HttpStub::acceptLoop() {
  while (!stopping()) {
    pollfd waitFor{listenFd_, POLLIN, 0};
    if (poll(&waitFor, 1, static_cast<int>(kSlice.count())) <= 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connectionThreads_.emplace_back([this, fd] { serveConnection(fd); });
  }
}

bool HttpStub::readRequest(int fd, StubRequest& request) {
  std::string data;
  size_t headerEnd = std::string::npos;
  bool sentContinue = false;
  const auto deadline = std::chrono::steady_clock::now() + kRequestReadLimit;
  while (std::chrono::steady_clock::now() < deadline && !stopping()) {
    if (headerEnd == std::string::npos) {
      headerEnd = data.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        const size_t lineEnd = data.find("\r\n");
        const std::string requestLine = data.substr(0, lineEnd);
        const size_t space1 = requestLine.find(' ');
        const size_t space2 = requestLine.find(' ', space1 + 1);
        if (space1 == std::string::npos) return false;
        request.method = requestLine.substr(0, space1);
        request.target = requestLine.substr(
            space1 + 1, space2 == std::string::npos ? std::string::npos : space2 - space1 - 1);
        size_t pos = lineEnd + 2;
        while (pos < headerEnd) {
          const size_t end = data.find("\r\n", pos);
          const std::string line = data.substr(pos, end - pos);
          const size_t colon = line.find(':');
          if (colon != std::string::npos)
            request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
          pos = end + 2;
        }
        data.erase(0, headerEnd + 4);
      }
    }
    if (headerEnd != std::string::npos) {
      if (!sentContinue && equalsIgnoringCase(request.header("Expect"), "100-continue")) {
        sentContinue = sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      if (equalsIgnoringCase(request.header("Transfer-Encoding"), "chunked")) {
        if (decodeChunked(data, request.body)) return true;
      } else {
        const std::string lengthText = request.header("Content-Length");
        const size_t length = lengthText.empty() ? 0 : std::stoul(lengthText);
        if (data.size() >= length) {
          request.body = data.substr(0, length);
          return true;
        }
      }
    }
    pollfd waitFor{fd, POLLIN, 0};
    if (poll(&waitFor, 1, static_cast<int>(kSlice.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(chunk, static_cast<size_t>(n));
  }
  return false;
}

StubResponse HttpStub::responseFor(const StubRequest& request) {
  std::function<StubResponse(const StubRequest&)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    if (!handler_) {
      StubResponse response = defaultResponse_;
      if (!queued_.empty()) {
        response = std::move(queued_.front());
        queued_.pop_front();
      }
      changed_.notify_all();
      return response;
    }
    handler = handler_;
    changed_.notify_all();
  }
  return handler(request);
}

void HttpStub::serveConnection(int fd) {
  StubRequest request;
  bool parsed = false;
  try {
    parsed = readRequest(fd, request);
  } catch (const std::exception&) {  // a malformed length; the test sees no request recorded
    parsed = false;
  }
  if (parsed) {
    const StubResponse response = responseFor(request);
    if (response.delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, response.delay, [this] { return stopping_; });
    }
    if (!response.closeWithoutAnswer) {
      std::string answer = "HTTP/1.1 " + std::to_string(response.status) + " " +
                           reasonPhrase(response.status) + "\r\nContent-Type: " + response.contentType +
                           "\r\nContent-Length: " + std::to_string(response.body.size()) +
                           "\r\nConnection: close\r\n";
      for (const auto& [name, value] : response.headers) answer += name + ": " + value + "\r\n";
      answer += "\r\n" + response.body;
      sendAll(fd, answer);
    }
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

int unusedLocalPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}
