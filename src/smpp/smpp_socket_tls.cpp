// TLS transport: context set-up from the account's files, the handshake step, and reads and
// writes mapped onto the plain socket's result conventions.
#include "smpp/smpp_socket_tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <cstring>

namespace {

// Text of the oldest queued OpenSSL error, or `fallback` when the queue is empty.
std::string openSSLReason(const char* fallback) {
  const unsigned long code = ERR_get_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool isIPv4Literal(const std::string& host) {
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// A context per connection: the account's files are read when its session connects, so a
// renewed certificate or CA file is picked up by the next reconnect.
SSL_CTX* makeContext(const TLSClientSettings& settings, std::string& error) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) {
    error = openSSLReason("cannot create a TLS context");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  const bool trustLoaded = settings.caFile.empty()
                               ? SSL_CTX_set_default_verify_paths(context) == 1
                               : SSL_CTX_load_verify_locations(context, settings.caFile.c_str(), nullptr) == 1;
  if (!trustLoaded) {
    error = "CA file " + (settings.caFile.empty() ? std::string("(system store)") : settings.caFile) + ": " +
            openSSLReason("unreadable");
  } else if (!settings.certFile.empty()) {
    const std::string& keyFile = settings.keyFile.empty() ? settings.certFile : settings.keyFile;
    if (SSL_CTX_use_certificate_chain_file(context, settings.certFile.c_str()) != 1) {
      error = "certificate file " + settings.certFile + ": " + openSSLReason("unreadable");
    } else if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      // Also refuses a key that does not belong to the certificate just loaded.
      error = "key file " + keyFile + ": " + openSSLReason("unreadable");
    }
  }
  if (error.empty()) return context;
  SSL_CTX_free(context);
  return nullptr;
}

}  // namespace

std::unique_ptr<SMPPSocketTLS> SMPPSocketTLS::create(int fd, const std::string& host,
                                                     const TLSClientSettings& settings, std::string& error) {
  error.clear();
  ERR_clear_error();
  SSL_CTX* context = makeContext(settings, error);
  if (!context) return nullptr;
  SSL* ssl = SSL_new(context);
  SSL_CTX_free(context);  // the connection holds its own reference
  if (!ssl) {
    error = openSSLReason("cannot create a TLS connection");
    return nullptr;
  }
  bool named = false;
  if (isIPv4Literal(host)) {
    // A name check would compare the address text with DNS names; it must match an IP entry.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!named || SSL_set_fd(ssl, fd) != 1) {
    error = "host " + host + ": " + openSSLReason("cannot be checked");
    SSL_free(ssl);
    return nullptr;
  }
  // The send path repeats a blocked write from its per-thread buffer; allow the address to differ.
  // Partial writes: a write of many records that fills the socket part-way reports the records that
  // went out, as a plain socket does; without it the call fails as if none had, and the PDUs the
  // peer did get would be counted unsent when the send gives up, and be sent again.
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_set_connect_state(ssl);
  return std::unique_ptr<SMPPSocketTLS>(new SMPPSocketTLS(fd, ssl));
}

SMPPSocketTLS::~SMPPSocketTLS() {
  // After a fatal error OpenSSL forbids a shutdown; before the handshake there is nothing to end.
  if (!broken_ && SSL_is_init_finished(ssl_)) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  SSL_free(ssl_);
}

HandshakeProgress SMPPSocketTLS::continueHandshake(std::string& error) {
  std::lock_guard<std::mutex> guard(lock_);
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return HandshakeProgress::kDone;
  const int kind = SSL_get_error(ssl_, result);
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return HandshakeProgress::kPending;
  broken_ = true;
  const long verdict = SSL_get_verify_result(ssl_);
  if (verdict != X509_V_OK) {
    error = std::string("certificate refused: ") + X509_verify_cert_error_string(verdict);
  } else if (kind == SSL_ERROR_SYSCALL && errno != 0) {
    error = std::string("socket: ") + std::strerror(errno);
  } else {
    error = openSSLReason("connection closed by the peer");
  }
  return HandshakeProgress::kFailed;
}

ssize_t SMPPSocketTLS::failedIO(int result) {
  const int kind = SSL_get_error(ssl_, result);
  switch (kind) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      broken_ = true;
      if (errno == 0) errno = ECONNRESET;
      return -1;
    default:
      broken_ = true;
      // A peer that drops the TCP connection without close_notify is a close, as with plain TCP;
      // the SMPP framing shows whether anything was cut short.
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return 0;
      errno = ECONNABORTED;  // fatal for isFatalSocketErrno: a TLS error ends the connection
      return -1;
  }
}

ssize_t SMPPSocketTLS::read(uint8_t* buf, size_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (broken_) {
    errno = ECONNABORTED;
    return -1;
  }
  ERR_clear_error();
  errno = 0;
  const int result = SSL_read(ssl_, buf, static_cast<int>(length > INT_MAX ? INT_MAX : length));
  return result > 0 ? result : failedIO(result);
}

bool SMPPSocketTLS::readByte(uint8_t* buf) { return read(buf, 1) == 1; }

bool SMPPSocketTLS::readExact(uint8_t* buf, size_t length) {
  return read(buf, length) == static_cast<ssize_t>(length);
}

ssize_t SMPPSocketTLS::write(const uint8_t* buf, size_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (broken_) {
    errno = ECONNABORTED;
    return -1;
  }
  ERR_clear_error();
  errno = 0;
  const int result = SSL_write(ssl_, buf, static_cast<int>(length > INT_MAX ? INT_MAX : length));
  writeBlocked_ = false;
  if (result > 0) return result;
  const ssize_t mapped = failedIO(result);
  writeBlocked_ = mapped < 0 && errno == EAGAIN;
  return mapped;
}

ssize_t SMPPSocketTLS::peek() {
  std::lock_guard<std::mutex> guard(lock_);
  if (broken_) {
    errno = ECONNABORTED;
    return -1;
  }
  if (SSL_pending(ssl_) > 0) return 1;
  ERR_clear_error();
  errno = 0;
  uint8_t scratch = 0;
  const int result = SSL_peek(ssl_, &scratch, 1);
  return result > 0 ? result : failedIO(result);
}

long SMPPSocketTLS::bytesAvailable() {
  std::lock_guard<std::mutex> guard(lock_);
  return SSL_pending(ssl_);
}

bool SMPPSocketTLS::hasBufferedInput() { return bytesAvailable() > 0; }

bool SMPPSocketTLS::writeOutstanding() {
  std::lock_guard<std::mutex> guard(lock_);
  return writeBlocked_;
}
