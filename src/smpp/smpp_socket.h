// Transport under an SMPP session. The session owns it and closes the descriptor itself; every
// operation is non-blocking and returns at once when there is no descriptor.
//
// Thread safety: none of its own. The session's read side runs on the owning loop thread; writes
// from other threads are serialised by the session's send lock (see SMPPSession::sendLock).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

class SMPPSocket {
 public:
  virtual ~SMPPSocket() = default;  // does not close the descriptor
  virtual bool readByte(uint8_t* buf) = 0;
  virtual bool readExact(uint8_t* buf, size_t length) = 0;       // true only when exactly `length` came
  virtual ssize_t read(uint8_t* buf, size_t length) = 0;         // recv result as is; -1 without descriptor
  virtual ssize_t write(const uint8_t* buf, size_t length) = 0;  // send result as is; 0 without descriptor
  virtual ssize_t peek() = 0;                                    // one byte, left in place
  virtual long bytesAvailable() = 0;                             // FIONREAD; 0 without descriptor
  virtual int fd() const = 0;
  // Input the transport has already taken off the descriptor (decrypted TLS records): polling
  // the descriptor cannot see it, so the loop must read again without waiting for readiness.
  virtual bool hasBufferedInput() { return false; }
  // The last write would block after the transport had already sealed its bytes into records:
  // only repeating the same bytes can finish them, so a sender giving up leaves the stream unframed.
  virtual bool writeOutstanding() { return false; }
};

// Plain TCP, for accounts without useTls (TLS: smpp_socket_tls.h).
class SMPPSocketUnencrypted : public SMPPSocket {
 public:
  explicit SMPPSocketUnencrypted(int fd) : fd_(fd) {}
  bool readByte(uint8_t* buf) override;
  bool readExact(uint8_t* buf, size_t length) override;
  ssize_t read(uint8_t* buf, size_t length) override;
  ssize_t write(const uint8_t* buf, size_t length) override;
  ssize_t peek() override;
  long bytesAvailable() override;
  int fd() const override { return fd_; }

 private:
  int fd_;  // -1: no socket
};

// errno values after which the connection cannot be used again (peer gone, network down, bad
// descriptor); anything else, EAGAIN among them, leaves the connection open.
bool isFatalSocketErrno(int err);
