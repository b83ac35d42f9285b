#include "smpp_rx/smpp_deliver_sm_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "config/host_list.h"
#include "log/app_log.h"
#include "log/wall_clock.h"
#include "smpp_rx/deliver_client_fixture.h"
#include "smpp_rx/fake_smsc.h"
#include "smpp_rx/receipt_parse.h"
#include "smpp_rx/webhook_documents.h"
#include "support/http_stub.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json moWebhook(const HttpStub& stub) {
  return {{"url", stub.url("/mo")},
          {"headers", {{"X-Key", "abc"}, {"A-First", "1"}}},
          {"sourceAddress", "from"},
          {"destination_addr", "to"},
          {"shortMessage", "text"}};
}

json dlrWebhook(const HttpStub& stub) {
  return {{"url", stub.url("/dlr")}, {"msgid", "ignored"}, {"msgId", "id"},       {"statusNum", "status"},
          {"status_txt", "statusText"},  {"errorNum", "err"}, {"completionTs", "done"}};
}

class DeliverSMClientTest : public DeliverClientFixture {
 protected:
  void TearDown() override {
    DeliverClientFixture::TearDown();
    moStub.stop();
    dlrStub.stop();
  }
  // Waits for the bind of `systemId` and returns its connection.
  size_t boundConnection(const std::string& systemId) {
    int index = -1;
    waitUntil([&] { return (index = smsc.connectionOf(systemId)) >= 0; }, 5000ms);
    EXPECT_GE(index, 0) << systemId;
    // The loop may read the bind response a moment after the SMSC wrote it.
    waitUntil([&] { return client->sessionCount() > 0; }, 2000ms);
    std::this_thread::sleep_for(20ms);
    return static_cast<size_t>(std::max(index, 0));
  }
  void deliver(size_t connection, uint32_t sequence, uint8_t esmClass, uint8_t dataCoding, const std::string& text,
               std::vector<Tlv> tlvs = {}) {
    smsc.send(connection, kDeliverSM, sequence, FakeSMSC::deliverSMBody(esmClass, dataCoding, text, std::move(tlvs)));
  }

  FakeSMSC smsc;
  HttpStub moStub;
  HttpStub dlrStub;
};

TEST(ReconnectDelayTest, DefaultDelaysDoubleUpToTheCap) {
  const ReconnectBackoff rule = DeliverClientTiming{}.reconnect;
  const uint64_t expectedSeconds[] = {2, 4, 8, 16, 32, 64, 120, 120};
  for (uint64_t attempt = 1; attempt <= 8; ++attempt) {
    EXPECT_EQ(nominalReconnectWaitUs(rule, attempt), expectedSeconds[attempt - 1] * 1000000) << attempt;
  }
}

TEST_F(DeliverSMClientTest, MOInGSMIsPostedWithSortedHeadersAndAnsweredOnlyAfterTheWebhook) {
  StubResponse slow;
  slow.delay = 400ms;
  moStub.setResponse(slow);
  start(json::array({receiverAccount(1, smsc.port(), "rx1", moWebhook(moStub), nullptr)}));
  size_t connection = boundConnection("rx1");

  deliver(connection, 7, 0x00, 0, "hello");
  ASSERT_TRUE(moStub.waitForRequests(1, 3000ms));
  EXPECT_FALSE(smsc.waitFor(connection, kDeliverSMResp, 7, 200ms)) << "answered before the webhook returned";
  ReceivedPDU response;
  ASSERT_TRUE(smsc.waitFor(connection, kDeliverSMResp, 7, 3000ms, &response));
  EXPECT_EQ(response.header.commandStatus, 0u);
  EXPECT_EQ(response.body, std::vector<uint8_t>{0});

  StubRequest request = moStub.requests().at(0);
  EXPECT_EQ(request.target, "/mo");
  EXPECT_EQ(request.body, R"({"from":"447700900001","text":"hello","to":"12345"})");
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  auto contentType = std::find(names.begin(), names.end(), "Content-Type");
  ASSERT_NE(contentType, names.end());
  ASSERT_LE(contentType + 3, names.end());
  EXPECT_EQ(*(contentType + 1), "A-First");
  EXPECT_EQ(*(contentType + 2), "X-Key");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("X-Key"), "abc");
}

