// Non-blocking TCP connect helpers.
#include "smpp/tcp_connect.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

bool resolveIPv4(const std::string& host, in_addr& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  sockaddr_in first{};
  std::memcpy(&first, found->ai_addr, sizeof first);
  freeaddrinfo(found);
  address = first.sin_addr;
  return true;
}

int startConnectTo(const in_addr& host, int port, int& error) {
  error = 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = host;
  address.sin_port = htons(static_cast<uint16_t>(port));

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd == -1) {
    error = errno;
    return -1;
  }
  int nonBlocking = 1;
  if (ioctl(fd, FIONBIO, &nonBlocking) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)) {
    error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

int startConnect(const std::string& host, int port, int& error) {
  in_addr address{};
  if (!resolveIPv4(host, address)) {
    error = EHOSTUNREACH;
    return -1;
  }
  return startConnectTo(address, port, error);
}

ConnectProgress checkConnect(int fd, int& error) {
  error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    error = errno;
    return ConnectProgress::kFailed;
  }
  if (error != 0) return ConnectProgress::kFailed;
  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 ? ConnectProgress::kConnected
                                                                               : ConnectProgress::kPending;
}
