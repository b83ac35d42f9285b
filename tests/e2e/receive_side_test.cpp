// The built binary's receive side against the SMSC simulator: the gateway binds a receiver to the
// simulator, mobile-originated messages injected there arrive at the MO webhook as JSON documents,
// the simulator sees each deliver_sm answered, and SIGTERM still ends the service cleanly while
// its sessions are up; a session stalled in the middle of a PDU is replaced. Every port is picked by
// the system.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "e2e/json_exchange.h"
#include "http/raw_http_client.h"
#include "support/child_process.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kBound = 15s;  // generous for the sanitizer build on a busy machine
constexpr const char* kSystemId = "relvane-rx";

// Every JSON line of the simulator's record with this command name.
std::vector<json> recorded(const std::string& recordText, const std::string& command) {
  std::vector<json> lines;
  std::istringstream in(recordText);
  for (std::string line; std::getline(in, line);) {
    json entry = json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("command", "") == command) lines.push_back(entry);
  }
  return lines;
}

class ReceiveSideProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    ChildOptions sim;
    sim.program = RELVANE_SMSC_SIM;
    sim.args = {"--port",       "0", "--control-port",     "0",  "--any-account", "--ports-file",
                dir_.file("ports.json"), "--record", dir_.file("record.jsonl"), "--rate-interval-ms", "0"};
    sim.workingDirectory = dir_.path();
    sim_ = std::make_unique<ChildProcess>(sim);
    ASSERT_TRUE(waitUntil([&] { return dir_.exists("ports.json"); }, kBound)) << sim_->stderrText();
    const json ports = json::parse(dir_.read("ports.json"));
    smppPort_ = ports["smpp_port"];
    controlPort_ = ports["control_port"];
  }
  void TearDown() override {
    if (gateway_ && gateway_->running()) {
      gateway_->sendSignal(SIGKILL);
      gateway_->waitForExit(kBound);
    }
    if (sim_) {
      sim_->sendSignal(SIGTERM);
      sim_->waitForExit(kBound);
    }
    webhook_.stop();
  }

  void startGateway(const std::map<std::string, std::string>& env = {}) {
    const json account = {
        {"smscId", 1},
        {"port", smppPort_},
        {"systemId", kSystemId},
        {"password", "pw"},
        {"bindQuantityTxMin", 1},
        {"bindQuantityRxMin", 1},
        {"webhookMo",
         {{"url", webhook_.url("/mo")},
          {"headers", {{"X-Token", "t1"}}},
          {"sourceAddress", "from"},
          {"destinationAddr", "to"},
          {"shortMessage", "text"}}},
        {"webhookDlr", {{"url", webhook_.url("/dlr")}, {"msgId", "id"}, {"statusTxt", "status"}}}};
    const json config = {{"hosts", {"127.0.0.1"}}, {"accounts", {account}}};
    ASSERT_TRUE(dir_.write("zelt.conf", config.dump()));
    ChildOptions options;
    options.program = RELVANE_BINARY;
    options.workingDirectory = dir_.path();
    httpPort_ = unusedLocalPort();
    options.env = {{"RELVANE_PUBLIC_IP_URL", addressService_.url("/ip")},
                   {"RELVANE_HTTP_PORT", std::to_string(httpPort_)},
                   {"RELVANE_FORWARD_URL", "http://127.0.0.1:" + std::to_string(unusedLocalPort())}};
    for (const auto& [name, value] : env) options.env[name] = value;
    gateway_ = std::make_unique<ChildProcess>(options);
  }

  // The simulator's open sessions of our account in `mode`.
  size_t sessionsIn(const std::string& mode) {
    const auto [status, sessions] = jsonExchange(controlPort_, "GET", "/sessions");
    size_t count = 0;
    if (status != 200 || !sessions.is_array()) return 0;
    for (const json& s : sessions) count += s.value("system_id", "") == kSystemId && s.value("mode", "") == mode;
    return count;
  }

  // The simulator's id of our account's open session in `mode`; 0 when there is none.
  uint64_t sessionIdIn(const std::string& mode) {
    const auto [status, sessions] = jsonExchange(controlPort_, "GET", "/sessions");
    if (status != 200 || !sessions.is_array()) return 0;
    for (const json& s : sessions) {
      if (s.value("system_id", "") == kSystemId && s.value("mode", "") == mode) return s.value("session", 0);
    }
    return 0;
  }

  TempDir dir_;
  HttpStub addressService_{StubResponse(200, "203.0.113.7\n")};
  HttpStub webhook_;
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> gateway_;
  int smppPort_ = 0;
  int controlPort_ = 0;
  int httpPort_ = 0;
};