TEST_F(DeliverSMClientTest, MOInUCS2SkipsUserDataHeaderAndDecodesSurrogatePair) {
  start(json::array({receiverAccount(1, smsc.port(), "rx1", moWebhook(moStub), nullptr)}));
  size_t connection = boundConnection("rx1");
  const std::string ucs2("\x05\x00\x03\x2A\x02\x01\x00\x48\x00\xE9\xD8\x3D\xDE\x00", 14);
  deliver(connection, 8, 0x40, 8, ucs2);
  ASSERT_TRUE(smsc.waitFor(connection, kDeliverSMResp, 8, 3000ms));
  ASSERT_EQ(moStub.requestCount(), 1u);
  EXPECT_EQ(json::parse(moStub.requests()[0].body)["text"], "H\xC3\xA9\xF0\x9F\x98\x80");
}

TEST_F(DeliverSMClientTest, ReceiptsArePostedThenAnswered) {
  start(json::array({receiverAccount(1, smsc.port(), "rx1", moWebhook(moStub), dlrWebhook(dlrStub))}));
  size_t connection = boundConnection("rx1");
  struct Case {
    std::string text;
    std::vector<Tlv> tlvs;
    std::string id;
    int status;
    const char* statusText;
    int err;
    std::string done;  // "" = the queueing time
  };
  const Case cases[] = {
      {"id:MSG1 sub:001 dlvrd:001 submit date:2304151020 done date:230415103000004+ stat:DELIVRD err:000 text:x",
       {}, "MSG1", 2, "delivered", 0, "2023-04-15T09:30:00.000000+00:00"},
      {"id:MSG2 sub:001 dlvrd:000 submit date:2304151020 done date:2304151030 stat:DELIVRD err:000 text:x",
       {Tlv{kTlvReceiptedMessageId, 4, {'a', 'b', 'c', 0}}, Tlv{kTlvMessageState, 1, {5}},
        Tlv{kTlvNetworkErrorCode, 3, {3, 0, 0x22}}},
       "abc", 5, "undelivered", 34, ""},
      {"id:MSG3 sub:001 dlvrd:000 submit date:2304151020 done date:2304151030 stat:ENROUTE err:000 text:x",
       {}, "MSG3", 1, "pending", 0, ""},
      {"no receipt text here", {}, "", 0, "pending", 0, ""},
  };
  uint32_t sequence = 100;
  for (const Case& c : cases) {
    const uint64_t before = wallClockUs();
    deliver(connection, sequence, 0x04, 0, c.text, c.tlvs);
    ASSERT_TRUE(smsc.waitFor(connection, kDeliverSMResp, sequence, 3000ms)) << c.text;
    const uint64_t after = wallClockUs();
    ASSERT_EQ(dlrStub.requestCount(), sequence - 99u);
    json document = json::parse(dlrStub.requests().back().body);
    EXPECT_EQ(document["id"], c.id) << c.text;
    EXPECT_EQ(document["status"], c.status) << c.text;
    EXPECT_EQ(document["statusText"], c.statusText) << c.text;
    EXPECT_EQ(document["err"], c.err) << c.text;
    EXPECT_FALSE(document.contains("ignored"));
    if (!c.done.empty()) {
      EXPECT_EQ(document["done"], c.done);
    } else {
      const std::string done = document["done"];
      EXPECT_TRUE(done == formatCompletionTime(before) || done == formatCompletionTime(after)) << done;
    }
    ++sequence;
  }
  EXPECT_EQ(moStub.requestCount(), 0u);
}

TEST_F(DeliverSMClientTest, OtherEsmClassIsAcknowledgedButNotPostedAndUnbindIsAnswered) {
  start(json::array({receiverAccount(1, smsc.port(), "rx1", moWebhook(moStub), dlrWebhook(dlrStub))}));
  size_t connection = boundConnection("rx1");
  // SME delivery and user acknowledgements: answered, so that they free their place in the window.
  deliver(connection, 20, 0x08, 0, "x");
  deliver(connection, 21, 0x10, 0, "y");
  ASSERT_TRUE(smsc.waitFor(connection, kDeliverSMResp, 20, 2000ms));
  ASSERT_TRUE(smsc.waitFor(connection, kDeliverSMResp, 21, 2000ms));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(moStub.requestCount() + dlrStub.requestCount(), 0u);

  smsc.send(connection, kUnbind, 22);
  ASSERT_TRUE(smsc.waitFor(connection, kUnbindResp, 22, 2000ms));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(client->sessionCount(), 1u);  // the SMSC closes, not the client
}

