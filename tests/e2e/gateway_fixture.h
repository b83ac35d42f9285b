// The built service against the SMSC simulator: one simulator with a PDU record, one service
// configured with one account on it, both on free ports, with the address lookup answered by a
// stub. Helpers talk to the API over raw sockets and with the curl program, and read back what
// the simulator received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/document_check.h"
#include "http/raw_http_client.h"
#include "support/child_process.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace e2e {

using std::chrono::milliseconds;
using nlohmann::json;

constexpr auto kStartBound = milliseconds(20000);  // generous for the sanitizer build on a busy machine
constexpr const char* kSystemId = "user";
constexpr const char* kPassword = "pass";
constexpr const char* kBasicUserPass = "Basic dXNlcjpwYXNz";  // user:pass

class GatewayTest : public testing::Test {
 protected:
  void TearDown() override {
    if (service_) service_->sendSignal(SIGTERM);
    if (service_ && !service_->waitForExit(kStartBound)) ADD_FAILURE() << "service did not stop";
    if (sim_) sim_->sendSignal(SIGTERM);
    if (sim_) sim_->waitForExit(kStartBound);
  }

  // Starts the simulator with extra `--set` switches and other options (`extraArgs`, as given).
  void startSimulator(const std::vector<std::string>& settings = {}, const std::vector<std::string>& extraArgs = {}) {
    ChildOptions options;
    options.program = RELVANE_SMSC_SIM;
    options.args = {"--port", "0", "--control-port", "0", "--account", std::string(kSystemId) + ":" + kPassword,
                    "--record", dir_.file("pdus.jsonl"), "--ports-file", dir_.file("ports.json"),
                    "--rate-interval-ms", "0"};
    for (const std::string& setting : settings) {
      options.args.push_back("--set");
      options.args.push_back(setting);
    }
    options.args.insert(options.args.end(), extraArgs.begin(), extraArgs.end());
    options.workingDirectory = dir_.path();
    options.outputDirectory = simDir_.path();
    sim_ = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(waitUntil([&] { return dir_.exists("ports.json"); }, kStartBound));
    const json ports = json::parse(dir_.read("ports.json"));
    smppPort_ = ports.at("smpp_port").get<int>();
    controlPort_ = ports.at("control_port").get<int>();
  }

  // Starts the service with one account on the simulator. `env` may shorten the request time-out;
  // `accountMembers` are added to (or replace) the account's members; `moreAccounts` follow it.
  void startService(std::map<std::string, std::string> env = {}, const json& accountMembers = json::object(),
                    const json& moreAccounts = json::array()) {
    json config = {{"hosts", {"127.0.0.1"}},
                         {"config", {{"submitIntervalMs", 0}}},
                         {"accounts",
                          {{{"smscId", 1},
                            {"port", smppPort_},
                            {"systemId", kSystemId},
                            {"password", kPassword},
                            {"bindQuantityTxMin", 1}}}}};
    config["accounts"][0].update(accountMembers);
    for (const json& account : moreAccounts) config["accounts"].push_back(account);
    ASSERT_TRUE(dir_.write("zelt.conf", config.dump()));
    httpPort_ = unusedLocalPort();
    ChildOptions options;
    options.program = RELVANE_BINARY;
    options.workingDirectory = dir_.path();
    options.env = {{"RELVANE_PUBLIC_IP_URL", addressService_.url("/ip")},
                   {"RELVANE_HTTP_PORT", std::to_string(httpPort_)},
                   {"RELVANE_FORWARD_URL", "http://127.0.0.1:" + std::to_string(unusedLocalPort())},
                   {"RELVANE_CLEANUP_INTERVAL_MS", "100"}};
    for (auto& [name, value] : env) options.env[name] = value;
    service_ = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(service_->waitForStdout("webserver: waiting for connections", kStartBound)) << service_->stdoutText();
  }

  void startBoth(std::map<std::string, std::string> env = {}) {
    startSimulator();
    startService(std::move(env));
    waitHealthy();
  }

  void waitHealthy() {
    ASSERT_TRUE(waitUntil([&] { return body(exchange(get("/v1/health"))).find("\"healthy\"") != std::string::npos; },
                          kStartBound, milliseconds(50)))
        << service_->stdoutText();
  }

