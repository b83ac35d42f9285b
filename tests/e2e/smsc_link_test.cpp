// The SMSC link of the built service against the simulator's switches: the submission window,
// throttling, unanswered submissions and dropped links, each seen from the client's side (what it
// is answered, and when) and from the SMSC's side (what arrived).
#include <future>
#include <set>

#include "e2e/gateway_fixture.h"

namespace e2e {
namespace {

using std::chrono::steady_clock;

json asyncBatch(int count, const std::string& prefix) {
  json messages = json::array();
  for (int i = 0; i < count; ++i) messages.push_back({{"from", "1"}, {"to", prefix + std::to_string(i)}, {"text", "w"}});
  return {{"async", true}, {"messages", messages}};
}

// Destinations whose submission the simulator accepted (answered with status 0).
std::set<std::string> acceptedDestinations(const std::vector<json>& submits) {
  std::set<std::string> accepted;
  for (const json& submit : submits) {
    if (submit.value("answered", false) && submit.value("answer_status", 1) == 0) {
      accepted.insert(submit.value("destination_addr", ""));
    }
  }
  return accepted;
}

TEST_F(GatewayTest, TheWindowBoundsOutstandingSubmissionsUnderLoad) {
  startSimulator({"submit_delay_ms=40"});
  startService({}, {{"submitWindow", 1}});
  waitHealthy();
  ASSERT_NE(body(submit(asyncBatch(40, "5"), "/v1/sms/batch")).find("\"success\":true"), std::string::npos);
  ASSERT_TRUE(waitUntil([&] { return acceptedDestinations(recordedSubmits()).size() == 40; }, kStartBound,
                        milliseconds(50)));
  const json counters = simulatorGet("/counters");
  // Several message workers push at once (two or more submissions outstanding without a window);
  // the window of one keeps all but one of them waiting.
  EXPECT_EQ(counters.value("max_outstanding_submits", 0), 1) << counters.dump();
}

TEST_F(GatewayTest, ThrottlingIsRecoveredFromAndLosesNothing) {
  startSimulator({"throttle_fraction=0.3"});
  startService();
  waitHealthy();
  const std::string text = body(submit({{"from", "1"}, {"to", {"601", "602", "603", "604"}}, {"text", "t"}}));
  EXPECT_EQ(text.rfind(R"({"destinations":[)", 0), 0u) << text;
  ASSERT_NE(body(submit(asyncBatch(10, "61"), "/v1/sms/batch")).find("\"success\":true"), std::string::npos);
  ASSERT_TRUE(waitUntil([&] { return acceptedDestinations(recordedSubmits()).size() == 14; }, kStartBound,
                        milliseconds(50)))
      << acceptedDestinations(recordedSubmits()).size();
  EXPECT_GE(simulatorGet("/counters").value("submit_sm_throttled", 0), 4);
  // The ids the client got are those of the accepted submissions, not of the throttled ones.
  std::set<std::string> acceptedIds;
  for (const json& submit : recordedSubmits()) {
    if (submit.value("answer_status", 1) == 0) acceptedIds.insert(submit.value("message_id", ""));
  }
  const json answer = json::parse(text);
  for (const json& destination : answer.at("destinations")) {
    EXPECT_TRUE(acceptedIds.count(destination.at("message_ids").at(0).get<std::string>())) << destination.dump();
  }
}

TEST_F(GatewayTest, AnUnansweredSubmissionEndsTheSessionAndItsRequestAtOnce) {
  startSimulator({"submit_answer=false"});
  startService({}, {{"pduTimeout", 1}});
  waitHealthy();
  const auto start = steady_clock::now();
  const std::string text = body(submit({{"from", "1"}, {"to", "701"}, {"text", "a"}}));
  const auto took = steady_clock::now() - start;
  // Not the request's 60 s time-out: the link is given up after pduTimeout and says so.
  EXPECT_EQ(text, R"({"error":"SMPP error: 8","error_code":"SMPP_ERROR","request_id":")" + requestIdOf(text) +
                      R"(","success":false})");
  EXPECT_LT(took, milliseconds(10000));
  ASSERT_TRUE(waitUntil([&] { return simulatorGet("/counters").value("binds_accepted", 0) >= 2; }, kStartBound,
                        milliseconds(50)));
}

TEST_F(GatewayTest, ADroppedLinkAnswersSyncRequestsAtOnceAndResendsQueuedMessages) {
  startSimulator({"submit_answer=false"});
  startService();
  waitHealthy();
  std::future<std::string> sync =
      std::async(std::launch::async, [&] { return body(submit({{"from", "1"}, {"to", "801"}, {"text", "s"}})); });
  EXPECT_NE(body(submit({{"from", "1"}, {"to", "802"}, {"text", "q"}, {"async", true}})).find("queued"),
            std::string::npos);
  ASSERT_TRUE(waitForSubmits(2));
  simulatorBehaviour({{"submit_answer", true}});
  const auto start = steady_clock::now();
  ASSERT_EQ(simulatorPost("/drop", json::object()), 200);
  ASSERT_EQ(sync.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string text = sync.get();
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
  EXPECT_NE(text.find("\"SMPP error: 8\""), std::string::npos) << text;
  // The queued message was in flight when the link went: it is sent again on the next session.
  ASSERT_TRUE(waitUntil([&] { return acceptedDestinations(recordedSubmits()).count("802") == 1; }, kStartBound,
                        milliseconds(50)));
  EXPECT_EQ(acceptedDestinations(recordedSubmits()).count("801"), 0u);
}

}  // namespace
}  // namespace e2e