TEST_F(DeliverSMClientTest, ReceiptWithoutDLRWebhookIsPostedAsMOAndAnsweredAfterThePost) {
  StubResponse slow;
  slow.delay = 300ms;
  moStub.setResponse(slow);
  start(json::array({receiverAccount(1, smsc.port(), "rx1", moWebhook(moStub), nullptr),
                     receiverAccount(2, smsc.port(), "bare", nullptr, nullptr)}));
  size_t connection = boundConnection("rx1");
  const std::string receipt = "id:1 sub:1 dlvrd:1 submit date:1 done date:1 stat:DELIVRD err:0 text:";
  deliver(connection, 30, 0x04, 0, receipt);
  ASSERT_TRUE(moStub.waitForRequests(1, 3000ms));
  EXPECT_FALSE(smsc.waitFor(connection, kDeliverSMResp, 30, 100ms)) << "answered before the webhook returned";
  EXPECT_TRUE(smsc.waitFor(connection, kDeliverSMResp, 30, 3000ms));
  EXPECT_EQ(json::parse(moStub.requests()[0].body)["text"], receipt);

  // Without any webhook the receipt stays with the SMSC.
  size_t bare = boundConnection("bare");
  deliver(bare, 31, 0x04, 0, receipt);
  EXPECT_FALSE(smsc.waitFor(bare, kDeliverSMResp, 31, 300ms));
  EXPECT_EQ(moStub.requestCount(), 1u);
}

TEST_F(DeliverSMClientTest, BareURLWebhookFailsWithLoggedExceptionAndIsStillAnswered) {
  start(json::array({receiverAccount(1, smsc.port(), "rx1", moStub.url("/mo"), nullptr)}));
  size_t connection = boundConnection("rx1");
  deliver(connection, 40, 0x00, 0, "hi");
  ASSERT_TRUE(smsc.waitFor(connection, kDeliverSMResp, 40, 3000ms));
  EXPECT_EQ(moStub.requestCount(), 0u);
  EXPECT_TRUE(waitUntil([&] { return dir_.read("application.log").find("Exception thrown") != std::string::npos; },
                        2000ms));
}

TEST_F(DeliverSMClientTest, FailedWebhookAnswerIsLoggedAsWarning) {
  StubResponse failing;
  failing.status = 503;
  moStub.setResponse(failing);
  start(json::array({receiverAccount(1, smsc.port(), "rx1", moWebhook(moStub), nullptr)}));
  size_t connection = boundConnection("rx1");
  deliver(connection, 45, 0x00, 0, "hi");
  ASSERT_TRUE(smsc.waitFor(connection, kDeliverSMResp, 45, 3000ms));
  const std::string expected = "WARNING SMPPDeliverSMClient::makeHTTPPOSTRequest Webhook post failed: response 503 from " +
                               moStub.url("/mo");
  EXPECT_TRUE(waitUntil([&] { return dir_.read("application.log").find(expected) != std::string::npos; }, 2000ms));
}

TEST_F(DeliverSMClientTest, HungMOWebhookDoesNotStopOtherSessions) {
  StubResponse hung;
  hung.delay = 2000ms;
  moStub.setResponse(hung);
  start(json::array({receiverAccount(1, smsc.port(), "slow", moWebhook(moStub), nullptr),
                     receiverAccount(2, smsc.port(), "fast", nullptr, dlrWebhook(dlrStub))}));
  size_t slow = boundConnection("slow");
  size_t fast = boundConnection("fast");
  ASSERT_TRUE(smsc.waitForBound(2, 3000ms));

  deliver(slow, 50, 0x00, 0, "stuck");
  ASSERT_TRUE(moStub.waitForRequests(1, 2000ms));
  smsc.send(fast, kEnquireLink, 51);
  smsc.send(slow, kEnquireLink, 52);
  deliver(fast, 53, 0x04, 0, "id:R sub:1 dlvrd:1 submit date:1 done date:1 stat:DELIVRD err:0 text:");
  EXPECT_TRUE(smsc.waitFor(fast, kEnquireLinkResp, 51, 500ms));
  EXPECT_TRUE(smsc.waitFor(slow, kEnquireLinkResp, 52, 500ms));
  EXPECT_TRUE(smsc.waitFor(fast, kDeliverSMResp, 53, 1000ms));
  EXPECT_FALSE(smsc.waitFor(slow, kDeliverSMResp, 50, 10ms));
  // The stuck message is answered once its webhook call has returned.
  EXPECT_TRUE(smsc.waitFor(slow, kDeliverSMResp, 50, 4000ms));
}