TEST_F(ReceiveSideProcessTest, MOMessagesReachTheWebhookAndAreAnsweredThenSIGTERMIsClean) {
  startGateway();
  ASSERT_TRUE(waitUntil([&] { return sessionsIn("receiver") == 1 && sessionsIn("transmitter") == 1; }, kBound))
      << gateway_->stdoutText();

  struct Case {
    json injected;
    json expected;
  };
  // The UCS-2 message loses its user-data header; the GSM one keeps the bytes as sent.
  const Case cases[] = {
      {{{"source_addr", "447700900001"}, {"destination_addr", "5500"}, {"text", "Hello gateway"}},
       {{"from", "447700900001"}, {"to", "5500"}, {"text", "Hello gateway"}}},
      {{{"source_addr", "447700900002"},
        {"destination_addr", "5501"},
        {"text", "Zażółć 😀"},
        {"encoding", "ucs2"},
        {"udh_hex", "0500032a0201"}},
       {{"from", "447700900002"}, {"to", "5501"}, {"text", "Zażółć 😀"}}},
  };
  std::vector<uint32_t> sequences;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.injected.dump());
    json body = c.injected;
    body["system_id"] = kSystemId;
    const auto [status, answer] = jsonExchange(controlPort_, "POST", "/mo", body);
    ASSERT_EQ(status, 200) << answer.dump();
    sequences.push_back(answer["sequence_number"]);
    ASSERT_TRUE(webhook_.waitForRequests(sequences.size(), kBound)) << gateway_->stdoutText();
    const StubRequest request = webhook_.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/mo");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("X-Token"), "t1");
    EXPECT_EQ(json::parse(request.body, nullptr, false), c.expected) << request.body;
  }

  ASSERT_TRUE(waitUntil(
      [&] {
        const auto [status, counters] = jsonExchange(controlPort_, "GET", "/counters");
        return status == 200 && counters.value("deliver_sm_resp_received", 0) == 2;
      },
      kBound));

  ASSERT_TRUE(gateway_->sendSignal(SIGTERM));
  ASSERT_TRUE(gateway_->waitForExit(kBound)) << gateway_->stdoutText();
  EXPECT_EQ(describeExit(gateway_->exitStatus()), "exit 0") << gateway_->stdoutText();
  const std::string out = gateway_->stdoutText();
  EXPECT_NE(out.find("INFO SMPPDeliverSMClient::printStats Active Sessions: 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Stopped Quillomar"), std::string::npos) << out;
  EXPECT_EQ(webhook_.requestCount(), 2u) << "nothing was posted twice";

  // The record is flushed once the simulator has stopped.
  sim_->sendSignal(SIGTERM);
  ASSERT_TRUE(sim_->waitForExit(kBound));
  const std::vector<json> responses = recorded(dir_.read("record.jsonl"), "deliver_sm_resp");
  ASSERT_EQ(responses.size(), sequences.size()) << dir_.read("record.jsonl");
  // Each MO is answered by the worker that posted it, so two answers may leave in either order.
  std::vector<json> answered;
  for (const json& response : responses) {
    answered.push_back(response["sequence_number"]);
    EXPECT_EQ(response["command_status"], 0);
    EXPECT_EQ(response["system_id"], kSystemId);
  }
  std::vector<json> expected(sequences.begin(), sequences.end());
  std::sort(answered.begin(), answered.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(answered, expected);
}

