// The pending table without sockets: results are counted and filed by the sequence number they
// answer, failures to send end the request with the SMPP-error document instead of a time-out,
// and a request with nothing outstanding finishes when its worker is done.
#include <gtest/gtest.h>

#include "http/http_responses.h"
#include "http/pending_request_table.h"

namespace {

using nlohmann::json;

PendingRequest single(const std::string& id, std::vector<std::string> destinations, uint64_t createdAt = 1000) {
  PendingRequest request;
  request.request_id = id;
  request.destinations = std::move(destinations);
  request.created_at = createdAt;
  return request;
}

DestinationResult sent(const std::string& destination, std::vector<uint32_t> sequences) {
  DestinationResult result;
  result.destination = destination;
  for (uint32_t s : sequences) result.message_ids.push_back("pending_" + std::to_string(s));
  result.success = true;
  return result;
}

DestinationResult failed(const std::string& destination, uint32_t code) {
  DestinationResult result;
  result.destination = destination;
  result.error_code = code;
  return result;
}

// Opens the request and sends: every sequence number is expected before its "part" is written.
void submitAll(PendingRequestTable& table, const std::string& id, const std::vector<DestinationResult>& results) {
  for (const DestinationResult& result : results) {
    for (const std::string& pendingId : result.message_ids) {
      ASSERT_TRUE(table.expectResult(id, static_cast<uint32_t>(std::stoul(pendingId.substr(8)))));
    }
  }
  table.recordSubmission(id, results);
}

TEST(PendingRequestTable, ResultsArrivingOutOfOrderAndBeforeTheSendReturnsAreFiledByPart) {
  PendingRequestTable table;
  table.addPendingRequest(single("r1", {"111", "222"}));
  ASSERT_TRUE(table.expectResult("r1", 7));
  // The answer for part 1 of "111" arrives before the submit call has even returned.
  EXPECT_FALSE(table.handleSMPPResponse(7, 0, "A1"));
  ASSERT_TRUE(table.expectResult("r1", 8));
  ASSERT_TRUE(table.expectResult("r1", 9));
  table.recordSubmission("r1", {sent("111", {7, 8}), sent("222", {9})});
  EXPECT_FALSE(table.handleSMPPResponse(9, 0, "B1"));
  EXPECT_FALSE(table.finishSubmitting("r1"));
  const auto ready = table.handleSMPPResponse(8, 0, "A2");
  ASSERT_TRUE(ready);
  EXPECT_EQ(compactJSON(ready->document),
            R"({"destinations":[{"destination":"111","message_ids":["A1","A2"],"parts":2},)"
            R"({"destination":"222","message_ids":["B1"],"parts":1}],"message":"Message submitted successfully",)"
            R"("request_id":"r1","success":true})");
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.mappedSequenceCount(), 0u);
}

