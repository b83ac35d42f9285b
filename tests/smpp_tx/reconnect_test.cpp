// The submit client's reconnects: refused binds back off instead of repeating every few seconds,
// "already bound" waits the cap, a slot is never connected twice while its handshake runs, and
// stop() unbinds every bound session within its bound. Counted on the simulator's counters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "log/app_log.h"
#include "smpp_tx/smpp_submit_sm_client.h"
#include "smpp_tx/test_smsc.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using std::chrono::milliseconds;
constexpr uint64_t kMs = 1000;
constexpr auto kBound = milliseconds(10000);

// GET /counters on the simulator's control port; null when it did not answer.
nlohmann::json simulatorCounters(int controlPort) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(controlPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /counters HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char chunk[4096];
    for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<size_t>(n));
  }
  if (fd >= 0) close(fd);
  const size_t bodyAt = answer.find("\r\n\r\n");
  if (bodyAt == std::string::npos) return nullptr;
  return nlohmann::json::parse(answer.substr(bodyAt + 4), nullptr, false);
}

SubmitTiming shortTiming(uint64_t baseUs, uint64_t capUs) {
  SubmitTiming timing;
  timing.reconnect.baseUs = baseUs;
  timing.reconnect.capUs = capUs;
  timing.jitter = [](uint64_t, uint64_t high) { return high; };
  timing.connectSpacingUs = 20 * kMs;
  timing.cleanupRetryUs = 50 * kMs;
  return timing;
}

class SubmitReconnect : public TempWorkingDirTest {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  void TearDown() override {
    stopClient();
    if (sim_) sim_->sendSignal(SIGTERM);
    if (sim_) sim_->waitForExit(kBound);
  }

  void startSimulator(const std::vector<std::string>& settings) {
    ChildOptions options;
    options.program = RELVANE_SMSC_SIM;
    options.args = {"--port", "0", "--control-port", "0", "--account", "acme:pw", "--rate-interval-ms", "0",
                    "--ports-file", simDir_.file("ports.json")};
    for (const std::string& setting : settings) {
      options.args.push_back("--set");
      options.args.push_back(setting);
    }
    options.workingDirectory = simDir_.path();
    sim_ = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(waitUntil([&] { return simDir_.exists("ports.json"); }, kBound)) << sim_->stderrText();
    const nlohmann::json ports = nlohmann::json::parse(simDir_.read("ports.json"));
    smppPort_ = ports.at("smpp_port").get<int>();
    controlPort_ = ports.at("control_port").get<int>();
  }

  void startClient(const SubmitTiming& timing, int port, int sessions = 1, bool useTls = false) {
    client_ = std::make_unique<SMPPSubmitSMClient>(timing);
    SMSCAccount account;
    account.smscId = 5;
    account.port = port;
    account.systemId = "acme";
    account.password = "pw";
    account.bindQuantityTxMin = sessions;
    account.useTls = useTls;
    client_->registerAccount(account, {"127.0.0.1"});
    loop_ = std::thread([this] { client_->runLoop(); });
  }

  void stopClient() {
    if (client_) client_->stop();
    if (loop_.joinable()) loop_.join();
    client_.reset();
  }

  uint64_t counter(const char* name) { return simulatorCounters(controlPort_).value(name, uint64_t{0}); }

  TempDir simDir_;
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<SMPPSubmitSMClient> client_;
  std::thread loop_;
  int smppPort_ = 0;
  int controlPort_ = 0;
};

TEST_F(SubmitReconnect, RefusedBindsAreRetriedOnAGrowingBackOffWithOneSocketAtATime) {
  startSimulator({"bind_status=13"});
  // Waits of 100, 200, 400, 800, 800 ms: about six binds in three seconds, where a wait that started
  // again after every successful connect would have given some twenty-five.
  startClient(shortTiming(100 * kMs, 800 * kMs), smppPort_);
  const auto end = std::chrono::steady_clock::now() + milliseconds(3000);
  uint64_t mostOpen = 0;
  while (std::chrono::steady_clock::now() < end) {
    mostOpen = std::max(mostOpen, counter("sessions_open"));
    std::this_thread::sleep_for(milliseconds(20));
  }
  const nlohmann::json counters = simulatorCounters(controlPort_);
  const uint64_t refused = counters.value("binds_refused", uint64_t{0});
  EXPECT_GE(refused, 3u) << counters.dump();
  EXPECT_LE(refused, 8u) << counters.dump();
  EXPECT_EQ(counters.value("binds_accepted", uint64_t{1}), 0u);
  EXPECT_LE(counters.value("connections_accepted", uint64_t{0}), refused + 1) << counters.dump();
  EXPECT_LE(mostOpen, 1u);
  flushLog();
  const std::string log = dir_.read("application.log");
  EXPECT_NE(log.find("TX SMSC 0x500 attempt 3 failed or ended early, next attempt in 400 ms"), std::string::npos)
      << log;
}

TEST_F(SubmitReconnect, StopUnbindsEveryBoundSessionWithinTheBound) {
  startSimulator({});
  startClient(shortTiming(50 * kMs, 200 * kMs), smppPort_, 3);
  ASSERT_TRUE(waitUntil([&] { return client_->connectedSessionCount() == 3; }, kBound));
  ASSERT_TRUE(waitUntil([&] { return counter("binds_accepted") == 3; }, kBound));
  EXPECT_EQ(counter("unbind_received"), 0u);
  const auto before = std::chrono::steady_clock::now();
  stopClient();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, milliseconds(1000));  // the answers came at once; the bound was never reached
  EXPECT_TRUE(waitUntil([&] { return counter("unbind_received") == 3; }, kBound))
      << simulatorCounters(controlPort_).dump();
}

TEST_F(SubmitReconnect, AlreadyBoundWaitsAtLeastTheCap) {
  TestSMSC smsc;
  smsc.bindStatus = kStatusAlreadyBound;
  startClient(shortTiming(20 * kMs, 600 * kMs), smsc.port());
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.closedCount() >= 1; }));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(smsc.acceptedCount(), 1);  // a 20 ms base would have tried again many times by now
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.acceptedCount() >= 2; }, 3000));
  const auto accepts = smsc.acceptTimesUs();
  EXPECT_GE(accepts[1] - accepts[0], 600 * kMs);
  flushLog();
  const std::string log = dir_.read("application.log");
  EXPECT_NE(log.find("bind refused as already bound, next attempt in 900 ms"), std::string::npos) << log;
}

TEST_F(SubmitReconnect, ASlotWithItsHandshakeInProgressIsNotConnectedAgain) {
  // A plain listener never answers the TLS hello, so the handshake stays in progress.
  TestSMSC smsc;
  startClient(shortTiming(10 * kMs, 20 * kMs), smsc.port(), 1, true);
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.acceptedCount() >= 1; }));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(smsc.acceptedCount(), 1);
  EXPECT_EQ(client_->connectedSessionCount(), 0);
}

}  // namespace