  static std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  }

  static std::string postJSON(const std::string& target, const std::string& body, const std::string& extra = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: t\r\nAuthorization: " + kBasicUserPass +
           "\r\nContent-Type: application/json\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  // One request on a fresh connection; the whole response.
  std::string exchange(const std::string& request, int waitMs = 15000) const {
    RawHTTPClient client(httpPort_);
    if (!client.connected()) return "";
    client.send(request);
    std::string response = client.readResponse(waitMs);
    DocumentCheck::instance().record(request, response);
    return response;
  }

  std::string submit(const json& document, const std::string& target = "/v1/sms/submit") const {
    return exchange(postJSON(target, document.dump()));
  }

  static std::string body(const std::string& response) { return responseBody(response); }

  // The exact head that every JSON document of the API goes out with.
  static std::string jsonHead(const std::string& bodyText) {
    return "HTTP/1.1 200 OK\r\nContent-type: application/json\r\nContent-length: " + std::to_string(bodyText.size()) +
           "\r\n\r\n";
  }

  // Changes simulator behaviour through its control port.
  void simulatorBehaviour(const json& changes) const {
    RawHTTPClient client(controlPort_);
    const std::string text = changes.dump();
    client.send("POST /behaviour HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: application/json\r\n"
                "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
    const std::string response = client.readResponse();
    ASSERT_NE(response.find(" 200 "), std::string::npos) << response;
  }

  // GET of a control route of the simulator; null when it did not answer with JSON.
  json simulatorGet(const std::string& path) const {
    RawHTTPClient client(controlPort_);
    client.send("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return json::parse(responseBody(client.readResponse()), nullptr, false);
  }
  // POST of a control route (drop, unbind, mo) with a JSON body; the status line's code.
  int simulatorPost(const std::string& path, const json& body) const {
    RawHTTPClient client(controlPort_);
    const std::string text = body.dump();
    client.send("POST " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: application/json\r\n"
                "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
    const std::string response = client.readResponse();
    return response.size() > 12 ? std::atoi(response.substr(9, 3).c_str()) : 0;
  }

  // submit_sm lines of the PDU record, in arrival order.
  std::vector<json> recordedSubmits() const {
    std::vector<json> submits;
    std::istringstream lines(dir_.read("pdus.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      json entry = json::parse(line, nullptr, false);
      if (!entry.is_discarded() && entry.value("command", "") == "submit_sm") submits.push_back(std::move(entry));
    }
    return submits;
  }
  bool waitForSubmits(size_t count) const {
    return waitUntil([&] { return recordedSubmits().size() >= count; }, kStartBound, milliseconds(20));
  }

  // Runs the curl program; returns what it wrote (with -i: the heads and the body).
  std::string runCurl(const std::vector<std::string>& args) const {
    ChildOptions options;
    options.program = "/usr/bin/curl";
    options.args = {"-s", "-i", "--max-time", "20"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.workingDirectory = curlDir_.path();
    ChildProcess curl(options);
    EXPECT_TRUE(curl.waitForExit(milliseconds(25000)));
    return curl.stdoutText();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(httpPort_) + path; }

  TempDir dir_;
  TempDir simDir_;
  TempDir curlDir_;
  HttpStub addressService_{StubResponse(200, "203.0.113.7")};
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> service_;
  int smppPort_ = 0;
  int controlPort_ = 0;
  int httpPort_ = 0;
};

// "req_<digits>_<digits>" of a document.
inline std::string requestIdOf(const std::string& bodyText) {
  const json document = json::parse(bodyText, nullptr, false);
  return document.is_object() ? document.value("request_id", "") : "";
}

inline bool isRequestId(const std::string& id) {
  const std::size_t split = id.rfind('_');
  auto digits = [](const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  };
  return id.rfind("req_", 0) == 0 && split > 4 && digits(id.substr(4, split - 4)) && digits(id.substr(split + 1));
}

// Same shape as "2026-12-05T15:06:20Z".
inline bool isISOTimestamp(const std::string& text) {
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace e2e
