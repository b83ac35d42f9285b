// The simulator's own codec: what it reads from an ESME and what it builds for one.
#include <gtest/gtest.h>

#include "smsc_sim/deliver_builder.h"
#include "smsc_sim/pdu_codec.h"

namespace smsc_sim {
namespace {

ShortMessage sampleMessage() {
  ShortMessage m;
  m.serviceType = "CMT";
  m.sourceAddrTon = 1;
  m.sourceAddrNpi = 1;
  m.sourceAddr = "4930111";
  m.destAddrTon = 1;
  m.destAddrNpi = 1;
  m.destinationAddr = "4915222";
  m.esmClass = 0x40;
  m.registeredDelivery = 1;
  m.dataCoding = 8;
  m.shortMessage = {0x05, 0x00, 0x03, 0x01, 0x02, 0x01, 0x00, 0x41};
  m.tlvs.push_back(Tlv{0x0204, {0x12, 0x34}});
  m.tlvs.push_back(Tlv{0x1400, {}});
  return m;
}

TEST(SmscSimCodec, ShortMessageSurvivesEncodeAndDecode) {
  ShortMessage original = sampleMessage();
  Bytes body;
  encodeShortMessage(original, body);
  ShortMessage decoded;
  ASSERT_TRUE(decodeShortMessage(body.data(), body.size(), decoded));
  EXPECT_EQ(decoded.serviceType, "CMT");
  EXPECT_EQ(decoded.sourceAddr, "4930111");
  EXPECT_EQ(decoded.destinationAddr, "4915222");
  EXPECT_EQ(decoded.esmClass, 0x40);
  EXPECT_EQ(decoded.registeredDelivery, 1);
  EXPECT_EQ(decoded.dataCoding, 8);
  EXPECT_EQ(decoded.shortMessage, original.shortMessage);
  ASSERT_EQ(decoded.tlvs.size(), 2u);
  EXPECT_EQ(decoded.tlvs[0].tag, 0x0204);
  EXPECT_EQ(decoded.tlvs[0].value, (Bytes{0x12, 0x34}));
  EXPECT_TRUE(decoded.tlvs[1].value.empty());
}

TEST(SmscSimCodec, EveryTruncationOfABodyIsRefused) {
  Bytes body;
  encodeShortMessage(sampleMessage(), body);
  // Each prefix ends inside a field or a TLV, except those that end exactly after the short
  // message or a whole TLV, which are complete bodies of their own.
  size_t tlvStart = body.size() - 4 - 2 - 4;
  for (size_t length = 0; length < body.size(); ++length) {
    ShortMessage decoded;
    bool complete = length == tlvStart || length == tlvStart + 6;
    EXPECT_EQ(decodeShortMessage(body.data(), length, decoded), complete) << "length " << length;
  }
}

TEST(SmscSimCodec, OverlongAddressIsRefused) {
  ShortMessage m = sampleMessage();
  m.sourceAddr = std::string(21, '9');  // 22 bytes with its terminator, one more than the field holds
  Bytes body;
  encodeShortMessage(m, body);
  ShortMessage decoded;
  EXPECT_FALSE(decodeShortMessage(body.data(), body.size(), decoded));
}

TEST(SmscSimCodec, BindBodyIsRead) {
  const uint8_t body[] = {'s', 'y', 's', 0, 'p', 'w', 0, 0, 0x34, 1, 1, 0};
  BindRequest bind;
  ASSERT_TRUE(decodeBind(body, sizeof body, bind));
  EXPECT_EQ(bind.systemId, "sys");
  EXPECT_EQ(bind.password, "pw");
  EXPECT_EQ(bind.systemType, "");
  EXPECT_EQ(bind.interfaceVersion, 0x34);
  EXPECT_FALSE(decodeBind(body, sizeof body - 1, bind));
}

TEST(SmscSimCodec, ResponseCarriesHeaderAndTerminatedText) {
  Bytes out;
  appendStringResponse(out, 0x80000004, 0x58, 7, "AB");
  EXPECT_EQ(out, (Bytes{0, 0, 0, 19, 0x80, 0, 0, 4, 0, 0, 0, 0x58, 0, 0, 0, 7, 'A', 'B', 0}));
  PduHeader header = decodeHeader(out.data());
  EXPECT_EQ(header.commandLength, 19u);
  EXPECT_EQ(header.sequenceNumber, 7u);
}

TEST(SmscSimReceipt, TextAndParametersDescribeTheOutcome) {
  ShortMessage submitted = sampleMessage();
  const std::string text = "a text longer than twenty characters";
  submitted.shortMessage.assign(text.begin(), text.end());
  ReceiptSpec spec;
  spec.messageId = "00000000AB";
  spec.submitTimeUs = 1681554600ull * 1000000;  // 2023-04-15 10:30:00 UTC
  spec.doneTimeUs = spec.submitTimeUs + 90ull * 1000000;
  spec.statWord = "UNDELIV";
  spec.errorCode = 0x0105;
  ShortMessage receipt = buildReceipt(submitted, spec);
  EXPECT_EQ(std::string(receipt.shortMessage.begin(), receipt.shortMessage.end()),
            "id:00000000AB sub:001 dlvrd:000 submit date:2304151030 done date:2304151031 stat:UNDELIV err:261 "
            "text:a text longer than t");
  EXPECT_EQ(receipt.esmClass, 0x04);
  EXPECT_EQ(receipt.sourceAddr, "4915222");
  EXPECT_EQ(receipt.destinationAddr, "4930111");
  ASSERT_EQ(receipt.tlvs.size(), 3u);
  EXPECT_EQ(receipt.tlvs[0].tag, kTagReceiptedMessageId);
  EXPECT_EQ(receipt.tlvs[0].value.back(), 0);
  EXPECT_EQ(receipt.tlvs[1].value, Bytes{5});
  EXPECT_EQ(receipt.tlvs[2].value, (Bytes{3, 0x01, 0x05}));

  spec.withTlvs = false;
  EXPECT_TRUE(buildReceipt(submitted, spec).tlvs.empty());
}

TEST(SmscSimMo, Ucs2TextIsUtf16BigEndianBehindTheHeader) {
  MoSpec spec;
  spec.text = "\xC3\xBC\xF0\x9F\x98\x80";  // U+00FC and U+1F600
  spec.ucs2 = true;
  spec.userDataHeader = {0x05, 0x00, 0x03, 0x07, 0x02, 0x01};
  std::string error;
  std::optional<ShortMessage> mo = buildMo(spec, error);
  ASSERT_TRUE(mo) << error;
  EXPECT_EQ(mo->dataCoding, 8);
  EXPECT_EQ(mo->esmClass, 0x40);
  EXPECT_EQ(mo->shortMessage, (Bytes{0x05, 0x00, 0x03, 0x07, 0x02, 0x01, 0x00, 0xFC, 0xD8, 0x3D, 0xDE, 0x00}));
}

TEST(SmscSimMo, UnsoundInputIsRefused) {
  struct Case {
    const char* what;
    std::string text;
    bool ucs2;
    Bytes header;
  };
  const Case cases[] = {
      {"lone continuation byte", "a\x80", true, {}},
      {"truncated sequence", "\xE2\x82", true, {}},
      {"overlong slash", "\xC0\xAF", true, {}},
      {"encoded surrogate", "\xED\xA0\x80", true, {}},
      {"header length byte too small", "x", false, {0x03, 0x00, 0x03, 0x07, 0x02}},
      {"message over 255 bytes", std::string(256, 'x'), false, {}},
  };
  for (const Case& c : cases) {
    MoSpec spec;
    spec.text = c.text;
    spec.ucs2 = c.ucs2;
    spec.userDataHeader = c.header;
    std::string error;
    EXPECT_FALSE(buildMo(spec, error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

}  // namespace
}  // namespace smsc_sim
