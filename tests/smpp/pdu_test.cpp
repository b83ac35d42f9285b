// Byte-level checks of the SMPP bodies: what we encode, and that decoding never trusts a length.
#include "smpp/pdu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> encode(const SubmitSMParams& params) {
  std::vector<uint8_t> body(kMaxCommandLength);
  size_t length = 0;
  EXPECT_TRUE(encodeSubmitSMBody(params, body.data(), body.size(), length));
  body.resize(length);
  return body;
}

// 2026-12-05 15:06:22 UTC
constexpr uint64_t kDec5Us = 1796483182ULL * 1000000ULL;

TEST(SMPPTime, AbsoluteFormIsUTC) {
  EXPECT_EQ(formatSMPPTime(0), "");
  EXPECT_EQ(formatSMPPTime(kDec5Us + 999999), "261205150622000+");
}

TEST(SubmitSMBody, LayoutWithTimesUnset) {
  SubmitSMParams p;
  p.service_type = "CMT";
  p.source_addr_ton = 5;
  p.source_addr_npi = 0;
  p.source_addr = "Relv";
  p.dest_addr_ton = 1;
  p.dest_addr_npi = 1;
  p.destination_addr = "4912345";
  p.esm_class = 0x40;
  p.protocol_id = 0;
  p.priority_flag = 1;
  p.registered_delivery = 1;
  p.replace_if_present_flag = 0;
  p.data_coding = 8;
  p.short_message = {0x05, 0x00, 0x03, 0x2A, 0x02, 0x01, 'h', 'i'};
  const std::vector<uint8_t> expected = {'C', 'M', 'T', 0,   5,   0,    'R',  'e',  'l',  'v',  0,    1,
                                         1,   '4', '9', '1', '2', '3',  '4',  '5',  0,    0x40, 0,    1,
                                         0,  // schedule_delivery_time: empty C-string
                                         0,  // validity_period: empty C-string
                                         1,   0,   8,   0,   8,   0x05, 0x00, 0x03, 0x2A, 0x02, 0x01, 'h',
                                         'i'};
  EXPECT_EQ(encode(p), expected);
}

TEST(SubmitSMBody, TimesSetAndTlvsAppended) {
  SubmitSMParams p;
  p.destination_addr = "1";
  p.schedule_delivery_time = kDec5Us;
  p.validity_period = kDec5Us + 3600ULL * 1000000ULL;
  p.tlvs.push_back(Tlv{0x0204, 2, {0x00, 0x07}});
  const std::vector<uint8_t> body = encode(p);
  const std::string text(body.begin(), body.end());
  const std::string expectedTimes = std::string("261205150622000+") + '\0' + "261205160622000+" + '\0';
  ASSERT_NE(text.find(expectedTimes), std::string::npos);
  const std::vector<uint8_t> tail(body.end() - 8, body.end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{0, 0 /*sm_length*/, 0x02, 0x04, 0x00, 0x02, 0x00, 0x07}));
}

// A NUL inside a C-string field ends it there: the bytes after it must not become the next fields.
TEST(SubmitSMBody, AFieldEndsAtItsFirstNul) {
  SubmitSMParams plain;
  plain.service_type = "CMT";
  plain.source_addr = "X";
  plain.destination_addr = "44";
  SubmitSMParams smuggling = plain;
  smuggling.service_type = std::string("CMT\0\x01", 5);
  smuggling.source_addr = std::string("X\0\x01\x01" "44\0\x40\x7f", 9);
  smuggling.destination_addr = std::string("44\0\x03", 4);
  EXPECT_EQ(encode(smuggling), encode(plain));
}