// An SMSC that keeps sending while every worker waits on a hung webhook: what is beyond the bound is
// refused for now (0x64, so the SMSC tries again later), nothing is taken and then dropped.
TEST_F(DeliverSMClientTest, DeliveriesBeyondTheQueueBoundAreRefusedForNow) {
  struct Case {
    const char* kind;
    uint8_t esmClass;
    bool receipt;
  };
  for (const Case& c : {Case{"MO", 0x00, false}, Case{"receipt", 0x04, true}}) {
    SCOPED_TRACE(c.kind);
    StubResponse hung;
    hung.delay = 1000ms;
    HttpStub& stub = c.receipt ? dlrStub : moStub;
    stub.setResponse(hung);
    DeliverClientTiming timing = fastDeliverTiming();
    timing.maxQueuedDeliveries = 2;
    start(json::array({receiverAccount(1, smsc.port(), c.kind, c.receipt ? nullptr : moWebhook(moStub),
                                       c.receipt ? dlrWebhook(dlrStub) : nullptr)}),
          {"127.0.0.1"}, timing);
    const size_t connection = boundConnection(c.kind);
    constexpr uint32_t kSent = 12;
    for (uint32_t sequence = 1; sequence <= kSent; ++sequence) {
      deliver(connection, sequence, c.esmClass, 0,
              c.receipt ? "id:R sub:1 dlvrd:1 submit date:1 done date:1 stat:DELIVRD err:0 text:" : "hi");
    }
    // The refusals come at once, long before the first post returns.
    ReceivedPDU refusal;
    EXPECT_TRUE(smsc.waitFor(connection, kDeliverSMResp, 0, 500ms, &refusal));
    EXPECT_EQ(refusal.header.commandStatus, kStatusReceiverTemporaryError);
    size_t refused = 0;
    size_t taken = 0;
    for (uint32_t sequence = 1; sequence <= kSent; ++sequence) {
      ReceivedPDU answer;
      ASSERT_TRUE(smsc.waitFor(connection, kDeliverSMResp, sequence, 5000ms, &answer)) << sequence;
      (answer.header.commandStatus == 0 ? taken : refused) += 1;
    }
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(stub.requestCount(), taken);
    if (c.receipt) {
      EXPECT_EQ(client->dlrWorkerStats().queueSize, 0u);
    }
    EXPECT_NE(dir_.read("application.log").find("refused with status 0x64: 2 "), std::string::npos);
    DeliverClientFixture::TearDown();
    client.reset();
    stub.setResponse(StubResponse{});
  }
}

// MO messages still queued when their link drops are not posted: the SMSC got no answer for them
// and delivers them again on the next bind, so a post now would make the endpoint see them twice.
TEST_F(DeliverSMClientTest, QueuedMOMessagesOfALinkThatDroppedAreNotPosted) {
  StubResponse hung;
  hung.delay = 1000ms;
  moStub.setResponse(hung);
  start(json::array({receiverAccount(1, smsc.port(), "rx1", moWebhook(moStub), nullptr)}));
  const size_t connection = boundConnection("rx1");
  constexpr uint32_t kSent = 12;
  for (uint32_t sequence = 1; sequence <= kSent; ++sequence) deliver(connection, sequence, 0x00, 0, "hi");
  // Every worker has taken one and waits on the endpoint; the rest are queued.
  ASSERT_TRUE(moStub.waitForRequests(1, 2000ms));
  std::this_thread::sleep_for(200ms);
  const size_t inFlight = moStub.requestCount();
  ASSERT_LT(inFlight, kSent);
  smsc.closeConnection(connection);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(moStub.requestCount(), inFlight);
  EXPECT_NE(dir_.read("application.log").find("closed before its MO message was posted"), std::string::npos);
}

