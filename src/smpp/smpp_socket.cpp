// Plain TCP transport: thin non-blocking wrappers over recv/send/ioctl.
#include "smpp/smpp_socket.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

bool SMPPSocketUnencrypted::readByte(uint8_t* buf) {
  if (fd_ == -1) return false;
  return recv(fd_, buf, 1, MSG_DONTWAIT) > 0;
}

bool SMPPSocketUnencrypted::readExact(uint8_t* buf, size_t length) {
  if (fd_ == -1) return false;
  return recv(fd_, buf, length, MSG_DONTWAIT) == static_cast<ssize_t>(length);
}

ssize_t SMPPSocketUnencrypted::read(uint8_t* buf, size_t length) {
  if (fd_ == -1) return -1;
  return recv(fd_, buf, length, MSG_DONTWAIT);
}

ssize_t SMPPSocketUnencrypted::write(const uint8_t* buf, size_t length) {
  if (fd_ == -1) return 0;
  // MSG_NOSIGNAL: a peer that went away must show up as EPIPE, not kill the process.
  return send(fd_, buf, length, MSG_DONTWAIT | MSG_NOSIGNAL);
}

ssize_t SMPPSocketUnencrypted::peek() {
  if (fd_ == -1) return 0;
  uint8_t scratch = 0;
  return recv(fd_, &scratch, 1, MSG_PEEK | MSG_DONTWAIT);
}

long SMPPSocketUnencrypted::bytesAvailable() {
  if (fd_ == -1) return 0;
  int available = 0;
  if (ioctl(fd_, FIONREAD, &available) != 0) return 0;
  return available;
}

bool isFatalSocketErrno(int err) {
  switch (err) {
    case ENOMEM:
    case EPIPE:
    case ENOTSOCK:
    case EMSGSIZE:
    case ENOTSUP:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOBUFS:
    case ENOTCONN:
    case ESHUTDOWN:
    case ETOOMANYREFS:
    case ETIMEDOUT:
    case ECONNREFUSED:
      return true;
    default:
      return false;
  }
}
