// The built binary as a process: the `version` argument, each way start-up fails and its exit
// status, and a clean stop on SIGTERM and SIGINT. The address lookup is answered by a local stub.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/child_process.h"
#include "support/http_stub.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kExitBound = seconds(15);  // generous for the sanitizer build on a busy machine
constexpr const char* kGoodConfig = R"({"hosts": ["127.0.0.1"], "accounts": []})";

// True if `text` has the shape of `mask`: 'A' an upper-case letter, 'a' a lower-case one, '9' a digit,
// '_' a digit or a blank, anything else itself.
bool matchesMask(const std::string& text, const std::string& mask) {
  if (text.size() != mask.size()) return false;
  for (size_t i = 0; i < mask.size(); ++i) {
    const char c = text[i];
    const bool fits = mask[i] == 'A'   ? c >= 'A' && c <= 'Z'
                      : mask[i] == 'a' ? c >= 'a' && c <= 'z'
                      : mask[i] == '9' ? c >= '0' && c <= '9'
                      : mask[i] == '_' ? c == ' ' || (c >= '0' && c <= '9')
                                       : c == mask[i];
    if (!fits) return false;
  }
  return true;
}

class ProcessTest : public testing::Test {
 protected:
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args = {},
                                      std::map<std::string, std::string> env = {}) {
    ChildOptions options;
    options.program = RELVANE_BINARY;
    options.args = std::move(args);
    options.workingDirectory = dir_.path();
    options.env = {{"RELVANE_PUBLIC_IP_URL", addressService_.url("/ip")},
                   {"RELVANE_HTTP_PORT", std::to_string(unusedLocalPort())},
                   {"RELVANE_FORWARD_URL", "http://127.0.0.1:" + std::to_string(unusedLocalPort())}};
    for (auto& [name, value] : env) options.env[name] = value;
    return std::make_unique<ChildProcess>(options);
  }

  // Clears what an earlier run left and writes zelt.conf, or leaves it absent.
  bool startAfresh(const std::optional<std::string>& config) {
    std::remove(dir_.file("zelt.conf").c_str());
    std::remove(dir_.file("application.log").c_str());
    return !config || dir_.write("zelt.conf", *config);
  }

  // Waits for the end of the process and returns its standard output, failing the test on a hang.
  static std::string finish(ChildProcess& child) {
    if (!child.waitForExit(kExitBound)) {
      ADD_FAILURE() << "still running; output so far:\n" << child.stdoutText();
    }
    return child.stdoutText();
  }

  TempDir dir_;
  HttpStub addressService_{StubResponse(200, "203.0.113.7\n")};
};

