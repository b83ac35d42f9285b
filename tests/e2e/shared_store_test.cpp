// Several gateway nodes on one shared (Redis) message store, with the built service, the simulator
// and a real redis-server: both nodes send what either accepted, a node killed under load leaves
// its messages to the other, a restarted Redis loses nothing it acknowledged, and an unreachable
// Redis stops the start-up or, at run time, turns asynchronous requests away while synchronous
// ones go on.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "e2e/cluster_fixture.h"
#include "support/http_stub.h"

namespace e2e {
namespace {

constexpr const char* kUnavailableBody =
    R"({"error":"Message store unavailable; nothing was queued, try again later","error_code":"STORE_UNAVAILABLE",)"
    R"("success":false})";
constexpr int kClaimIdleS = 2;

bool isQueued(const std::string& bodyText) { return bodyText.find("\"async\":true") != std::string::npos; }

class SharedStoreE2ETest : public ClusterTest {
 protected:
  // Starts one more node with one account on the simulator; its index in nodes_ once healthy.
  size_t startNode(std::map<std::string, std::string> env = {}) {
    const json config = {{"hosts", {"127.0.0.1"}},
                         {"config", {{"submitIntervalMs", 0}}},
                         {"accounts",
                          {{{"smscId", 1},
                            {"port", smppPort_},
                            {"systemId", kSystemId},
                            {"password", kPassword},
                            {"bindQuantityTxMin", 1}}}}};
    env.emplace("RELVANE_STORE_CLAIM_IDLE_S", std::to_string(kClaimIdleS));
    const size_t index = ClusterTest::startNode(config, env);
    waitNodeHealthy(index);
    return index;
  }

  std::string submitTo(size_t node, const json& document) const {
    return request(node, postJSON("/v1/sms/submit", document.dump()));
  }

  std::map<std::string, int> submitsByDestination() const {
    std::map<std::string, int> counts;
    for (const json& submit : recordedSubmits()) ++counts[submit.value("destination_addr", "")];
    return counts;
  }
  std::set<std::string> acceptedDestinations() const {
    std::set<std::string> accepted;
    for (const json& submit : recordedSubmits()) {
      if (submit.value("answered", false) && submit.value("answer_status", 1) == 0) {
        accepted.insert(submit.value("destination_addr", ""));
      }
    }
    return accepted;
  }
  bool allArrive(const std::set<std::string>& queued, milliseconds bound) const {
    return waitUntil(
        [&] {
          const std::set<std::string> accepted = acceptedDestinations();
          for (const std::string& to : queued) {
            if (accepted.count(to) == 0) return false;
          }
          return true;
        },
        bound, milliseconds(100));
  }

  // Async requests from `clients` threads per live node until `stop`; what was answered "queued".
  class Load {
   public:
    Load(SharedStoreE2ETest& test, int firstDestination) {
      for (size_t node = 0; node < test.nodes_.size(); ++node) {
        if (!test.isRunning(node)) continue;
        for (int c = 0; c < 2; ++c) {
          const int base = firstDestination + static_cast<int>(node) * 100000 + c * 10000;
          threads.emplace_back([this, &test, node, base] {
            for (int i = 0; !stop; ++i) {
              const std::string to = std::to_string(base + i);
              const std::string answer = responseBody(
                  test.submitTo(node, {{"from", "1"}, {"to", to}, {"text", "s"}, {"async", true}}));
              // A killed node refuses connections at once: do not spin on it.
              if (answer.empty()) std::this_thread::sleep_for(milliseconds(20));
              std::lock_guard<std::mutex> lock(queuedLock);
              if (isQueued(answer))
                queued.insert(to);
              else if (answer.find("STORE_UNAVAILABLE") != std::string::npos)
                ++refused;
            }
          });
        }
      }
    }
    std::set<std::string> finish() {
      stop = true;
      for (std::thread& thread : threads) thread.join();
      threads.clear();
      return queued;
    }
    ~Load() { finish(); }
    size_t queuedSoFar() {
      std::lock_guard<std::mutex> lock(queuedLock);
      return queued.size();
    }

