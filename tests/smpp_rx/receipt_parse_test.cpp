#include "smpp_rx/receipt_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint64_t kReceivedAtUs = 1700000000123456ULL;

std::string receiptText(const std::string& stat, const std::string& doneDate = "2304151030",
                        const std::string& err = "000") {
  return "id:MSG123 sub:001 dlvrd:001 submit date:2304151020 done date:" + doneDate + " stat:" + stat +
         " err:" + err + " text:hello";
}

TEST(ReceiptParseTest, StatusWordsMapToMessageState) {
  struct Case {
    const char* word;
    uint8_t status;
  };
  const Case cases[] = {{"ENROUTE", 1},  {"DELIVERED", 2}, {"DELIVRD", 2},       {"EXPIRED", 3},
                        {"DELETED", 4},  {"UNDELIV", 5},   {"UNDELIVERABLE", 5}, {"ACCEPTD", 6},
                        {"ACCEPTED", 6}, {"UNKNOWN", 7},   {"REJECTD", 8},       {"REJECTED", 8},
                        {"SKIPPED", 9},  {"delivrd", 0},   {"DELIVR", 0},        {"FOO", 0}};
  for (const Case& c : cases) {
    ReceiptFields fields = parseReceiptText(receiptText(c.word), kReceivedAtUs);
    EXPECT_EQ(fields.status, c.status) << c.word;
    EXPECT_EQ(fields.messageId, "MSG123") << c.word;
  }
}

TEST(ReceiptParseTest, DeliveredWithZeroErrorAndLowSixteenBitsOfErr) {
  ReceiptFields fields = parseReceiptText(receiptText("DELIVRD"), kReceivedAtUs);
  EXPECT_EQ(fields.status, 2);
  EXPECT_EQ(fields.errorCode, 0);
  EXPECT_EQ(fields.completedAtUs, kReceivedAtUs);

  fields = parseReceiptText(receiptText("UNDELIV", "2304151030", "65537"), kReceivedAtUs);
  EXPECT_EQ(fields.errorCode, 1);
}

TEST(ReceiptParseTest, IncompleteOrOverlongTextLeavesDefaults) {
  const std::string cases[] = {
      "",
      "hello there",
      "id:MSG123 sub:001 dlvrd:001 submit date:2304151020 done date:2304151030 stat:DELIVRD",
      // An id longer than any SMPP message id must not be taken in part.
      "id:" + std::string(200, 'A') + " sub:001 dlvrd:001 submit date:1 done date:2 stat:DELIVRD err:0 text:",
      "id:X sub:1 dlvrd:1 submit date:1 done date:2 stat:" + std::string(100, 'D') + " err:0 text:",
  };
  for (const std::string& text : cases) {
    ReceiptFields fields = parseReceiptText(text, kReceivedAtUs);
    EXPECT_EQ(fields.status, 0) << text;
    EXPECT_EQ(fields.errorCode, 0) << text;
    EXPECT_EQ(fields.messageId, "") << text;
    EXPECT_EQ(fields.completedAtUs, kReceivedAtUs) << text;
  }
}

TEST(ReceiptParseTest, TextEndsAtFirstZeroByte) {
  std::string text = receiptText("DELIVRD");
  std::string cut = text.substr(0, text.find(" stat:")) + std::string(1, '\0') + text.substr(text.find(" stat:"));
  EXPECT_EQ(parseReceiptText(cut, kReceivedAtUs).status, 0);
}

TEST(ReceiptParseTest, OptionalParametersOverrideText) {
  ReceiptFields fields = parseReceiptText(receiptText("DELIVRD"), kReceivedAtUs);
  const uint8_t state[] = {5};
  applyReceiptTlv(fields, kTlvMessageState, state, sizeof(state));
  EXPECT_EQ(fields.status, 5);

  const uint8_t longState[] = {5, 1};
  applyReceiptTlv(fields, kTlvMessageState, longState, sizeof(longState));
  EXPECT_EQ(fields.status, 0);

  const uint8_t id[] = {'a', 'b', 'c', 0};
  applyReceiptTlv(fields, kTlvReceiptedMessageId, id, sizeof(id));
  EXPECT_EQ(fields.messageId, "abc");
  const uint8_t idNoTerminator[] = {'x', 'y'};
  applyReceiptTlv(fields, kTlvReceiptedMessageId, idNoTerminator, sizeof(idNoTerminator));
  EXPECT_EQ(fields.messageId, "xy");

  const uint8_t gsmError[] = {3, 0x01, 0x02};
  applyReceiptTlv(fields, kTlvNetworkErrorCode, gsmError, sizeof(gsmError));
  EXPECT_EQ(fields.errorCode, 0x0102);
  const uint8_t otherNetwork[] = {1, 0x00, 0x09};
  applyReceiptTlv(fields, kTlvNetworkErrorCode, otherNetwork, sizeof(otherNetwork));
  EXPECT_EQ(fields.errorCode, 0x0102);
  const uint8_t shortError[] = {3, 0x09};
  applyReceiptTlv(fields, kTlvNetworkErrorCode, shortError, sizeof(shortError));
  EXPECT_EQ(fields.errorCode, 0x0102);
}

