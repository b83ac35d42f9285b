// Several gateway nodes on one shared store: a real redis-server, the simulator and the address
// stub of GatewayTest, and any number of built services, each in a directory of its own with its
// own HTTP port and node id. A test hands each node its configuration and may kill a node as a
// crash would; the nodes still running are stopped at the end of the test.
#pragma once

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/gateway_fixture.h"
#include "support/redis_server.h"

namespace e2e {

class ClusterTest : public GatewayTest {
 protected:
  struct Node {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<ChildProcess> process;  // kept after the node ended, for its output
    int httpPort = 0;
  };

  void SetUp() override {
    if (!RedisServer::installed()) GTEST_SKIP() << kRedisServerProgram << " is not installed";
    std::string error;
    ASSERT_TRUE(redis_.start(error)) << error;
  }

  void TearDown() override {
    for (size_t index = 0; index < nodes_.size(); ++index) {
      if (!isRunning(index)) continue;
      ChildProcess& process = *nodes_[index].process;
      process.sendSignal(SIGTERM);
      if (!process.waitForExit(kStartBound)) {
        ADD_FAILURE() << "node " << index << " did not stop";
        process.sendSignal(SIGKILL);
        process.waitForExit(kStartBound);
      }
    }
    GatewayTest::TearDown();
  }

  // Starts one more node with `config` as its zelt.conf, on the shared store and named
  // "node-<index>" unless `env` says otherwise; returns its index in nodes_ once its web server
  // listens.
  size_t startNode(const json& config, const std::map<std::string, std::string>& env = {}) {
    Node node;
    node.dir = std::make_unique<TempDir>();
    EXPECT_TRUE(node.dir->write("zelt.conf", config.dump()));
    node.httpPort = unusedLocalPort();
    ChildOptions options;
    options.program = RELVANE_BINARY;
    options.workingDirectory = node.dir->path();
    options.env = {{"RELVANE_PUBLIC_IP_URL", addressService_.url("/ip")},
                   {"RELVANE_HTTP_PORT", std::to_string(node.httpPort)},
                   {"RELVANE_FORWARD_URL", "http://127.0.0.1:" + std::to_string(unusedLocalPort())},
                   {"RELVANE_STORE", redis_.url()},
                   {"RELVANE_NODE_ID", "node-" + std::to_string(nodes_.size())}};
    for (const auto& [name, value] : env) options.env[name] = value;
    node.process = std::make_unique<ChildProcess>(options);
    EXPECT_TRUE(node.process->waitForStdout("webserver: waiting for connections", kStartBound))
        << node.process->stdoutText();
    nodes_.push_back(std::move(node));
    return nodes_.size() - 1;
  }

  // Waits until the node answers its health check as healthy.
  void waitNodeHealthy(size_t node) {
    EXPECT_TRUE(waitUntil(
        [&] {
          return responseBody(request(node, get("/v1/health"))).find("\"healthy\"") != std::string::npos;
        },
        kStartBound, milliseconds(50)))
        << nodes_[node].process->stdoutText();
  }

  // One request on a fresh connection to the node; the whole response, empty when it refused.
  std::string request(size_t node, const std::string& text) const {
    RawHTTPClient client(nodes_[node].httpPort);
    if (!client.connected()) return "";
    client.send(text);
    return client.readResponse(15000);
  }

  // Ends the node as a crash would; its output stays readable.
  void killNode(size_t node) {
    ASSERT_TRUE(nodes_[node].process->sendSignal(SIGKILL));
    ASSERT_TRUE(nodes_[node].process->waitForExit(kStartBound));
  }

  bool isRunning(size_t node) { return nodes_[node].process && nodes_[node].process->running(); }

  RedisServer redis_;
  std::vector<Node> nodes_;
};

}  // namespace e2e