// A message submitted through the API with registered delivery comes back from the simulator as a
// receipt on the receiver session; the DLR webhook gets it under the API's message id, and the
// receipt is answered.
TEST_F(ReceiveSideProcessTest, ReceiptOfARegisteredSubmissionReachesTheDLRWebhook) {
  startGateway();
  // The simulator lists a session once it has answered the bind; the gateway submits once it has
  // read that answer.
  ASSERT_TRUE(waitUntil(
      [&] {
        return sessionsIn("receiver") == 1 && sessionsIn("transmitter") == 1 &&
               jsonExchange(httpPort_, "GET", "/v1/health").second.value("status", "") == "healthy";
      },
      kBound))
      << gateway_->stdoutText();

  // "relvane-rx:pw" in base64.
  const auto [status, answer] =
      jsonExchange(httpPort_, "POST", "/v1/sms/submit",
              {{"from", "5500"}, {"to", "447700900009"}, {"text", "receipt please"}, {"registered_delivery", 1}},
              "Authorization: Basic cmVsdmFuZS1yeDpwdw==\r\n");
  ASSERT_EQ(status, 200) << answer.dump();
  ASSERT_EQ(answer.value("success", false), true) << answer.dump();
  const std::string messageId = answer["destinations"][0]["message_ids"][0];

  ASSERT_TRUE(waitUntil(
      [&] {
        for (const StubRequest& r : webhook_.requests()) {
          if (r.target == "/dlr") return true;
        }
        return false;
      },
      kBound))
      << gateway_->stdoutText();
  for (const StubRequest& r : webhook_.requests()) {
    if (r.target != "/dlr") continue;
    EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"id", messageId}, {"status", "delivered"}})) << r.body;
  }
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto [code, counters] = jsonExchange(controlPort_, "GET", "/counters");
        return code == 200 && counters.value("deliver_sm_resp_received", 0) == 1;
      },
      kBound));
}

// A peer that stops in the middle of a PDU: the gateway gives the session up once the (shortened)
// bound has passed, says so, binds again, and both directions work on the new sessions.
TEST_F(ReceiveSideProcessTest, PartialPDUEndsTheSessionAndTheGatewayBindsAgain) {
  startGateway({{"RELVANE_PDU_READ_TIMEOUT_MS", "1000"}});
  ASSERT_TRUE(
      waitUntil([&] { return sessionsIn("receiver") == 1 && sessionsIn("transmitter") == 1; }, kBound))
      << gateway_->stdoutText();

  struct Case {
    const char* mode;
    int bytes;
    const char* held;  // the end of the gateway's warning
  };
  const Case cases[] = {{"receiver", 16, "16 of 64 PDU bytes held - closing session"},
                        {"transmitter", 7, "7 of 16 header bytes held - closing session"}};
  const std::string where = "relvane-rx (127.0.0.1:" + std::to_string(smppPort_) + "): ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const uint64_t stalled = sessionIdIn(c.mode);
    ASSERT_NE(stalled, 0u);
    const auto [status, answer] = jsonExchange(controlPort_, "POST", "/stall",
                                          {{"system_id", kSystemId}, {"mode", c.mode}, {"bytes", c.bytes}});
    ASSERT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer.value("session", 0u), stalled);

    const std::string warning = where + c.held;
    ASSERT_TRUE(waitUntil([&] { return gateway_->stdoutText().find(warning) != std::string::npos; }, kBound))
        << gateway_->stdoutText();
    // A session that ended early is retried within a few seconds, so the old one is gone and a new one bound.
    ASSERT_TRUE(waitUntil(
        [&] {
          const uint64_t current = sessionIdIn(c.mode);
          return current != 0 && current != stalled;
        },
        std::chrono::seconds(8)))
        << gateway_->stdoutText();
    const std::string out = gateway_->stdoutText();
    const size_t end = out.find(warning);
    const size_t begin = out.rfind('\n', end) + 1;  // npos + 1 is 0: the first line
    EXPECT_NE(out.substr(begin, end - begin).find(" WARNING SMPPSession::timedCheck Incomplete PDU for "),
              std::string::npos)
        << out;
  }

  const auto [moStatus, moAnswer] = jsonExchange(controlPort_, "POST", "/mo",
                                            {{"system_id", kSystemId},
                                             {"source_addr", "447700900003"},
                                             {"destination_addr", "5502"},
                                             {"text", "again"}});
  ASSERT_EQ(moStatus, 200) << moAnswer.dump();
  ASSERT_TRUE(webhook_.waitForRequests(1, kBound)) << gateway_->stdoutText();
  EXPECT_EQ(json::parse(webhook_.requests().back().body, nullptr, false),
            (json{{"from", "447700900003"}, {"to", "5502"}, {"text", "again"}}));

  const auto [submitStatus, submitAnswer] = jsonExchange(
      httpPort_, "POST", "/v1/sms/submit", {{"from", "5500"}, {"to", "447700900010"}, {"text", "still here"}},
      "Authorization: Basic cmVsdmFuZS1yeDpwdw==\r\n");
  ASSERT_EQ(submitStatus, 200) << submitAnswer.dump();
  EXPECT_EQ(submitAnswer.value("success", false), true) << submitAnswer.dump();
}

}  // namespace
