// Reading of control requests, behaviour changes and the simulator's command line.
#include <gtest/gtest.h>

#include "smsc_sim/behaviour.h"
#include "smsc_sim/control_http.h"
#include "smsc_sim/sim_options.h"

namespace smsc_sim {
namespace {

TEST(SmscSimControlHttp, RequestsAreReadWhenCompleteOnly) {
  struct Case {
    std::string received;
    ParseResult result;
    std::string body;
  };
  const Case cases[] = {
      {"POST /mo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n{\"a\"", ParseResult::kIncomplete, ""},
      {"POST /mo?x=1 HTTP/1.1\r\ncontent-length: 2\r\n\r\n{}", ParseResult::kComplete, "{}"},
      {"GET /counters HTTP/1.1\r\n\r\n", ParseResult::kComplete, ""},
      {"GET /counters HTTP/1.1\r\nHost: x\r\n", ParseResult::kIncomplete, ""},
      {"garbage\r\n\r\n", ParseResult::kBad, ""},
      {"POST /mo HTTP/1.1\r\nContent-Length: nine\r\n\r\n", ParseResult::kBad, ""},
      {"POST /mo HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", ParseResult::kBad, ""},
  };
  for (const Case& c : cases) {
    ControlRequest request;
    EXPECT_EQ(parseControlRequest(c.received, request), c.result) << c.received;
    if (c.result == ParseResult::kComplete) {
      EXPECT_EQ(request.body, c.body);
    }
  }
  ControlRequest request;
  ASSERT_EQ(parseControlRequest("POST /mo?x=1 HTTP/1.1\r\n\r\n", request), ParseResult::kComplete);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/mo");
}

TEST(SmscSimBehaviour, ChangesApplyAllOrNothing) {
  Behaviour behaviour;
  std::string error;
  ASSERT_TRUE(applyBehaviour(behaviour, {{"submit_status", 88}, {"dlr_state", "EXPIRED"}}, error));
  EXPECT_EQ(behaviour.submitStatus, 88u);
  EXPECT_EQ(behaviour.dlrState, "EXPIRED");

  const nlohmann::json refused[] = {
      {{"submit_delay_ms", 5}, {"dlr_state", "GONE"}},
      {{"submit_delay_ms", 5}, {"dlr_err", 70000}},
      {{"submit_delay_ms", -1}},
      {{"submit_answer", 1}},
      {{"submit_delay_ms", 5}, {"no_such_switch", true}},
      nlohmann::json::array(),
  };
  for (const nlohmann::json& changes : refused) {
    EXPECT_FALSE(applyBehaviour(behaviour, changes, error)) << changes.dump();
    EXPECT_EQ(behaviour.submitDelayMs, 0u) << changes.dump();
  }
}

TEST(SmscSimOptions, CommandLineFillsServerOptions) {
  const char* argv[] = {"smsc_sim", "--port", "0", "--account", "relvane:se:cret", "--set", "dlr_state=UNDELIV",
                        "--set", "submit_delay_ms=20", "--any-account", "--ports-file", "/tmp/p"};
  ProgramOptions options;
  std::string error;
  ASSERT_TRUE(parseOptions(static_cast<int>(std::size(argv)), argv, options, error)) << error;
  EXPECT_EQ(options.server.smppPort, 0);
  EXPECT_EQ(options.server.accounts.at("relvane"), "se:cret");
  EXPECT_EQ(options.server.behaviour.dlrState, "UNDELIV");
  EXPECT_EQ(options.server.behaviour.submitDelayMs, 20u);
  EXPECT_TRUE(options.server.behaviour.anyAccount);
  EXPECT_EQ(options.portsFile, "/tmp/p");

  const std::vector<std::vector<const char*>> refused = {
      {"smsc_sim", "--port", "70000"},
      {"smsc_sim", "--port"},
      {"smsc_sim", "--bogus"},
      {"smsc_sim", "--account", "nopassword"},
      {"smsc_sim", "--set", "dlr_state=GONE"},
  };
  for (const auto& args : refused) {
    ProgramOptions ignored;
    EXPECT_FALSE(parseOptions(static_cast<int>(args.size()), args.data(), ignored, error)) << args[1];
  }
}

}  // namespace
}  // namespace smsc_sim
