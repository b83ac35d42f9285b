// Shared by the receive-side tests that run the whole client: short timings, account entries for
// zelt.conf, and a fixture that writes the file into its own working directory and runs the loop.
//
// Thread safety: the fixture is used from the test thread; the loop runs on a thread it owns.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/host_list.h"
#include "smpp_rx/smpp_deliver_sm_client.h"
#include "support/temp_dir.h"

inline DeliverClientTiming fastDeliverTiming() {
  DeliverClientTiming timing;
  timing.reconnect.baseUs = 50000;
  timing.reconnect.capUs = 400000;
  timing.connectSpacingUs = 10000;
  timing.minRetryAfterTeardownUs = 50000;
  timing.unbindWaitUs = 100000;  // FakeSMSC never answers unbind: each stop spends this
  timing.webhookConnectTimeoutMs = 1000;
  timing.webhookTotalTimeoutMs = 3000;
  return timing;
}

// One "accounts" entry with one receiver slot per host; a null webhook is left out.
inline nlohmann::json receiverAccount(uint64_t smscId, int port, const std::string& systemId, nlohmann::json mo,
                                      nlohmann::json dlr) {
  nlohmann::json entry = {{"smscId", smscId},     {"host", "127.0.0.1"}, {"port", port},
                          {"systemId", systemId}, {"password", "pw"},    {"bindQuantityRxMin", 1}};
  if (!mo.is_null()) entry["webhookMo"] = std::move(mo);
  if (!dlr.is_null()) entry["webhookDlr"] = std::move(dlr);
  return entry;
}

class DeliverClientFixture : public TempWorkingDirTest {
 protected:
  void start(nlohmann::json accounts, std::vector<std::string> hosts = {"127.0.0.1"},
             DeliverClientTiming timing = fastDeliverTiming()) {
    hostList = hosts;
    hostCount = static_cast<int>(hosts.size());
    nlohmann::json config = {{"hosts", hosts}, {"accounts", std::move(accounts)}};
    ASSERT_TRUE(dir_.write("zelt.conf", config.dump()));
    client = std::make_unique<SMPPDeliverSMClient>(timing);
    loop = std::thread([this] { client->run(true, dir_.file("zelt.conf")); });
  }
  // Ends the loop; derived fixtures stop their stubs after calling this.
  void TearDown() override {
    if (client) {
      client->stopFlag = true;
      loop.join();
    }
  }

  std::unique_ptr<SMPPDeliverSMClient> client;
  std::thread loop;
};
