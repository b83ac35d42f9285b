// The submit client against an independent SMPP server: the npm "smpp" package, run by
// tests/interop/submit_peer.js, over plain TCP and as a TLS-only server with certificates made for
// the test. Skipped when node or that package is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "smpp_tx/smpp_submit_sm_client.h"
#include "smpp_tx/test_smsc.h"
#include "support/node_peer.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace {

TEST(NpmSMPPPeer, BindSubmitSingleAndMultipartAndErrorStatus) {
  NodePeer peer(std::string(RELVANE_SOURCE_DIR) + "/tests/interop/submit_peer.js");
  const nlohmann::json listening = peer.next(10000);
  if (listening.is_null() || !listening.contains("port")) {
    GTEST_SKIP() << "node or the npm package smpp is not installed (tests/interop: npm install)";
  }

  SubmitTiming timing;
  timing.reconnect.baseUs = 50000;
  timing.reconnect.capUs = 100000;
  timing.connectSpacingUs = 20000;
  SMPPSubmitSMClient client(timing);
  WorkerPoolSettings settings = kMessageWorkerDefaults;
  settings.intervalUs = 0;
  client.applyWorkerSettings(settings);
  std::mutex lock;
  std::map<uint32_t, std::pair<uint32_t, std::string>> responses;
  client.setResponseCallback([&](uint32_t seq, uint32_t status, const std::string& id) {
    std::lock_guard<std::mutex> guard(lock);
    responses[seq] = {status, id};
  });
  SMSCAccount good;
  good.smscId = 1;
  good.port = listening["port"].get<int>();
  good.systemId = "acme";
  good.password = "secret";
  SMSCAccount refused = good;
  refused.smscId = 2;
  refused.systemId = "refused";
  client.registerAccount(good, {"127.0.0.1"});
  client.registerAccount(refused, {"127.0.0.1"});
  std::thread loop([&] { client.runLoop(); });

  ASSERT_TRUE(TestSMSC::waitFor([&] { return client.isReady(); }, 5000));
  SubmitMessage m;
  m.source_addr = "Relvane";
  m.system_id = "acme";
  m.destinations = {"4901", "fail"};
  m.short_message = "hello";
  const auto single = client.sendSMSToSessionsForSystemId(m, "acme");
  m.destinations = {"4902"};
  m.short_message = std::string(100, 'x') + std::string(61, 'y');
  const auto multi = client.sendSMSToSessionsForSystemId(m, "acme");
  ASSERT_TRUE(single[0].success && single[1].success && multi[0].success);
  ASSERT_EQ(multi[0].message_ids.size(), 2u);
  ASSERT_TRUE(TestSMSC::waitFor([&] {
    std::lock_guard<std::mutex> guard(lock);
    return responses.size() == 4;
  }));

  std::vector<nlohmann::json> submits;
  std::vector<std::string> bindIds;
  while (submits.size() < 4) {
    const nlohmann::json event = peer.next(3000);
    ASSERT_FALSE(event.is_null());
    if (event["event"] == "bind") bindIds.push_back(event["system_id"]);
    if (event["event"] == "submit_sm") submits.push_back(event);
  }
  EXPECT_NE(std::find(bindIds.begin(), bindIds.end(), "acme"), bindIds.end());
  EXPECT_EQ(client.connectedSessionCount(), 1);  // the refused account never counts

  EXPECT_EQ(submits[0]["dest"], "4901");
  EXPECT_EQ(submits[0]["text"], "hello");
  EXPECT_EQ(submits[0]["source"], "Relvane");
  EXPECT_EQ(submits[1]["dest"], "fail");
  std::string joined;
  for (int part = 2; part <= 3; ++part) {
    EXPECT_EQ(submits[part]["dest"], "4902");
    EXPECT_EQ(submits[part]["esm_class"].get<int>() & 0x40, 0x40);
    joined += submits[part]["text"].get<std::string>();
  }
  EXPECT_EQ(joined, m.short_message);

  std::lock_guard<std::mutex> guard(lock);
  for (const auto& [seq, result] : responses) {
    const bool failing = "pending_" + std::to_string(seq) == single[1].message_ids[0];
    EXPECT_EQ(result.first, failing ? 0x45u : 0u);
    if (!failing) {
      EXPECT_EQ(result.second, "np" + std::to_string(seq));
    }
  }
  client.stop();
  loop.join();
}

