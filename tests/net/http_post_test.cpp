// Webhook posts: the header lines an endpoint receives, and HTTPS against a real TLS endpoint whose
// certificate comes from a CA the system does not trust (refused while peers are checked, taken
// once checking is turned off).
#include "net/http_post.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/http_stub.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace {

// Answers every whole request on a TLS connection with 200 and counts the requests.
class TlsHttpResponder {
 public:
  // Loads the certificate chain and key into a TLS server context, then listens on loopback. The
  // serving thread starts only when every step succeeded, so ready() must be checked first.
  TlsHttpResponder(const std::string& certFile, const std::string& keyFile) {
    context_ = SSL_CTX_new(TLS_server_method());
    ready_ = context_ != nullptr && SSL_CTX_use_certificate_chain_file(context_, certFile.c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(context_, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    listener_ = listenOnLoopback(8, port_);
    ready_ = ready_ && listener_ != -1;
    if (ready_) server_ = std::thread([this] { serve(); });
  }
  // stop_ ends the serve loop within one 50 ms poll period. The thread is joined before the
  // listener and context are released.
  ~TlsHttpResponder() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    close(listener_);
    SSL_CTX_free(context_);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  // Connections are handled one at a time on the server thread. The poll timeout lets the loop
  // recheck stop_ while no client connects.
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, fd);
      // A failed handshake, such as one where the client rejects the certificate, skips answer(),
      // so no request is counted.
      if (SSL_accept(ssl) == 1) answer(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      close(fd);
    }
  }
  void answer(SSL* ssl) {
    std::string received;
    char buffer[4096];
    // Reads only up to the blank line that ends the headers; the body is never read. A read error
    // or a closed connection returns without counting the request.
    while (received.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return;
      received.append(buffer, static_cast<size_t>(n));
    }
    ++requests_;
    static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // Subtracting one leaves the array's terminating nul out of what is sent.
    SSL_write(ssl, kAnswer, sizeof kAnswer - 1);
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread server_;
};

TEST(HTTPPost, ConfiguredHeadersReplaceTheJSONContentTypeAndMayBeEmpty) {
  HttpStub endpoint({200, "ok"});
  HTTPPostRequest request;
  request.url = endpoint.url("/hook");
  // "X-Empty:" has no value but must still be sent. The configured Content-Type must replace the
  // default one rather than sit beside it.
  request.headerLines = {"Content-Type:application/vnd.example+json", "X-Empty:", "X-Token:abc"};
  request.body = "{}";
  ASSERT_TRUE(makeHTTPPOSTRequest(request).succeeded());
  ASSERT_EQ(endpoint.requests().size(), 1u);
  const StubRequest received = endpoint.requests().at(0);
  std::vector<std::string> contentTypes;
  bool emptySent = false;
  // Content-Type is matched without regard to case, so a second copy under a different case would
  // still be caught.
  for (const auto& [name, value] : received.headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0) contentTypes.push_back(value);
    if (name == "X-Empty") emptySent = value.empty();
  }
  EXPECT_EQ(contentTypes, std::vector<std::string>{"application/vnd.example+json"});
  EXPECT_TRUE(emptySent) << "a header with an empty value is sent, not left out";
  EXPECT_EQ(received.header("X-Token"), "abc");

  request.headerLines = {"X-Token:abc"};
  ASSERT_TRUE(makeHTTPPOSTRequest(request).succeeded());
  // Without a configured Content-Type, the post falls back to application/json.
  EXPECT_EQ(endpoint.requests().at(1).header("Content-Type"), "application/json");
}

TEST(HTTPPost, AnHTTPSEndpointMustProveItsCertificateUnlessCheckingIsTurnedOff) {
  TempDir dir;
  TestCertificates certs;
  std::string error;
  // The server certificate is issued by a freshly made CA that the system does not trust.
  ASSERT_TRUE(makeTestCertificates(dir.path(), certs, error)) << error;
  TlsHttpResponder endpoint(certs.serverCert, certs.serverKey);
  ASSERT_TRUE(endpoint.ready());
  HTTPPostRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(endpoint.port()) + "/hook";
  request.headerLines = {"Authorization:Bearer secret"};
  request.body = "{}";

  // With peer checking on, the handshake fails, so no request, not even its Authorization header,
  // reaches the endpoint.
  const HTTPPostResult refused = makeHTTPPOSTRequest(request);
  EXPECT_FALSE(refused.performed);
  EXPECT_FALSE(refused.error.empty());
  EXPECT_EQ(endpoint.requests(), 0) << "nothing, credentials included, reached an unproven peer";

  // Peer checking is a process-wide switch. It is turned back on right after the single request,
  // so later tests run with checking enabled.
  setWebhookPeerVerification(false);
  const HTTPPostResult taken = makeHTTPPOSTRequest(request);
  setWebhookPeerVerification(true);
  EXPECT_TRUE(taken.succeeded()) << taken.error;
  EXPECT_EQ(endpoint.requests(), 1);
}

}  // namespace
