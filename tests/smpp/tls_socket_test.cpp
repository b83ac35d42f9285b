// Setting up the TLS transport from an account's files: which combinations are usable, and the
// reason given for those that are not (it ends up in the WARNING line of the failed connect); and
// what a write that fills the socket reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "smpp/smpp_socket_tls.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace {

TEST(SMPPSocketTLSSetUp, AccountFilesAreCheckedBeforeTheHandshake) {
  TempDir dir;
  TestCertificates certs;
  std::string error;
  ASSERT_TRUE(makeTestCertificates(dir.path(), certs, error)) << error;
  ASSERT_TRUE(dir.write("combined.pem", readTextFile(certs.serverCert) + readTextFile(certs.serverKey)));

  struct Case {
    const char* name;
    TLSClientSettings settings;
    std::string reasonStart;  // empty: usable
  };
  const Case cases[] = {
      {"system store", {}, ""},
      {"CA file", {certs.caFile, "", ""}, ""},
      {"client certificate and key", {certs.caFile, certs.serverCert, certs.serverKey}, ""},
      {"key inside the certificate file", {"", dir.file("combined.pem"), ""}, ""},
      {"missing CA file", {dir.file("none.pem"), "", ""}, "CA file " + dir.file("none.pem") + ": "},
      {"missing certificate", {"", dir.file("none.pem"), certs.serverKey}, "certificate file " + dir.file("none.pem")},
      {"certificate without its key", {"", certs.serverCert, ""}, "key file " + certs.serverCert + ": "},
      {"key of another certificate", {"", certs.serverCert, certs.strangerKey},
       "key file " + certs.strangerKey + ": " + "error:05800074:x509 certificate routines::key values mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::unique_ptr<SMPPSocketTLS> socket = SMPPSocketTLS::create(pair[0], "127.0.0.1", c.settings, error);
    if (c.reasonStart.empty()) {
      EXPECT_TRUE(socket) << error;
    } else {
      EXPECT_FALSE(socket);
      EXPECT_EQ(error.rfind(c.reasonStart, 0), 0u) << error;
    }
    socket.reset();
    close(pair[0]);
    close(pair[1]);
  }
}

}  // namespace

namespace {

// A TLS server end on one side of a socket pair, run on a thread: the handshake, then, once told,
// reads until `expected` bytes have come.
struct TLSServerEnd {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  std::string received;

  bool setUp(int fd, const TestCertificates& certs) {
    context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, certs.serverCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, certs.serverKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      return false;
    }
    ssl = SSL_new(context);
    return ssl != nullptr && SSL_set_fd(ssl, fd) == 1;
  }
  void readUntil(size_t expected) {
    char chunk[16384];
    while (received.size() < expected) {
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return;
      received.append(chunk, static_cast<size_t>(n));
    }
  }
  ~TLSServerEnd() {
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
};

// A write that fills the socket part-way through reports the records that did go out: a batch of
// PDUs counted as not written although the peer got some of them would be sent again.
TEST(SMPPSocketTLSWrite, AWriteThatFillsTheSocketCountsWhatWentOut) {
  TempDir dir;
  TestCertificates certs;
  std::string error;
  ASSERT_TRUE(makeTestCertificates(dir.path(), certs, error)) << error;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int small = 16384;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK), 0);
  TLSServerEnd server;
  ASSERT_TRUE(server.setUp(pair[1], certs));
  std::thread accepting([&] { SSL_accept(server.ssl); });
  std::unique_ptr<SMPPSocketTLS> client =
      SMPPSocketTLS::create(pair[0], "127.0.0.1", {certs.caFile, "", ""}, error);
  ASSERT_TRUE(client) << error;
  HandshakeProgress progress = HandshakeProgress::kPending;
  for (int i = 0; i < 5000 && progress == HandshakeProgress::kPending; ++i) {
    progress = client->continueHandshake(error);
    if (progress == HandshakeProgress::kPending) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  accepting.join();
  ASSERT_EQ(progress, HandshakeProgress::kDone) << error;

  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  // Nobody reads yet: the first write fills what lies between the two ends and stops there.
  const ssize_t first = client->write(bytes, data.size());
  EXPECT_GT(first, 0) << "records that went out are counted";
  EXPECT_LT(first, static_cast<ssize_t>(data.size()));

  std::thread reading([&] { server.readUntil(data.size()); });
  size_t written = first > 0 ? static_cast<size_t>(first) : 0;
  for (int i = 0; i < 100000 && written < data.size(); ++i) {
    const ssize_t n = client->write(bytes + written, data.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else {
      ASSERT_EQ(errno, EAGAIN);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  reading.join();
  EXPECT_EQ(written, data.size());
  EXPECT_TRUE(server.received == data) << "received " << server.received.size() << " of " << data.size();
  client.reset();
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