// The npm server as a TLS-only SMSC with the certificate for 127.0.0.1; the client trusts the CA
// the test hands it.
class NpmSMPPPeerTLS : public TempWorkingDirTest {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // as the service does: a TLS write to a vanished peer is EPIPE
    std::string error;
    ASSERT_TRUE(makeTestCertificates(certDir_.path(), certs_, error)) << error;
    peer_ = std::make_unique<NodePeer>(
        std::string(RELVANE_SOURCE_DIR) + "/tests/interop/submit_peer.js",
        std::vector<std::string>{"--tls-cert", certs_.serverCert, "--tls-key", certs_.serverKey});
    const nlohmann::json listening = peer_->next(10000);
    if (listening.is_null() || !listening.contains("port")) {
      GTEST_SKIP() << "node or the npm package smpp is not installed (tests/interop: npm install)";
    }
    port_ = listening["port"].get<int>();
  }

  void TearDown() override {
    if (client_) client_->stop();
    if (loop_.joinable()) loop_.join();
  }

  void startClient(const std::string& caFile) {
    SubmitTiming timing;
    timing.reconnect.baseUs = 100000;
    timing.reconnect.capUs = 200000;
    timing.connectSpacingUs = 20000;
    client_ = std::make_unique<SMPPSubmitSMClient>(timing);
    client_->setResponseCallback([this](uint32_t seq, uint32_t status, const std::string& id) {
      std::lock_guard<std::mutex> guard(lock_);
      responses_[seq] = {status, id};
    });
    SMSCAccount account;
    account.smscId = 4;
    account.port = port_;
    account.systemId = "acme";
    account.password = "secret";
    account.useTls = true;
    account.tlsCaFile = caFile;
    client_->registerAccount(account, {"127.0.0.1"});
    loop_ = std::thread([this] { client_->runLoop(); });
  }

  TempDir certDir_;
  TestCertificates certs_;
  std::unique_ptr<NodePeer> peer_;
  int port_ = 0;
  std::unique_ptr<SMPPSubmitSMClient> client_;
  std::thread loop_;
  std::mutex lock_;
  std::map<uint32_t, std::pair<uint32_t, std::string>> responses_;  // guarded by lock_
};

TEST_F(NpmSMPPPeerTLS, RightCABindsAndSubmitsOverTLS) {
  startClient(certs_.caFile);
  const nlohmann::json session = peer_->nextEvent("session", 5000);
  ASSERT_FALSE(session.is_null()) << dir_.read("application.log");
  EXPECT_EQ(session["encrypted"], true);
  const nlohmann::json bind = peer_->nextEvent("bind", 5000);
  ASSERT_FALSE(bind.is_null());
  EXPECT_EQ(bind["system_id"], "acme");
  EXPECT_EQ(bind["password"], "secret");
  ASSERT_TRUE(TestSMSC::waitFor([&] { return client_->isReady(); }, 5000));

  SubmitMessage m;
  m.source_addr = "Relvane";
  m.system_id = "acme";
  m.destinations = {"4901"};
  m.short_message = "over TLS";
  const auto results = client_->sendSMSToSessionsForSystemId(m, "acme");
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].success) << results[0].error_message;
  ASSERT_EQ(results[0].message_ids.size(), 1u);

  const nlohmann::json submit = peer_->nextEvent("submit_sm", 5000);
  ASSERT_FALSE(submit.is_null());
  EXPECT_EQ(submit["dest"], "4901");
  EXPECT_EQ(submit["source"], "Relvane");
  EXPECT_EQ(submit["text"], "over TLS");
  EXPECT_EQ(submit["esm_class"], 0);
  EXPECT_EQ(submit["data_coding"], 0);
  const uint32_t seq = submit["seq"].get<uint32_t>();
  // The answer the npm server sent for this very PDU comes back for the submission it answered.
  EXPECT_EQ(results[0].message_ids[0], "pending_" + std::to_string(seq));
  ASSERT_TRUE(TestSMSC::waitFor([&] {
    std::lock_guard<std::mutex> guard(lock_);
    return responses_.count(seq) == 1;
  }));
  std::lock_guard<std::mutex> guard(lock_);
  EXPECT_EQ(responses_[seq], std::make_pair(0u, "np" + std::to_string(seq)));
  EXPECT_EQ(responses_.size(), 1u);
}

TEST_F(NpmSMPPPeerTLS, UnrelatedCANeverLetsABindThrough) {
  startClient(certs_.otherCAFile);
  // Two refused handshakes and nothing else: the client did try, tried again after its back-off,
  // and no session (so no bind) ever reached the server.
  for (int refused = 0; refused < 2; ++refused) {
    const nlohmann::json event = peer_->next(5000);
    ASSERT_FALSE(event.is_null()) << "handshakes refused so far: " << refused;
    ASSERT_EQ(event.value("event", ""), "tls_error") << event.dump();
  }
  EXPECT_FALSE(client_->isReady());
  EXPECT_EQ(client_->connectedSessionCount(), 0);
}

}  // namespace
