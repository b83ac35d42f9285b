// Raw-socket HTTP client for tests that must see exact bytes: connect to 127.0.0.1, send, and read
// one response (delimited by Content-length, or by the close when it has none). Every wait is
// bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

class RawHTTPClient {
 public:
  explicit RawHTTPClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawHTTPClient() { ::close(fd_); }
  RawHTTPClient(const RawHTTPClient&) = delete;
  RawHTTPClient& operator=(const RawHTTPClient&) = delete;

  bool connected() const { return connected_; }
  // Tells the server no more bytes follow, while still reading its answer.
  void halfClose() { ::shutdown(fd_, SHUT_WR); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until `size` bytes are buffered, the peer closes, or the wait ends.
  bool readAtLeast(std::size_t size, int waitMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (buffer_.size() < size && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed_ = true;
        reset_ = n < 0;
        break;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return buffer_.size() >= size;
  }

  // One response: head plus Content-length bytes, or everything up to the close without a length.
  std::string readResponse(int waitMs = 5000) {
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!readAtLeast(buffer_.size() + 1, waitMs)) return take(buffer_.size());
    }
    const std::size_t bodyStart = headEnd + 4;
    const std::size_t lengthAt = buffer_.find("Content-length: ");
    if (lengthAt == std::string::npos || lengthAt > headEnd) {
      readUntilClosed(waitMs);
      return take(buffer_.size());
    }
    const std::size_t length = std::strtoul(buffer_.c_str() + lengthAt + 16, nullptr, 10);
    readAtLeast(bodyStart + length, waitMs);
    return take(std::min(buffer_.size(), bodyStart + length));
  }

  // True when the server closed the connection within the wait (no bytes expected).
  bool readUntilClosed(int waitMs = 5000) {
    readAtLeast(static_cast<std::size_t>(-1), waitMs);
    return closed_;
  }

  std::string take(std::size_t size) {
    std::string taken = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return taken;
  }
  const std::string& buffered() const { return buffer_; }
  // The connection ended with an error (a reset) rather than the server's end of stream.
  bool wasReset() const { return reset_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  bool reset_ = false;
  std::string buffer_;
};

// Body of a response text (after the blank line).
inline std::string responseBody(const std::string& response) {
  const std::size_t headEnd = response.find("\r\n\r\n");
  return headEnd == std::string::npos ? std::string() : response.substr(headEnd + 4);
}