TEST(PendingRequestTable, DestinationsThatCouldNotBeSentEndTheRequestWithTheirStatus) {
  struct Case {
    const char* name;
    std::vector<DestinationResult> results;
    std::vector<uint32_t> answered;  // sequence numbers answered with status 0 after sending
    const char* error;               // null: success expected
  };
  const std::vector<Case> cases = {
      {"no session, nothing sent", {failed("1", kSubmitErrorNoSession)}, {}, "SMPP error: 13"},
      {"one sent, one not", {sent("1", {5}), failed("2", kSubmitErrorNotSent)}, {5}, "SMPP error: 69"},
      {"failure without a code", {failed("1", 0)}, {}, "SMPP error: 69"},
      {"nothing to send", {}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingRequestTable table;
    table.addPendingRequest(single("r", {}));
    submitAll(table, "r", c.results);
    auto ready = table.finishSubmitting("r");
    for (uint32_t s : c.answered) {
      EXPECT_FALSE(ready);
      ready = table.handleSMPPResponse(s, 0, "id");
    }
    ASSERT_TRUE(ready) << "answered at once, not by the time-out";
    if (c.error != nullptr) {
      EXPECT_EQ(ready->document.at("error"), c.error);
      EXPECT_EQ(ready->document.at("error_code"), "SMPP_ERROR");
    } else {
      EXPECT_EQ(ready->document.at("success"), true);
    }
    EXPECT_EQ(table.size(), 0u);
  }
}

TEST(PendingRequestTable, FailedStatusWinsOverSuccessfulParts) {
  PendingRequestTable table;
  table.addPendingRequest(single("r", {"1"}));
  submitAll(table, "r", {sent("1", {1, 2, 3})});
  EXPECT_FALSE(table.finishSubmitting("r"));
  EXPECT_FALSE(table.handleSMPPResponse(1, 0, "a"));
  EXPECT_FALSE(table.handleSMPPResponse(2, 0x45, ""));
  EXPECT_FALSE(table.handleSMPPResponse(2, 0, "again"));  // a repeated answer is not counted twice
  const auto ready = table.handleSMPPResponse(3, 0, "c");
  ASSERT_TRUE(ready);
  EXPECT_EQ(compactJSON(ready->document),
            R"({"error":"SMPP error: 69","error_code":"SMPP_ERROR","request_id":"r","success":false})");
}

TEST(PendingRequestTable, AFailedRequestNamesTheDestinationsThatWereAcceptedWhole) {
  PendingRequestTable table;
  table.addPendingRequest(single("r", {"111", "222", "333", "444"}));
  DestinationResult cut = sent("333", {7});  // its second part could not be written
  cut.success = false;
  cut.error_code = kSubmitErrorNotSent;
  submitAll(table, "r", {sent("111", {1, 2}), sent("222", {3}), cut, failed("444", kSubmitErrorNoSession)});
  EXPECT_FALSE(table.finishSubmitting("r"));
  EXPECT_FALSE(table.handleSMPPResponse(1, 0, "A1"));
  EXPECT_FALSE(table.handleSMPPResponse(2, 0, "A2"));
  EXPECT_FALSE(table.handleSMPPResponse(3, 0x58, ""));
  const auto ready = table.handleSMPPResponse(7, 0, "C1");
  ASSERT_TRUE(ready);
  // Only 111 went through whole: a client retrying the rest must not send it twice.
  EXPECT_EQ(compactJSON(ready->document),
            R"({"destinations":[{"destination":"111","message_ids":["A1","A2"],"parts":2}],)"
            R"("error":"SMPP error: 88","error_code":"SMPP_ERROR","request_id":"r","success":false})");
}

TEST(PendingRequestTable, PartThatWasNotWrittenIsNoLongerAwaited) {
  PendingRequestTable table;
  table.addPendingRequest(single("r", {"1"}));
  ASSERT_TRUE(table.expectResult("r", 4));
  ASSERT_TRUE(table.expectResult("r", 5));
  table.cancelResult("r", 5);
  DestinationResult partial = sent("1", {4});
  partial.success = false;
  partial.error_code = kSubmitErrorNotSent;
  table.recordSubmission("r", {partial});
  EXPECT_FALSE(table.finishSubmitting("r"));
  EXPECT_FALSE(table.handleSMPPResponse(5, 0, "never"));  // unknown now: ignored
  const auto ready = table.handleSMPPResponse(4, 0, "x");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->document.at("error"), "SMPP error: 69");
}

TEST(PendingRequestTable, ExpiresOnlyAfterTheTimeoutAndForgetsItsSequenceNumbers) {
  PendingRequestTable table;
  table.addPendingRequest(single("old", {"1"}, 1000));
  table.addPendingRequest(single("future", {"1"}, 100000000000ULL));
  ASSERT_TRUE(table.expectResult("old", 11));
  EXPECT_TRUE(table.cleanupExpiredRequests(1000 + 60000000, 60000000).size() == 1);  // only "future" (unsigned age)
  const auto expired = table.cleanupExpiredRequests(1000 + 60000001, 60000000);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(compactJSON(expired[0].document),
            R"({"error":"Request timeout","error_code":"TIMEOUT","request_id":"old","success":false})");
  EXPECT_EQ(table.mappedSequenceCount(), 0u);
  EXPECT_FALSE(table.handleSMPPResponse(11, 0, "late"));
  EXPECT_FALSE(table.expectResult("old", 12)) << "a worker still sending for an expired request maps nothing";
}

}  // namespace
