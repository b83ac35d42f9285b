// The submit client over TLS against the simulator's TLS-only port, with certificates made for the
// test: a matching CA and host bind and submit; a certificate the client must refuse never lets a
// bind through, is logged with its reason, and is retried on the back-off.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "smpp_tx/smpp_submit_sm_client.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace {

using std::chrono::milliseconds;
constexpr uint64_t kMs = 1000;
constexpr auto kBound = milliseconds(15000);

// Lines of the simulator's PDU record with this "command" (or this "event" when command is empty).
size_t recordCount(const TempDir& dir, const std::string& command, const std::string& event = "") {
  std::istringstream lines(dir.read("pdus.jsonl"));
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_discarded()) continue;
    if (command.empty() ? entry.value("event", "") == event : entry.value("command", "") == command) ++count;
  }
  return count;
}

class TLSSubmit : public TempWorkingDirTest {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // as the service does: a TLS write to a vanished peer is EPIPE
    std::string error;
    ASSERT_TRUE(makeTestCertificates(certDir_.path(), certs_, error)) << error;
  }

  void TearDown() override {
    if (client_) client_->stop();
    if (loop_.joinable()) loop_.join();
    client_.reset();
    if (sim_) sim_->sendSignal(SIGTERM);
    if (sim_) sim_->waitForExit(kBound);
    sim_.reset();
  }

  void startSimulator(const std::string& cert, const std::string& key) {
    std::remove(simDir_.file("pdus.jsonl").c_str());
    std::remove(simDir_.file("ports.json").c_str());
    ChildOptions options;
    options.program = RELVANE_SMSC_SIM;
    options.args = {"--port", "0", "--no-control", "--account", "acme:pw", "--record", simDir_.file("pdus.jsonl"),
                    "--ports-file", simDir_.file("ports.json"), "--rate-interval-ms", "0",
                    "--tls-cert", cert, "--tls-key", key};
    options.workingDirectory = simDir_.path();
    sim_ = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(waitUntil([&] { return simDir_.exists("ports.json"); }, kBound)) << sim_->stderrText();
    port_ = nlohmann::json::parse(simDir_.read("ports.json")).at("smpp_port").get<int>();
  }

  void startClient(const std::string& caFile, const std::string& host) {
    SubmitTiming timing;
    timing.reconnect.baseUs = 100 * kMs;
    timing.reconnect.capUs = 300 * kMs;
    timing.connectSpacingUs = 20 * kMs;
    timing.cleanupRetryUs = 100 * kMs;
    client_ = std::make_unique<SMPPSubmitSMClient>(timing);
    SMSCAccount account;
    account.smscId = 3;
    account.port = port_;
    account.systemId = "acme";
    account.password = "pw";
    account.useTls = true;
    account.tlsCaFile = caFile;
    client_->registerAccount(account, {host});
    loop_ = std::thread([this] { client_->runLoop(); });
  }

  TempDir certDir_;
  TempDir simDir_;
  TestCertificates certs_;
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<SMPPSubmitSMClient> client_;
  std::thread loop_;
  int port_ = 0;
};

TEST_F(TLSSubmit, MatchingCertificateBindsAndSubmits) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    TearDown();
    startSimulator(certs_.serverCert, certs_.serverKey);
    startClient(certs_.caFile, host);
    ASSERT_TRUE(waitUntil([&] { return client_->isReady(); }, kBound)) << dir_.read("application.log");

    SubmitMessage message;
    message.source_addr = "Relvane";
    message.destinations = {"4901"};
    message.short_message = "over TLS";
    message.system_id = "acme";
    const std::vector<DestinationResult> results = client_->sendSMSToSessionsForSystemId(message, "acme");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].success) << results[0].error_message;
    EXPECT_TRUE(waitUntil([&] { return recordCount(simDir_, "submit_sm") == 1; }, kBound));
    EXPECT_EQ(recordCount(simDir_, "bind_transmitter"), 1u);
  }
}

TEST_F(TLSSubmit, RefusedCertificateIsLoggedAndRetriedWithoutABind) {
  struct Case {
    const char* name;
    bool stranger;     // the server shows the certificate for other names
    bool otherCA;      // the client trusts the unrelated CA only
    const char* host;
    const char* reason;  // in the WARNING line
  };
  const Case cases[] = {
      {"unrelated CA", false, true, "127.0.0.1", "certificate refused: unable to get local issuer certificate"},
      {"address not in the certificate", true, false, "127.0.0.1", "certificate refused: IP address mismatch"},
      {"name not in the certificate", true, false, "localhost", "certificate refused: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    std::remove((dir_.path() + "/application.log").c_str());
    startSimulator(c.stranger ? certs_.strangerCert : certs_.serverCert,
                   c.stranger ? certs_.strangerKey : certs_.serverKey);
    startClient(c.otherCA ? certs_.otherCAFile : certs_.caFile, c.host);
    // Two refused handshakes: the failure went through the back-off to a second attempt.
    EXPECT_TRUE(waitUntil([&] { return recordCount(simDir_, "", "connected") >= 2; }, kBound));
    const std::string expected = "TLS handshake with " + std::string(c.host) + ":" + std::to_string(port_) +
                                 " failed: " + c.reason;
    const std::string log = dir_.read("application.log");
    EXPECT_NE(log.find("WARNING SMPPSession::continueConnect " + expected), std::string::npos) << log;
    EXPECT_FALSE(client_->isReady());
    EXPECT_EQ(recordCount(simDir_, "bind_transmitter"), 0u);
  }
}

}  // namespace