TEST_F(ProcessTest, VersionPrintsOneBannerLineAndTouchesNothing) {
  ASSERT_TRUE(dir_.write("zelt.conf", "not json"));  // would fail start-up if it were read
  auto child = start({"version"});
  const std::string out = finish(*child);
  EXPECT_EQ(describeExit(child->exitStatus()), "exit 0");
  // The compiler's date and time, as in "Jul 11 2025 09:14:56".
  const std::string prefix = "Kelvadi Relvane | Build time: ";
  const std::string suffix = " | Build 1ri9v8a\n";
  ASSERT_EQ(out.size(), prefix.size() + 20 + suffix.size()) << out;
  EXPECT_EQ(out.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(matchesMask(out.substr(prefix.size(), 20), "Aaa _9 9999 99:99:99")) << out;
  EXPECT_EQ(out.substr(prefix.size() + 20), suffix);
  EXPECT_EQ(child->stderrText(), "");
  EXPECT_EQ(addressService_.requestCount(), 0u);
  EXPECT_FALSE(dir_.exists("application.log"));
}

struct FailureCase {
  const char* name;
  std::optional<std::string> config;    // none: no zelt.conf
  std::optional<StubResponse> address;  // none: the address service is down
  std::map<std::string, std::string> env;
  std::vector<std::string> expectedLines;  // each must appear on standard output, in this order
  const char* expectedStderr;              // "" when nothing is expected
};

TEST_F(ProcessTest, StartupFailuresExitWithStatusOne) {
  const int downPort = unusedLocalPort();
  const std::vector<FailureCase> cases = {
      {"address service down",
       kGoodConfig,
       std::nullopt,
       {},
       {" SEVERE Application::main Unable to get public IP\n"},
       "curl_easy_perform() failed: Couldn't connect to server\n"},
      {"empty address answer",
       kGoodConfig,
       StubResponse(200, ""),
       {},
       {"---->\n\n<----\n", " SEVERE Application::main Unable to get public IP\n"},
       ""},
      {"invalid JSON",
       std::string(R"({"hosts": ["127.0.0.1")"),
       StubResponse(200, "203.0.113.7"),
       {},
       {"Starting Quillomar\n",
        " WARNING loadHostsFromJSON::loadHostsFromJSON Failed to parse JSON config file: ",
        " SEVERE Application::main Failed to load hosts configuration\n"},
       ""},
      {"no hosts key",
       std::string(R"({"accounts": []})"),
       StubResponse(200, "203.0.113.7"),
       {},
       {"Loaded 0 hosts from JSON config\n", " SEVERE Application::main No hosts configured\n"},
       ""},
      {"empty hosts",
       std::string(R"({"hosts": []})"),
       StubResponse(200, "203.0.113.7"),
       {},
       {" SEVERE Application::main No hosts configured\n"},
       ""},
      {"wrong type in an account",
       std::string(R"({"hosts": ["h"], "accounts": [{}, {}, {"port": "2775"}]})"),
       StubResponse(200, "203.0.113.7"),
       {},
       {" SEVERE loadHostsFromJSON::loadHostsFromJSON accounts[2].port: expected a number, got string\n",
        " SEVERE Application::main Failed to load hosts configuration\n"},
       ""},
      {"unknown gsm7 value",
       std::string(R"({"hosts": ["h"], "accounts": [{"gsm7": "on"}]})"),
       StubResponse(200, "203.0.113.7"),
       {},
       {R"( SEVERE loadHostsFromJSON::loadHostsFromJSON accounts[0].gsm7: expected "off", "auto" or "packed", got "on")"
        "\n",
        " SEVERE Application::main Failed to load hosts configuration\n"},
       ""},
      {"top-level array",
       std::string(R"([{"hosts": ["h"]}])"),
       StubResponse(200, "203.0.113.7"),
       {},
       {"top level: expected an object, got array\n", "Failed to load hosts configuration\n"},
       ""},
      {"bad HTTP port",
       kGoodConfig,
       StubResponse(200, "203.0.113.7"),
       {{"RELVANE_HTTP_PORT", "eighty"}},
       {" SEVERE Application::main RELVANE_HTTP_PORT is \"eighty\", not a TCP port from 1 to 65535\n"},
       ""},
      {"bad HTTP loop count",
       kGoodConfig,
       StubResponse(200, "203.0.113.7"),
       {{"RELVANE_HTTP_LOOPS", "0"}},
       {" SEVERE Application::main RELVANE_HTTP_LOOPS is \"0\", not a number from 1 to 64\n"},
       ""},
      {"bad HTTP connection maximum",
       kGoodConfig,
       StubResponse(200, "203.0.113.7"),
       {{"RELVANE_HTTP_MAX_CONNECTIONS", "many"}},
       {" SEVERE Application::main RELVANE_HTTP_MAX_CONNECTIONS is \"many\", not a number from 1 to 1000000\n"},
       ""},
      {"bad log level",
       kGoodConfig,
       StubResponse(200, "203.0.113.7"),
       {{"RELVANE_LOG_LEVEL", "bogus"}},
       {" SEVERE Application::main RELVANE_LOG_LEVEL is \"bogus\", not one of DEBUG, FINEST, FINE, INFO, WARNING, "
        "SEVERE\n"},
       ""},
      {"zero maximum age",
       kGoodConfig,
       StubResponse(200, "203.0.113.7"),
       {{"RELVANE_MESSAGE_MAX_AGE_S", "0"}},
       {" SEVERE Application::main RELVANE_MESSAGE_MAX_AGE_S must be a positive whole number of seconds (at most 9 "
        "digits), not \"0\"\n"},
       ""},
      {"bad async queue maximum",
       kGoodConfig,
       StubResponse(200, "203.0.113.7"),
       {{"RELVANE_ASYNC_QUEUE_MAX", "0"}},
       {" SEVERE Application::main RELVANE_ASYNC_QUEUE_MAX is \"0\", not a whole number from 1 to 1000000000\n"},
       ""},
      {"bad async pacing backlog",
       kGoodConfig,
       StubResponse(200, "203.0.113.7"),
       {{"RELVANE_ASYNC_PACING_BACKLOG", "-1"}},
       {" SEVERE Application::main RELVANE_ASYNC_PACING_BACKLOG is \"-1\", not a number from 0 to 1000000\n"},
       ""},
      {"bad webhook retry cap",
       kGoodConfig,
       StubResponse(200, "203.0.113.7"),
       {{"RELVANE_WEBHOOK_RETRY_MAX_DELAY_S", "5m"}},
       {" SEVERE Application::main RELVANE_WEBHOOK_RETRY_MAX_DELAY_S is \"5m\", not a positive whole number of "
        "seconds (at most 9 digits)\n"},
       ""},
      {"bad webhook retry age",
       kGoodConfig,
       StubResponse(200, "203.0.113.7"),
       {{"RELVANE_WEBHOOK_RETRY_MAX_AGE_S", "0"}},
       {" SEVERE Application::main RELVANE_WEBHOOK_RETRY_MAX_AGE_S is \"0\", not a positive whole number of "
        "seconds (at most 9 digits)\n"},
       ""},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(startAfresh(c.config));
    std::map<std::string, std::string> env = c.env;
    if (c.address) {
      addressService_.setResponse(*c.address);
    } else {
      env["RELVANE_PUBLIC_IP_URL"] = "http://127.0.0.1:" + std::to_string(downPort) + "/";
    }
    auto child = start({}, env);
    const std::string out = finish(*child);
    EXPECT_EQ(describeExit(child->exitStatus()), "exit 1") << out;
    size_t from = 0;
    for (const std::string& line : c.expectedLines) {
      const size_t at = out.find(line, from);
      EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << out;
      if (at != std::string::npos) from = at + line.size();
    }
    EXPECT_EQ(child->stderrText(), c.expectedStderr);
    EXPECT_NE(dir_.read("application.log").find(" SEVERE "), std::string::npos)
        << "the failure is in the log file of the working directory";
  }
}

// A taken HTTP port ends the service with status 1 while its receiver sessions are busy
// connecting: the exit must not tear down what their thread is using (that ended in an abort).
TEST_F(ProcessTest, ATakenHTTPPortEndsTheServiceWithStatusOne) {
  int smscPort = 0;
  const int smsc = listenOnLoopback(64, smscPort);  // accepts, never answers a bind
  ASSERT_GE(smsc, 0);
  int httpPort = 0;
  const int taken = listenOnLoopback(1, httpPort);
  ASSERT_GE(taken, 0);
  nlohmann::json accounts = nlohmann::json::array();
  for (int i = 1; i <= 20; ++i) {
    accounts.push_back({{"smscId", i},
                        {"port", smscPort},
                        {"systemId", "rx" + std::to_string(i)},
                        {"password", "pw"},
                        {"bindQuantityRxMin", 1},
                        {"enquireLinkInterval", 1}});
  }
  const std::string config = nlohmann::json{{"hosts", {"127.0.0.1"}}, {"accounts", accounts}}.dump();
  // The abort came in a few runs in a hundred: enough runs to see it often.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_TRUE(startAfresh(config));
    auto child = start({}, {{"RELVANE_HTTP_PORT", std::to_string(httpPort)}});
    const std::string out = finish(*child);
    EXPECT_EQ(describeExit(child->exitStatus()), "exit 1") << out << child->stderrText();
    EXPECT_NE(child->stderrText().find("ERROR on binding"), std::string::npos) << child->stderrText();
    EXPECT_EQ(child->stderrText().find("terminate"), std::string::npos) << child->stderrText();
  }
  ::close(taken);
  ::close(smsc);
}

