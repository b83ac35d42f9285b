// The receive side against an independent SMPP server: the npm "smpp" package, run by
// tests/interop/receive_peer.js. It binds our receiver, sends an MO message in GSM and in UCS-2,
// a delivery receipt with its optional parameters and an enquire_link. Each webhook holds its
// answer until the test releases it, so a deliver_sm_resp that overtook the webhook shows. Once
// more with the package as a TLS-only server. Skipped when node or that package is not installed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "smpp_rx/deliver_client_fixture.h"
#include "support/http_stub.h"
#include "support/node_peer.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kEventWaitMs = 5000;

class NpmPeerReceiveTest : public DeliverClientFixture {
 protected:
  void SetUp() override {
    // Every webhook request waits here until the test lets it through (or a bound passes).
    webhook.setHandler([this](const StubRequest&) {
      waitUntil([this] { return released.load() > 0; }, 5000ms, 5ms);
      if (released.load() > 0) released.fetch_sub(1);
      return StubResponse(200, "ok");
    });
  }
  void TearDown() override {
    released.store(1000);
    DeliverClientFixture::TearDown();
    webhook.stop();
  }

  // Starts receive_peer.js with `args`; its port, or 0 when node or the package is missing.
  int startPeer(const std::vector<std::string>& args = {}) {
    peer =
        std::make_unique<NodePeer>(std::string(RELVANE_SOURCE_DIR) + "/tests/interop/receive_peer.js", args);
    const json listening = peer->next(10000);
    return listening.is_object() && listening.contains("port") ? listening["port"].get<int>() : 0;
  }

  // Sends `command` to the peer, waits for the webhook request, checks that the deliver_sm is not
  // answered while the webhook holds its answer, then releases it; returns the posted document.
  json deliverAndRelease(const std::string& command, uint32_t* sequence) {
    const size_t before = webhook.requestCount();
    EXPECT_TRUE(peer->send(command));
    const json sent = peer->nextEvent("sent", kEventWaitMs);
    EXPECT_FALSE(sent.is_null()) << command;
    if (sent.is_null()) return nullptr;
    *sequence = sent["seq"].get<uint32_t>();
    EXPECT_TRUE(webhook.waitForRequests(before + 1, 5000ms)) << command;
    EXPECT_TRUE(peer->nextEvent("deliver_sm_resp", 300).is_null())
        << command << ": answered before the webhook";
    released.fetch_add(1);
    return json::parse(webhook.requests().at(before).body, nullptr, false);
  }

  std::unique_ptr<NodePeer> peer;
  HttpStub webhook;
  std::atomic<int> released{0};
};

TEST_F(NpmPeerReceiveTest, BindMOReceiptAndEnquireLink) {
  const int port = startPeer();
  if (port == 0) GTEST_SKIP() << "node or the npm package smpp is not installed (tests/interop: npm install)";
  const json mo = {{"url", webhook.url("/mo")}, {"sourceAddress", "from"}, {"destinationAddr", "to"},
                   {"shortMessage", "text"}};
  const json dlr = {{"url", webhook.url("/dlr")}, {"sourceAddress", "from"},    {"destinationAddr", "to"},
                    {"msgId", "id"},              {"statusNum", "status"},      {"statusTxt", "statusText"},
                    {"errorNum", "err"},          {"completionTs", "completedAt"}};
  start(json::array({receiverAccount(5, port, "rxpeer", mo, dlr)}));

  const json bind = peer->nextEvent("bind", kEventWaitMs);
  ASSERT_FALSE(bind.is_null());
  EXPECT_EQ(bind["command"], "bind_receiver");
  EXPECT_EQ(bind["system_id"], "rxpeer");
  EXPECT_EQ(bind["password"], "pw");
  EXPECT_EQ(bind["interface_version"], 0x34);
  ASSERT_TRUE(waitUntil([&] { return client->sessionCount() == 1; }, 2000ms));

  struct Case {
    const char* command;
    const char* path;
    json document;
  };
  const Case cases[] = {
      {"mo", "/mo", {{"from", "447700900001"}, {"to", "12345"}, {"text", "hello from the handset"}}},
      {"mo_ucs2", "/mo", {{"from", "447700900002"}, {"to", "12345"}, {"text", "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80"}}},
      // The optional parameters win over the receipt text; the done date carries a +1 h offset.
      {"receipt",
       "/dlr",
       {{"from", "12345"},
        {"to", "447700900003"},
        {"id", "np77-tlv"},
        {"status", 2},
        {"statusText", "delivered"},
        {"err", 0x22},
        {"completedAt", "2023-04-15T09:30:00.000000+00:00"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    uint32_t sequence = 0;
    const json posted = deliverAndRelease(c.command, &sequence);
    EXPECT_EQ(posted, c.document);
    EXPECT_EQ(webhook.requests().back().target, c.path);
    const json response = peer->nextEvent("deliver_sm_resp", kEventWaitMs);
    ASSERT_FALSE(response.is_null());
    EXPECT_EQ(response["seq"], sequence);
    EXPECT_EQ(response["status"], 0);
  }

  ASSERT_TRUE(peer->send("enquire"));
  const json sent = peer->nextEvent("sent", kEventWaitMs);
  const json answer = peer->nextEvent("enquire_link_resp", kEventWaitMs);
  ASSERT_FALSE(sent.is_null());
  ASSERT_FALSE(answer.is_null());
  EXPECT_EQ(answer["seq"], sent["seq"]);
  EXPECT_EQ(answer["status"], 0);
  EXPECT_EQ(client->sessionCount(), 1u);
}

TEST_F(NpmPeerReceiveTest, MOOverTLS) {
  std::signal(SIGPIPE, SIG_IGN);  // as the service does: a TLS write to a vanished peer is EPIPE
  TempDir certDir;
  TestCertificates certs;
  std::string error;
  ASSERT_TRUE(makeTestCertificates(certDir.path(), certs, error)) << error;
  const int port = startPeer({"--tls-cert", certs.serverCert, "--tls-key", certs.serverKey});
  if (port == 0) GTEST_SKIP() << "node or the npm package smpp is not installed (tests/interop: npm install)";
  const json mo = {{"url", webhook.url("/mo")}, {"sourceAddress", "from"}, {"destinationAddr", "to"},
                   {"shortMessage", "text"}};
  json account = receiverAccount(6, port, "rxtls", mo, nullptr);
  account["useTls"] = true;
  account["tlsCaFile"] = certs.caFile;
  start(json::array({account}));

  const json session = peer->nextEvent("session", kEventWaitMs);
  ASSERT_FALSE(session.is_null()) << dir_.read("application.log");
  EXPECT_EQ(session["encrypted"], true);
  const json bind = peer->nextEvent("bind", kEventWaitMs);
  ASSERT_FALSE(bind.is_null());
  EXPECT_EQ(bind["command"], "bind_receiver");
  EXPECT_EQ(bind["system_id"], "rxtls");
  ASSERT_TRUE(waitUntil([&] { return client->sessionCount() == 1; }, 2000ms));

  uint32_t sequence = 0;
  const json posted = deliverAndRelease("mo", &sequence);
  EXPECT_EQ(posted, json({{"from", "447700900001"}, {"to", "12345"}, {"text", "hello from the handset"}}));
  const json response = peer->nextEvent("deliver_sm_resp", kEventWaitMs);
  ASSERT_FALSE(response.is_null());
  EXPECT_EQ(response["seq"], sequence);
  EXPECT_EQ(response["status"], 0);
}

}  // namespace
