// TLS transport under an SMPP session: an OpenSSL client connection over the session's
// non-blocking descriptor. The owning loop steps the handshake; afterwards the session reads and
// writes through it exactly as through the plain socket ("would block" is -1 with errno EAGAIN).
// The peer's certificate is checked against the system store or the account's CA file, and its
// name against the host the session connects to (a dotted address is checked as an address).
//
// Thread safety: the loop thread reads and steps the handshake while senders on other threads
// write under the session's sendLock; one SSL object must never see two calls at once, so every
// OpenSSL call on it is made under `lock_`, a leaf taken under sendLock on the send path. The
// process must ignore SIGPIPE (the service and the simulator do): OpenSSL writes with write(2).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "smpp/smpp_socket.h"

typedef struct ssl_st SSL;

// The account's TLS files, all PEM. Empty names mean: the system store, no client certificate.
struct TLSClientSettings {
  std::string caFile;    // trusted CAs instead of the system store
  std::string certFile;  // client certificate (chain) offered when the server asks for one
  std::string keyFile;   // its private key; empty: the key is in certFile
};

enum class HandshakeProgress { kPending, kDone, kFailed };

class SMPPSocketTLS : public SMPPSocket {
 public:
  // A client connection on the TCP-connected descriptor `fd`, set up to check the peer against
  // `host`. Null with `error` set when the settings cannot be used (unreadable CA file,
  // certificate or key, or a key that does not belong to the certificate).
  static std::unique_ptr<SMPPSocketTLS> create(int fd, const std::string& host, const TLSClientSettings& settings,
                                               std::string& error);
  // Sends close_notify when that can be done without waiting; does not close the descriptor.
  ~SMPPSocketTLS() override;
  SMPPSocketTLS(const SMPPSocketTLS&) = delete;
  SMPPSocketTLS& operator=(const SMPPSocketTLS&) = delete;

  // One non-blocking step of the handshake. On kFailed `error` says why: OpenSSL's reason, or the
  // certificate check that refused the peer.
  HandshakeProgress continueHandshake(std::string& error);

  bool readByte(uint8_t* buf) override;
  bool readExact(uint8_t* buf, size_t length) override;
  ssize_t read(uint8_t* buf, size_t length) override;
  ssize_t write(const uint8_t* buf, size_t length) override;
  ssize_t peek() override;
  long bytesAvailable() override;  // decrypted bytes held by OpenSSL, ready to read
  bool hasBufferedInput() override;
  bool writeOutstanding() override;
  int fd() const override { return fd_; }

 private:
  SMPPSocketTLS(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Maps a failed OpenSSL read, write or peek to the socket conventions: -1 with errno (EAGAIN
  // when it would block), or 0 when the peer closed. Called under lock_.
  ssize_t failedIO(int result);

  int fd_;
  SSL* ssl_;
  std::mutex lock_;
  bool broken_ = false;        // a fatal TLS or socket error happened; guarded by lock_
  bool writeBlocked_ = false;  // the last write would block; guarded by lock_
};
