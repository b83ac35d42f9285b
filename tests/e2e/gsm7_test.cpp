// The account's gsm7 setting through the built service: data_coding 0 texts reach the simulator as
// GSM 7-bit (one septet per octet, or packed), fall back to UCS-2 when a character has no GSM form,
// and are left as they were when the setting is off.
#include <algorithm>

#include "e2e/gateway_fixture.h"

namespace e2e {
namespace {

const std::string kCafe = "Café €5 @home";

class Gsm7Test : public GatewayTest {
 protected:
  void startWith(const json& gsm7, const std::vector<std::string>& simulatorOptions = {}) {
    startSimulator({}, simulatorOptions);
    startService({}, {{"gsm7", gsm7}});
    waitHealthy();
  }

  // Posts `text` with data_coding 0 and returns the submit_sm lines it produced, in part order.
  std::vector<json> send(const std::string& text, size_t parts) {
    const std::string response =
        submit({{"from", "100"}, {"to", "4470"}, {"text", text}, {"data_coding", 0}});
    EXPECT_NE(response.find("\"success\":true"), std::string::npos) << response;
    EXPECT_TRUE(waitForSubmits(parts)) << response;
    std::vector<json> submits = recordedSubmits();
    std::sort(submits.begin(), submits.end(), [](const json& a, const json& b) {
      return a.at("sequence_number").get<uint32_t>() < b.at("sequence_number").get<uint32_t>();
    });
    EXPECT_EQ(submits.size(), parts);
    return submits;
  }
};

TEST_F(Gsm7Test, AutoSendsOneSeptetPerOctet) {
  startWith("auto");
  const auto submits = send(kCafe, 1);
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0].at("data_coding"), 0);
  EXPECT_EQ(submits[0].at("short_message_hex"), "43616605201B65352000686F6D65");
  EXPECT_EQ(submits[0].at("text_gsm7"), kCafe);
}

TEST_F(Gsm7Test, CharacterWithoutGsmFormGoesAsUCS2) {
  startWith("auto");
  const auto submits = send("Ж", 1);
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0].at("data_coding"), 8);
  EXPECT_EQ(submits[0].at("short_message_hex"), "0416");
  EXPECT_FALSE(submits[0].contains("text_gsm7"));
}

TEST_F(Gsm7Test, PackedPartsCarryTheFillBitAfterTheHeader) {
  startWith("packed", {"--gsm7-packed"});
  // 152 septets, then an escape pair that must move whole into part two.
  const std::string text = std::string(148, 'x') + "Café€ and {more} text";
  const auto submits = send(text, 2);
  ASSERT_EQ(submits.size(), 2u);
  std::string joined;
  for (const json& submit : submits) {
    EXPECT_EQ(submit.at("data_coding"), 0);
    EXPECT_EQ(submit.at("esm_class").get<int>() & 0x40, 0x40);
    EXPECT_LE(submit.at("short_message_hex").get<std::string>().size(), 2u * 140);
    joined += submit.at("text_gsm7").get<std::string>();
  }
  EXPECT_EQ(submits[0].at("short_message_hex").get<std::string>().size(), 2u * 140);
  EXPECT_EQ(joined, text);
}

TEST_F(Gsm7Test, OffLeavesTheBytesAsGiven) {
  startWith("off");
  const auto submits = send(kCafe, 1);
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0].at("data_coding"), 0);
  EXPECT_EQ(submits[0].at("short_message_hex"), "436166C3A920E282AC352040686F6D65");
  EXPECT_TRUE(submits[0].at("text_gsm7").is_null());
}

}  // namespace
}  // namespace e2e
