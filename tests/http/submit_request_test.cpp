// Conversion of request JSON into outgoing messages: the numeric rules of the optional keys and
// the type errors that become the internal-error document.
#include <gtest/gtest.h>

#include "http/submit_request.h"

namespace {

using nlohmann::json;

TEST(SubmitRequest, ByteKeysTakeTheLowEightBits) {
  const std::vector<std::pair<json, uint8_t>> cases = {
      {264, 8},   {true, 1},   {false, 0},  {-1, 255},  {8.9, 8}, {-0.5, 0},
      {1e300, 0}, {300.7, 44}, {-248.0, 8}, {-1.5, 255}};  // a negative decimal is cut, then taken as two's
                                                           // complement like -248
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(lowByteOf(value), expected);
  }
}

TEST(SubmitRequest, TimeKeysAcceptNumbersOnly) {
  EXPECT_EQ(unsigned64Of(json(-1)), UINT64_MAX);
  EXPECT_EQ(unsigned64Of(json(12.9)), 12u);
  EXPECT_EQ(unsigned64Of(json(-1.0)), UINT64_MAX);
  EXPECT_EQ(unsigned64Of(json(-1e19)), 8446744073709551616ULL);  // 2^64 - 10^19: beyond -2^63 as well
  EXPECT_EQ(unsigned64Of(json(18446744073709551615ULL)), UINT64_MAX);
  EXPECT_THROW(unsigned64Of(json(true)), json::type_error);
  EXPECT_THROW(lowByteOf(json("8")), json::type_error);
}

TEST(SubmitRequest, BuildsTheMessageFromAFreshRecord) {
  const json body = {{"from", "100"},       {"to", {"1", "2"}},        {"text", "hi"},       {"priority_flag", 2},
                     {"service_type", "X"}, {"validity_period", 77},   {"dest_addr_ton", 1}, {"unknown", 5}};
  const SubmitMessage full = submitMessageFromJSON(body, "acct", SubmitKeys::kFull);
  EXPECT_EQ(full.source_addr, "100");
  EXPECT_EQ(full.destinations, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(full.system_id, "acct");
  EXPECT_EQ(full.data_coding, 1);
  EXPECT_EQ(full.priority_flag, 2);
  EXPECT_EQ(full.service_type, "X");
  EXPECT_EQ(full.validity_period, 77u);
  EXPECT_EQ(full.dest_addr_ton, 1);

  const SubmitMessage basic = submitMessageFromJSON(body, "acct", SubmitKeys::kBasic);
  EXPECT_EQ(basic.priority_flag, 0) << "queued messages read only data_coding and registered_delivery";
  EXPECT_EQ(basic.service_type, "");

  EXPECT_EQ(submitMessageFromJSON({{"from", "1"}, {"to", "9"}, {"text", ""}}, "a", SubmitKeys::kFull).destinations,
            std::vector<std::string>{"9"});
  EXPECT_THROW(submitMessageFromJSON({{"from", "1"}, {"to", {9}}, {"text", ""}}, "a", SubmitKeys::kFull),
               json::type_error);
}

TEST(SubmitRequest, AsyncMustBeABoolean) {
  EXPECT_TRUE(isAsyncRequest({{"async", true}}));
  EXPECT_FALSE(isAsyncRequest({{"async", false}}));
  EXPECT_FALSE(isAsyncRequest(json::array()));
  EXPECT_THROW(isAsyncRequest({{"async", 1}}), json::type_error);
  EXPECT_FALSE(hasSingleRequestFields(json::array({"from", "to", "text"})));
}

}  // namespace