struct StopCase {
  const char* name;
  int signal;
  std::vector<std::string> args;
  std::optional<std::string> config;  // none: no zelt.conf
  StubResponse address;
  const char* readyLine;     // start-up has got this far when it appears
  const char* publicIpLine;  // the echo of the address
};

TEST_F(ProcessTest, StopSignalEndsTheServiceCleanly) {
  const std::vector<StopCase> cases = {
      {"SIGTERM",
       SIGTERM,
       {},
       kGoodConfig,
       StubResponse(200, "203.0.113.7\n"),
       "Loaded 1 hosts from JSON config\n",
       "---->\n203.0.113.7\n\n<----\n"},
      {"SIGINT, another argument ignored",
       SIGINT,
       {"verbose"},
       kGoodConfig,
       StubResponse(200, "198.51.100.1"),
       "Loaded 1 hosts from JSON config\n",
       "---->\n198.51.100.1\n<----\n"},
      {"no zelt.conf: the local host",
       SIGTERM,
       {},
       std::nullopt,
       StubResponse(200, "198.51.100.1"),
       "Failed to open JSON config file for hosts: zelt.conf\n",
       "Public IP 198.51.100.1\n"},
      {"an error page is taken as the address",
       SIGTERM,
       {},
       kGoodConfig,
       StubResponse(500, "oops"),
       "Loaded 1 hosts from JSON config\n",
       "Public IP oops\n"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(startAfresh(c.config));
    addressService_.setResponse(c.address);
    auto child = start(c.args);
    ASSERT_TRUE(child->waitForStdout(c.readyLine, kExitBound)) << child->stdoutText();
    ASSERT_TRUE(child->sendSignal(c.signal));
    const std::string out = finish(*child);
    EXPECT_EQ(describeExit(child->exitStatus()), "exit 0") << out;
    EXPECT_NE(out.find(c.publicIpLine), std::string::npos) << out;

    const std::string stopMessage = "SIGINT/SIGTERM (" + std::to_string(c.signal) + ")\n";
    const size_t signalAt = out.find(stopMessage);
    const size_t waitingAt = out.find("    INFO Application::main Waiting on HTTP server to close\n");
    const size_t stoppedAt = out.find("    INFO Application::main Stopped Quillomar\n");
    ASSERT_NE(signalAt, std::string::npos) << out;
    ASSERT_NE(waitingAt, std::string::npos) << out;
    ASSERT_NE(stoppedAt, std::string::npos) << out;
    EXPECT_LT(out.find("Starting Quillomar"), signalAt);
    EXPECT_LT(signalAt, waitingAt);
    EXPECT_LT(waitingAt, stoppedAt);
    EXPECT_EQ(child->stderrText(), "");

    const std::string log = dir_.read("application.log");
    EXPECT_NE(log.find("INFO Application::main Starting Quillomar\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO Application::main Stopped Quillomar\n"), std::string::npos) << log;
  }
}

// The threshold from the environment holds from the first line on; what the service prints on
// standard output besides log lines (banner, address echo, listener line) does not depend on it.
TEST_F(ProcessTest, LogLevelFromTheEnvironmentDecidesWhichLinesAreWritten) {
  const struct {
    const char* level;
    bool infoWritten;
  } cases[] = {{"WARNING", false}, {"SEVERE", false}, {"INFO", true}, {"FINE", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    ASSERT_TRUE(startAfresh(std::string(kGoodConfig)));
    auto child = start({}, {{"RELVANE_LOG_LEVEL", c.level}});
    ASSERT_TRUE(child->waitForStdout("webserver: waiting for connections on port", kExitBound)) << child->stdoutText();
    ASSERT_TRUE(child->sendSignal(SIGTERM));
    const std::string out = finish(*child);
    EXPECT_EQ(describeExit(child->exitStatus()), "exit 0") << out;
    EXPECT_NE(out.find("Kelvadi Relvane | Build time: "), std::string::npos) << out;
    EXPECT_NE(out.find("---->\n203.0.113.7\n\n<----\n"), std::string::npos) << out;
    const std::string log = dir_.read("application.log");
    for (const std::string& text : {out, log}) {
      EXPECT_EQ(text.find("    INFO Application::main Public IP 203.0.113.7\n") != std::string::npos, c.infoWritten)
          << text;
      EXPECT_EQ(text.find("    INFO Application::main Stopped Quillomar\n") != std::string::npos, c.infoWritten)
          << text;
      EXPECT_EQ(text.find("    INFO ") != std::string::npos, c.infoWritten) << text;
    }
  }
}

TEST_F(ProcessTest, SecondStopSignalOnlyPrintsAgain) {
  ASSERT_TRUE(dir_.write("zelt.conf", kGoodConfig));
  auto child = start();
  ASSERT_TRUE(child->waitForStdout("Loaded 1 hosts from JSON config", kExitBound)) << child->stdoutText();
  ASSERT_TRUE(child->sendSignal(SIGTERM));
  ASSERT_TRUE(child->sendSignal(SIGINT));
  const std::string out = finish(*child);
  EXPECT_EQ(describeExit(child->exitStatus()), "exit 0") << out;
  EXPECT_NE(out.find("SIGINT/SIGTERM (15)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SIGINT/SIGTERM (2)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Stopped Quillomar"), out.rfind("Stopped Quillomar")) << "shut down once";
}

TEST_F(ProcessTest, StopSignalDuringStartupIsRemembered) {
  ASSERT_TRUE(dir_.write("zelt.conf", kGoodConfig));
  StubResponse slow(200, "203.0.113.7");
  slow.delay = milliseconds(700);
  addressService_.setResponse(slow);
  auto child = start();
  // The handlers are in place before the lookup starts, so the signal lands in the middle of it.
  ASSERT_TRUE(addressService_.waitForRequests(1, kExitBound));
  ASSERT_TRUE(child->sendSignal(SIGTERM));
  const std::string out = finish(*child);
  EXPECT_EQ(describeExit(child->exitStatus()), "exit 0") << out;
  const size_t signalAt = out.find("SIGINT/SIGTERM (15)\n");
  ASSERT_NE(signalAt, std::string::npos) << out;
  EXPECT_LT(signalAt, out.find("Loaded 1 hosts from JSON config")) << "start-up went on after the signal";
  EXPECT_NE(out.find("Stopped Quillomar"), std::string::npos) << out;
}

}  // namespace

// check-config answers with the exit status start-up would have, lists every problem, and neither
// connects anywhere nor leaves a log file behind.
TEST_F(ProcessTest, CheckConfigJudgesAFileWithoutStartingAnything) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // absent: no file at all
    int status;
    std::vector<std::string> expectedLines;  // each must appear in the output
  };
  const Case cases[] = {
      {"good",
       R"({"hosts": ["10.0.0.1", "10.0.0.2"], "accounts": [{"systemId": "a", "webhookMo": {"url": "http://m"}},
                  {"systemId": "b", "adminDown": true}]})",
       0,
       {"zelt.conf: OK: 2 host(s), 2 account(s) (1 adminDown), 1 MO webhook(s), 0 DLR webhook(s)"}},
      {"every type error is listed",
       R"({"hosts": [1], "accounts": [{"port": "x", "systemId": 5}]})",
       1,
       {"zelt.conf: hosts[0]: expected a string, got number",
        "zelt.conf: accounts[0].port: expected a number, got string",
        "zelt.conf: accounts[0].systemId: expected a string, got number",
        "zelt.conf: invalid: 3 value(s) of the wrong type"}},
      {"not JSON", std::string("{\"hosts\": "), 1, {"zelt.conf: not JSON: "}},
      {"missing file", std::nullopt, 1, {"zelt.conf: cannot open: No such file or directory"}},
      {"nothing to serve",
       R"({"hosts": [], "accounts": []})",
       1,
       {"zelt.conf: no hosts configured", "zelt.conf: no accounts configured",
        "zelt.conf: invalid: 2 problem(s)"}},
      {"unusable webhook only warns",
       R"({"hosts": ["h"], "accounts": [{"webhookDlr": "http://bare"}]})",
       0,
       {"zelt.conf: warning: webhookDlr of smscId 1 cannot be used",
        "zelt.conf: OK: 1 host(s), 1 account(s) (0 adminDown), 0 MO webhook(s), 0 DLR webhook(s)"}},
      // The checker's lines and the loaders' log lines come out in the order they were made, also
      // into a pipe.
      {"problems and loader lines in order",
       R"({"hosts": [], "accounts": [{"webhookMo": 5}]})",
       1,
       {"zelt.conf: no hosts configured",
        " WARNING SMPPDeliverSMClient::loadFromJSONFile webhookMo for SMSC 1",
        "zelt.conf: invalid: 1 problem(s)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(startAfresh(c.config));
    auto child = start({"check-config", "zelt.conf"});
    const std::string out = finish(*child);
    EXPECT_EQ(describeExit(child->exitStatus()), "exit " + std::to_string(c.status)) << out;
    size_t from = 0;
    for (const std::string& line : c.expectedLines) {
      const size_t at = out.find(line, from);
      EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << out;
      if (at != std::string::npos) from = at + line.size();
    }
    EXPECT_FALSE(dir_.exists("application.log"));
  }
  EXPECT_EQ(addressService_.requestCount(), 0u);
}