TEST(SubmitSMBody, RefusedWhenItCannotBeDescribedOrDoesNotFit) {
  SubmitSMParams tooLongText;
  tooLongText.short_message.assign(256, 'x');
  SubmitSMParams tooLongBody;
  tooLongBody.service_type.assign(kMaxCommandLength, 'x');
  std::vector<uint8_t> out(kMaxCommandLength);
  size_t length = 7;
  EXPECT_FALSE(encodeSubmitSMBody(tooLongText, out.data(), out.size(), length));
  EXPECT_FALSE(encodeSubmitSMBody(tooLongBody, out.data(), out.size(), length));
  EXPECT_EQ(length, 0u);

  SubmitSMParams fits;
  fits.short_message.assign(255, 'x');
  EXPECT_TRUE(encodeSubmitSMBody(fits, out.data(), out.size(), length));
}

TEST(BindBody, FieldsAndBound) {
  std::vector<uint8_t> body;
  ASSERT_TRUE(buildBindBody("sys", "pw", "", 0x34, body));
  EXPECT_EQ(body, (std::vector<uint8_t>{'s', 'y', 's', 0, 'p', 'w', 0, 0, 0x34, 0, 0, 0}));
  EXPECT_FALSE(buildBindBody(std::string(1020, 'a'), "pw", "", 0x34, body));
  EXPECT_TRUE(body.empty());
}

TEST(SubmitSMResp, MessageIdRules) {
  struct Case {
    std::string body;
    std::string messageId;
  } cases[] = {
      {std::string("ABC\0", 4), "ABC"},
      {"ABCD", "ABC"},  // no terminator: the last byte is still taken as one
      {"", ""},
      {std::string("\0", 1), ""},
      {"A", ""},
      {std::string("AB\0\0\0", 5), "AB"},
      {std::string(80, 'm') + '\0', std::string(64, 'm')},  // bounded by the 65-byte maximum
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> body = bytesOf(c.body);
    EXPECT_EQ(parseSubmitSMResp(body.data(), body.size()), c.messageId) << c.body.size();
  }
}

// Builds a deliver_sm body with the given source address and message, plus trailing bytes.
std::vector<uint8_t> deliverBody(const std::string& source, const std::string& message,
                                 const std::vector<uint8_t>& trailing = {}) {
  std::vector<uint8_t> b = bytesOf(std::string("WAP\0", 4));
  b.push_back(1);
  b.push_back(1);
  for (char ch : source) b.push_back(static_cast<uint8_t>(ch));
  b.push_back(0);
  for (uint8_t v : {2, 3}) b.push_back(v);
  for (char ch : std::string("1234567")) b.push_back(static_cast<uint8_t>(ch));
  b.push_back(0);
  for (uint8_t v : {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00}) b.push_back(v);
  b.push_back(static_cast<uint8_t>(message.size()));
  for (char ch : message) b.push_back(static_cast<uint8_t>(ch));
  b.insert(b.end(), trailing.begin(), trailing.end());
  return b;
}

TEST(DeliverSM, ParsesEveryField) {
  const std::vector<uint8_t> body =
      deliverBody("49170000", "id:1 stat:DELIVRD", {0x00, 0x1E, 0x00, 0x02, 'x', 0});
  DeliverSM d;
  ASSERT_TRUE(parseDeliverSM(body.data(), body.size(), d));
  EXPECT_EQ(d.service_type, "WAP");
  EXPECT_EQ(d.source_addr, "49170000");
  EXPECT_EQ(d.dest_addr_ton, 2);
  EXPECT_EQ(d.dest_addr_npi, 3);
  EXPECT_EQ(d.destination_addr, "1234567");
  EXPECT_EQ(d.esm_class, 0x04);
  EXPECT_EQ(d.data_coding, 0x03);
  EXPECT_EQ(std::string(d.short_message.begin(), d.short_message.end()), "id:1 stat:DELIVRD");
  ASSERT_EQ(d.tlvs.size(), 1u);
  EXPECT_EQ(d.tlvs[0].tag, 0x001E);
  EXPECT_EQ(d.tlvs[0].value, (std::vector<uint8_t>{'x', 0}));
  EXPECT_EQ(classifyDeliverSM(d.esm_class), DeliverKind::kReceipt);
}

