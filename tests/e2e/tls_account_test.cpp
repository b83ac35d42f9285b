// The built service with a TLS account: its transmitter reaches the simulator's TLS-only port,
// checked against a CA made for the test, and a submitted message arrives there intact.
#include <gtest/gtest.h>

#include "e2e/gateway_fixture.h"
#include "support/test_certificates.h"

namespace e2e {
namespace {

TEST_F(GatewayTest, SubmitThroughATLSAccountReachesTheSimulator) {
  TempDir certDir;
  TestCertificates certs;
  std::string error;
  ASSERT_TRUE(makeTestCertificates(certDir.path(), certs, error)) << error;
  startSimulator({}, {"--tls-cert", certs.serverCert, "--tls-key", certs.serverKey});
  startService({}, {{"useTls", true}, {"tlsCaFile", certs.caFile}});
  waitHealthy();

  const std::string response = submit({{"from", "100"}, {"to", "4471"}, {"text", "sealed"}});
  EXPECT_NE(response.find(" 200 "), std::string::npos) << response;
  ASSERT_TRUE(waitForSubmits(1)) << service_->stdoutText();
  const std::vector<json> submits = recordedSubmits();
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0].at("destination_addr"), "4471");
  EXPECT_EQ(submits[0].at("short_message"), "sealed");
  EXPECT_EQ(submits[0].at("answer_status"), 0);
}

}  // namespace
}  // namespace e2e
