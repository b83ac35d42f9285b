// The submit client against an independent SMPP server: the npm "smpp" package, run by
// tests/interop/submit_peer.js. Skipped when node or that package is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "smpp_tx/smpp_submit_sm_client.h"
#include "smpp_tx/test_smsc.h"
#include "support/node_peer.h"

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

}  // namespace