TEST(DeliverSM, LimitsAndTruncation) {
  const std::vector<uint8_t> ok = deliverBody(std::string(20, '1'), "hello");
  DeliverSM d;
  EXPECT_TRUE(parseDeliverSM(ok.data(), ok.size(), d));
  const std::vector<uint8_t> longSource = deliverBody(std::string(21, '1'), "hello");
  EXPECT_FALSE(parseDeliverSM(longSource.data(), longSource.size(), d));
  // Every shorter prefix of a valid body must fail cleanly: some field or the message runs past it.
  for (size_t cut = 0; cut < ok.size(); ++cut) {
    EXPECT_FALSE(parseDeliverSM(ok.data(), cut, d)) << cut;
  }
  const std::vector<uint8_t> badTlv = deliverBody("1", "hi", {0x00, 0x1E, 0x00});
  EXPECT_FALSE(parseDeliverSM(badTlv.data(), badTlv.size(), d));
}

TEST(DeliverSM, Classification) {
  EXPECT_EQ(classifyDeliverSM(0x00), DeliverKind::kMobileOriginated);
  EXPECT_EQ(classifyDeliverSM(0x40), DeliverKind::kMobileOriginated);  // UDHI only
  EXPECT_EQ(classifyDeliverSM(0x04), DeliverKind::kReceipt);
  EXPECT_EQ(classifyDeliverSM(0x20), DeliverKind::kReceipt);
  EXPECT_EQ(classifyDeliverSM(0x08), DeliverKind::kOther);
  EXPECT_EQ(classifyDeliverSM(0x10), DeliverKind::kOther);
}

TEST(DeliverSM, TextFromShortMessageOrElseFromMessagePayload) {
  const auto payload = [](const std::string& text) {
    return Tlv{kTlvMessagePayload, static_cast<uint16_t>(text.size()),
               std::vector<uint8_t>(text.begin(), text.end())};
  };
  const Tlv other{0x001E, 1, {'x'}};
  const struct {
    std::string shortMessage;
    std::vector<Tlv> tlvs;
    std::string expected;
  } cases[] = {
      {"short", {}, "short"},
      {"", {other, payload("from the payload")}, "from the payload"},
      {"short", {payload("payload")}, "short"},  // both (an SMSC's error): short_message wins
      {"", {other}, ""},
      {"", {payload(std::string("\0a\0b", 4))}, std::string("\0a\0b", 4)},  // octets kept, zeros included
  };
  for (const auto& c : cases) {
    DeliverSM pdu;
    pdu.short_message.assign(c.shortMessage.begin(), c.shortMessage.end());
    pdu.tlvs = c.tlvs;
    EXPECT_EQ(deliverSMText(pdu), c.expected) << c.shortMessage;
  }
}

TEST(TlvList, Table) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    size_t entries;
  } cases[] = {
      {{}, true, 0},
      {{0x00, 0x1E, 0x00}, false, 0},
      {{0x00, 0x1E, 0x00, 0x00}, true, 1},
      {{0x00, 0x1E, 0x00, 0x02, 'a'}, false, 0},
      {{0x00, 0x1E, 0x00, 0x01, 'a', 0x04, 0x27, 0x00, 0x01, 0x02}, true, 2},
      {{0x00, 0x1E, 0x00, 0x01, 'a', 0x04}, false, 0},
  };
  for (const Case& c : cases) {
    std::vector<Tlv> out;
    EXPECT_EQ(parseTlvList(c.bytes.data(), c.bytes.size(), out), c.ok) << c.bytes.size();
    EXPECT_EQ(out.size(), c.entries);
  }
}

TEST(TextUntilNul, EndsAtBodyEndWithoutTerminator) {
  const std::vector<uint8_t> withNul = bytesOf(std::string("ab\0cd", 5));
  const std::vector<uint8_t> without = bytesOf("abcd");
  EXPECT_EQ(textUntilNul(withNul.data(), withNul.size()), "ab");
  EXPECT_EQ(textUntilNul(without.data(), without.size()), "abcd");
  EXPECT_EQ(textUntilNul(nullptr, 0), "");
}

}  // namespace