TEST(ReceiptParseTest, OptionalParametersAloneFillAnUnparsableReceipt) {
  ReceiptFields fields = parseReceiptText("no receipt text", kReceivedAtUs);
  const uint8_t state[] = {2};
  applyReceiptTlv(fields, kTlvMessageState, state, sizeof(state));
  const uint8_t id[] = {'i', 'd', '7', 0};
  applyReceiptTlv(fields, kTlvReceiptedMessageId, id, sizeof(id));
  EXPECT_EQ(fields.status, 2);
  EXPECT_EQ(fields.messageId, "id7");
}

TEST(ReceiptParseTest, SixteenCharacterDoneDateWithOffsetGivesUtc) {
  // 15 April 2023 10:30:00, tenths 0, four quarter hours ahead of UTC -> 09:30:00 UTC.
  const int64_t expected = 1681551000;
  EXPECT_EQ(parseDoneDateSeconds("230415103000004+"), expected);
  EXPECT_EQ(parseDoneDateSeconds("230415103000004-"), expected + 2 * 3600);
  EXPECT_EQ(parseDoneDateSeconds("230415103000000R"), expected + 3600);  // relative marker: no offset
  EXPECT_EQ(parseDoneDateSeconds("700101000000000+"), std::nullopt);     // 1970: not above 0
  EXPECT_EQ(parseDoneDateSeconds("2304151030"), std::nullopt);
  EXPECT_EQ(parseDoneDateSeconds("23041510300000+"), std::nullopt);
  EXPECT_EQ(parseDoneDateSeconds("ABCDEFGHIJKLMNOP"), std::nullopt);

  ReceiptFields fields = parseReceiptText(receiptText("DELIVRD", "230415103000004+"), kReceivedAtUs);
  applyDoneDate(fields);
  EXPECT_EQ(fields.completedAtUs, static_cast<uint64_t>(expected) * 1000000ULL);

  fields = parseReceiptText(receiptText("DELIVRD", "2304151030"), kReceivedAtUs);
  applyDoneDate(fields);
  EXPECT_EQ(fields.completedAtUs, kReceivedAtUs);
}

TEST(ReceiptParseTest, DoneDateCountsWhenTheTextBreaksOffAfterIt) {
  struct Case {
    const char* text;
    uint64_t completedAtUs;
  };
  const uint64_t done = 1681551000ULL * 1000000ULL;
  const Case cases[] = {
      {"id:A sub:001 dlvrd:001 submit date:2304151000 done date:230415103000004+ stat:DELIVRD err:x text:", done},
      {"id:A sub:001 dlvrd:001 submit date:2304151000 done date:230415103000004+", done},
      {"id:A sub:001 dlvrd:001 submit date:2304151000 done:230415103000004+ stat:DELIVRD err:0", kReceivedAtUs},
  };
  for (const Case& c : cases) {
    ReceiptFields fields = parseReceiptText(c.text, kReceivedAtUs);
    applyDoneDate(fields);
    EXPECT_EQ(fields.completedAtUs, c.completedAtUs) << c.text;
    EXPECT_EQ(fields.status, 0) << c.text;
    EXPECT_EQ(fields.messageId, "") << c.text;
  }
}

TEST(ReceiptParseTest, TwoDigitYearsBeforeSeventyAreThisCentury) {
  EXPECT_EQ(parseDoneDateSeconds("990101000000000+"), 915148800);
  EXPECT_EQ(parseDoneDateSeconds("000101000000000+"), 946684800);
}

}  // namespace
