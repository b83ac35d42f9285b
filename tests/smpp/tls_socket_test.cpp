// Setting up the TLS transport from an account's files: which combinations are usable, and the
// reason given for those that are not (it ends up in the WARNING line of the failed connect).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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