// PDUs that arrived together and were left in the read buffer when one pass's read time ran out
// are read on the next pass, not once the SMSC sends again: one waiting for our answers sends
// nothing, and the session would end as "incomplete" with those answers never sent.
TEST_F(DeliverSMClientTest, PDUsLeftInTheBufferByTheReadBoundAreReadOnTheNextPass) {
  DeliverClientTiming timing = fastDeliverTiming();
  timing.readBoundUs = 100;
  timing.pduReadTimeoutUs = 3000000;
  start(json::array({receiverAccount(1, smsc.port(), "rx1", nullptr, nullptr)}), {"127.0.0.1"}, timing);
  const size_t connection = boundConnection("rx1");
  constexpr uint32_t kSent = 2000;
  smsc.sendMany(connection, kEnquireLink, 1, kSent);
  EXPECT_TRUE(smsc.waitFor(connection, kEnquireLinkResp, kSent, 1500ms));
  EXPECT_EQ(smsc.connectionCount(), connection + 1) << "the session did not end";
}

TEST_F(DeliverSMClientTest, RefusedBindIsRetried) {
  smsc.queueBindStatus(0x0D);
  start(json::array({receiverAccount(1, smsc.port(), "rx1", nullptr, nullptr)}));
  ASSERT_TRUE(smsc.waitForBound(1, 5000ms));
  EXPECT_GE(smsc.connectionCount(), 2u);
}

TEST_F(DeliverSMClientTest, ClosedConnectionIsReopened) {
  start(json::array({receiverAccount(1, smsc.port(), "rx1", nullptr, nullptr)}));
  size_t connection = boundConnection("rx1");
  smsc.closeConnection(connection);
  EXPECT_TRUE(smsc.waitForBound(2, 5000ms));
}

TEST_F(DeliverSMClientTest, EachHostGetsItsReceiverSlots) {
  json entry = receiverAccount(3, smsc.port(), "rx3", nullptr, nullptr);
  entry["bindQuantityRxMin"] = 2;
  start(json::array({entry}), {"127.0.0.1", "localhost"});
  ASSERT_TRUE(smsc.waitForBound(4, 5000ms));
  EXPECT_EQ(client->slotCount(), 4u);
  EXPECT_TRUE(waitUntil([&] { return client->sessionCount() == 4; }, 2000ms));
}

// The slot index lives in the low 8 bits of the slot key: a 257th slot would take the key of the
// next account's first slot.
TEST(DeliverSMClientSlots, AnAccountNeverTakesTheNextAccountsSlotKeys) {
  const std::vector<std::string> savedHosts = hostList;
  hostList = {"127.0.0.1", "127.0.0.2"};
  {
    SMPPDeliverSMClient client;
    SMSCAccount many;
    many.smscId = 7;
    many.bindQuantityRxMin = 200;  // 400 asked, 256 fit the key
    client.addAccount(many);
    EXPECT_EQ(client.slotCount(), 256u);
    SMSCAccount next;
    next.smscId = 8;
    next.bindQuantityRxMin = 1;
    client.addAccount(next);
    EXPECT_EQ(client.slotCount(), 258u);
  }
  hostList = savedHosts;
}

TEST_F(DeliverSMClientTest, PrintStatsWritesItsLinesInOrder) {
  start(json::array({receiverAccount(1, smsc.port(), "rx1", nullptr, nullptr)}));
  boundConnection("rx1");
  client->printStats();
  flushLog();
  const std::string log = dir_.read("application.log");
  const std::string prefix = " INFO SMPPDeliverSMClient::printStats ";
  std::vector<std::string> lines;
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    const size_t from = at + prefix.size();
    lines.push_back(log.substr(from, log.find('\n', from) - from));
  }
  ASSERT_GE(lines.size(), 4u) << log;
  EXPECT_EQ(lines[0], "== SMPPDeliverSMClient ==");
  EXPECT_EQ(lines[1], "DLR Workers: 4/4 (min: 2, max: 16)");
  EXPECT_EQ(lines[2], "DLR Queue Size: 0");
  EXPECT_EQ(lines[3], "Active Sessions: 1");
}

TEST_F(DeliverSMClientTest, NoConfigurationEndsTheLoop) {
  SMPPDeliverSMClient lonely(fastDeliverTiming());
  lonely.run(true, dir_.file("missing.conf"));
  lonely.run(false, "");
  EXPECT_EQ(lonely.sessionCount(), 0u);
}

}  // namespace