    std::atomic<bool> stop{false};
    std::mutex queuedLock;
    std::set<std::string> queued;  // guarded by queuedLock
    int refused = 0;               // guarded by queuedLock
    std::vector<std::thread> threads;
  };
};

TEST_F(SharedStoreE2ETest, BothNodesSendWhatEitherAcceptedAndASurvivorTakesOverAKilledNodesMessages) {
  // Slow answers keep messages in the nodes' hands, so the kill below leaves some behind.
  startSimulator({"submit_delay_ms=50"});
  startNode();
  startNode();
  {
    Load load(*this, 100000);
    ASSERT_TRUE(waitUntil([&] { return load.queuedSoFar() >= 40; }, kStartBound));
    const std::set<std::string> queued = load.finish();
    ASSERT_TRUE(allArrive(queued, kStartBound))
        << queued.size() << " queued, " << acceptedDestinations().size() << " accepted";
  }
  // Both nodes took part in the sending: each bound a session and the simulator saw two binds.
  size_t binds = 0;
  std::istringstream lines(dir_.read("pdus.jsonl"));
  for (std::string line; std::getline(lines, line);)
    binds += line.find("\"bind_transmitter\"") != std::string::npos;
  EXPECT_GE(binds, 2u);

  Load load(*this, 500000);
  ASSERT_TRUE(waitUntil([&] { return load.queuedSoFar() >= 60; }, kStartBound));
  killNode(0);
  std::this_thread::sleep_for(milliseconds(300));
  const std::set<std::string> queued = load.finish();
  ASSERT_TRUE(allArrive(queued, milliseconds((kClaimIdleS + 5) * 1000)))
      << queued.size() << " queued, " << acceptedDestinations().size() << " accepted";
  // A message sent twice was in flight at the kill, and the node that took it over said so.
  const std::string survivorLog = nodes_[1].process->stdoutText();
  EXPECT_NE(survivorLog.find("left by another node"), std::string::npos) << "nothing was taken over";
  for (const auto& [to, count] : submitsByDestination()) {
    if (count > 1 && queued.count(to) != 0) {
      EXPECT_NE(survivorLog.find(" to " + to + " was in flight"), std::string::npos)
          << to << " arrived " << count;
    }
  }
}

TEST_F(SharedStoreE2ETest, ARedisRestartUnderLoadLosesNothingItAcknowledged) {
  startSimulator();
  startNode();
  startNode();
  Load load(*this, 700000);
  ASSERT_TRUE(waitUntil([&] { return load.queuedSoFar() >= 40; }, kStartBound));
  redis_.kill();
  std::this_thread::sleep_for(milliseconds(500));
  std::string error;
  ASSERT_TRUE(redis_.start(error)) << error;
  const size_t queuedBeforeRestart = load.queuedSoFar();
  ASSERT_TRUE(waitUntil([&] { return load.queuedSoFar() >= queuedBeforeRestart + 40; }, kStartBound))
      << "admissions did not resume after Redis came back";
  const std::set<std::string> queued = load.finish();
  ASSERT_TRUE(allArrive(queued, kStartBound))
      << queued.size() << " queued, " << acceptedDestinations().size() << " accepted";
}

TEST_F(SharedStoreE2ETest, RedisStoppedAtRunTimeRefusesAsyncRequestsWhileSyncOnesGoOn) {
  startSimulator();
  const size_t node = startNode();
  ASSERT_TRUE(isQueued(
      responseBody(submitTo(node, {{"from", "1"}, {"to", "9000"}, {"text", "a"}, {"async", true}}))));
  ASSERT_TRUE(allArrive({"9000"}, kStartBound));

  redis_.stop();
  const std::string refused = submitTo(node, {{"from", "1"}, {"to", "9001"}, {"text", "b"}, {"async", true}});
  EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(responseBody(refused), kUnavailableBody);
  EXPECT_NE(responseBody(submitTo(node, {{"from", "1"}, {"to", "9002"}, {"text", "sync"}}))
                .find("\"success\":true"),
            std::string::npos);
  ASSERT_TRUE(allArrive({"9002"}, kStartBound));

  std::string error;
  ASSERT_TRUE(redis_.start(error)) << error;
  ASSERT_TRUE(waitUntil(
      [&] {
        return isQueued(
            responseBody(submitTo(node, {{"from", "1"}, {"to", "9003"}, {"text", "c"}, {"async", true}})));
      },
      kStartBound, milliseconds(200)));
  ASSERT_TRUE(allArrive({"9003"}, kStartBound));
  EXPECT_EQ(submitsByDestination().count("9001"), 0u);
}

TEST_F(SharedStoreE2ETest, AnUnusableStoreSettingStopsTheStartUp) {
  startSimulator();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string severe;
  };
  const std::string unreachable = "redis://127.0.0.1:" + std::to_string(unusedLocalPort());
  const Case cases[] = {
      {"unknown backend",
       {{"RELVANE_STORE", "postgres://x"}},
       "RELVANE_STORE must be \"embedded\" or a redis://"},
      {"malformed URL",
       {{"RELVANE_STORE", "redis://host:99999"}},
       "RELVANE_STORE: \"redis://host:99999\" is not"},
      {"unreachable",
       {{"RELVANE_STORE", unreachable}},
       "Message store RELVANE_STORE=" + unreachable + " unreachable"},
      {"bad claim time",
       {{"RELVANE_STORE", redis_.url()}, {"RELVANE_STORE_CLAIM_IDLE_S", "0"}},
       "RELVANE_STORE_CLAIM_IDLE_S must be a positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir nodeDir;
    ASSERT_TRUE(nodeDir.write(
        "zelt.conf",
        json{{"hosts", {"127.0.0.1"}},
             {"accounts",
              {{{"smscId", 1}, {"port", smppPort_}, {"systemId", kSystemId}, {"password", kPassword}}}}}
            .dump()));
    ChildOptions options;
    options.program = RELVANE_BINARY;
    options.workingDirectory = nodeDir.path();
    options.env = {{"RELVANE_PUBLIC_IP_URL", addressService_.url("/ip")},
                   {"RELVANE_HTTP_PORT", std::to_string(unusedLocalPort())}};
    for (auto& [name, value] : c.env) options.env[name] = value;
    ChildProcess service(options);
    ASSERT_TRUE(service.waitForExit(kStartBound));
    EXPECT_EQ(describeExit(service.exitStatus()), "exit 1");
    EXPECT_NE(service.stdoutText().find(" SEVERE Application::main " + c.severe), std::string::npos)
        << service.stdoutText();
  }
}

}  // namespace
}  // namespace e2e
