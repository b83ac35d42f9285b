// The receive client towards a misbehaving or refusing SMSC: requests it does not serve get a
// generic_nack, a deliver_sm that does not parse is refused, stray responses change nothing, refused
// binds back off, and sessions it ends (account down, stop) are unbound first within a bound.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "log/app_log.h"
#include "smpp_rx/deliver_client_fixture.h"
#include "smpp_rx/fake_smsc.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
constexpr uint64_t kMs = 1000;

DeliverClientTiming reconnectTiming(uint64_t baseUs, uint64_t capUs) {
  DeliverClientTiming timing = fastDeliverTiming();
  timing.reconnect.baseUs = baseUs;
  timing.reconnect.capUs = capUs;
  timing.jitter = [](uint64_t, uint64_t high) { return high; };
  return timing;
}

class DeliverReconnect : public DeliverClientFixture {
 protected:
  void startBound(DeliverClientTiming timing) {
    start(json::array({receiverAccount(1, smsc.port(), "rx1", nullptr, nullptr)}), {"127.0.0.1"}, timing);
    ASSERT_TRUE(smsc.waitForBound(1, 5000ms));
    ASSERT_TRUE(waitUntil([&] { return client->sessionCount() == 1; }, 2000ms));
    std::this_thread::sleep_for(20ms);  // the loop may read the bind response a moment later
  }
  SMSCAccount account(bool adminDown) {
    SMSCAccount a;
    a.smscId = 1;
    a.host = "127.0.0.1";
    a.port = smsc.port();
    a.systemId = "rx1";
    a.password = "pw";
    a.bindQuantityRxMin = 1;
    a.adminDown = adminDown;
    return a;
  }

  FakeSMSC smsc;
};

TEST_F(DeliverReconnect, UnservedRequestsAreNackedBadDeliverSMRefusedAndStrayResponsesIgnored) {
  startBound(fastDeliverTiming());
  struct Request {
    const char* name;
    uint32_t commandId;
  };
  const Request unserved[] = {{"query_sm", 0x00000003}, {"submit_sm", kSubmitSM}, {"data_sm", 0x00000103},
                              {"made-up", 0x0000ABCD}};
  uint32_t sequence = 40;
  for (const Request& r : unserved) {
    SCOPED_TRACE(r.name);
    smsc.send(0, r.commandId, ++sequence);
    ReceivedPDU nack;
    ASSERT_TRUE(smsc.waitFor(0, kGenericNack, sequence, 2000ms, &nack));
    EXPECT_EQ(nack.header.commandStatus, kStatusInvalidCommandId);
    EXPECT_TRUE(nack.body.empty());
  }

  const std::vector<std::vector<uint8_t>> malformed = {{}, {0x00}, {'C', 'M', 'T', 0, 1, 1}};
  for (const auto& body : malformed) {
    SCOPED_TRACE(body.size());
    smsc.send(0, kDeliverSM, ++sequence, body);
    ReceivedPDU response;
    ASSERT_TRUE(smsc.waitFor(0, kDeliverSMResp, sequence, 2000ms, &response));
    EXPECT_NE(response.header.commandStatus, kStatusOk);
    EXPECT_EQ(response.header.commandStatus, kStatusReceiverPermanentError);
  }

  // Responses to nothing the receiver asked: no answer, and the session carries on.
  smsc.send(0, kSubmitSMResp, 900);
  smsc.send(0, kGenericNack, 901);
  smsc.send(0, kEnquireLink, 902);
  ASSERT_TRUE(smsc.waitFor(0, kEnquireLinkResp, 902, 2000ms));
  EXPECT_FALSE(smsc.waitFor(0, kGenericNack, 900, 0ms));
  EXPECT_FALSE(smsc.waitFor(0, kGenericNack, 901, 0ms));
  EXPECT_EQ(client->sessionCount(), 1u);
  flushLog();
  const std::string log = dir_.read("application.log");
  EXPECT_NE(log.find("WARNING SMPPDeliverSMClient::run DeliverSM 0x100 seqno=45 refused with status 0x65"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Unexpected response 0x80000004 0x100 seqno=900 status=0x0 ignored"), std::string::npos) << log;
}

TEST_F(DeliverReconnect, RefusedBindsAreRetriedOnAGrowingBackOff) {
  for (int i = 0; i < 50; ++i) smsc.queueBindStatus(kStatusBindFailed);
  // Waits of 100, 200, 400, 800, 800 ms: about six connections in three seconds, where a wait that
  // started again after every successful connect would have given some twenty-five.
  start(json::array({receiverAccount(1, smsc.port(), "rx1", nullptr, nullptr)}), {"127.0.0.1"},
        reconnectTiming(100 * kMs, 800 * kMs));
  std::this_thread::sleep_for(3000ms);
  EXPECT_GE(smsc.connectionCount(), 3u);
  EXPECT_LE(smsc.connectionCount(), 8u);
  EXPECT_EQ(smsc.boundCount(), 0u);
}

TEST_F(DeliverReconnect, AccountTakenDownIsUnboundAndItsSlotWaitsForTheClose) {
  DeliverClientTiming timing = reconnectTiming(20 * kMs, 40 * kMs);
  timing.unbindWaitUs = 800 * kMs;
  startBound(timing);
  client->addAccount(account(true));
  ASSERT_TRUE(smsc.waitFor(0, kUnbind, 0, 2000ms));  // never answered by this SMSC
  client->addAccount(account(false));
  // Up again, but the slot's socket is still unbinding: no second connection until it closes.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(smsc.connectionCount(), 1u);
  ASSERT_TRUE(waitUntil([&] { return smsc.connectionCount() == 2; }, 3000ms));
  EXPECT_TRUE(smsc.waitForBound(2, 2000ms));
}

TEST_F(DeliverReconnect, StopUnbindsAndWaitsNoLongerThanTheBound) {
  DeliverClientTiming timing = fastDeliverTiming();
  timing.unbindWaitUs = 400 * kMs;
  startBound(timing);
  const auto before = std::chrono::steady_clock::now();
  client->stopFlag = true;
  loop.join();
  const auto took = std::chrono::steady_clock::now() - before;
  client.reset();
  EXPECT_TRUE(smsc.waitFor(0, kUnbind, 0, 1000ms));
  // This SMSC never answers unbind: the whole bound is spent, and not much more.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 1200ms);
}

}  // namespace
