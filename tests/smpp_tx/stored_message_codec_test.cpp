// The stored form of a queued message: every field comes back as it went in, and bytes that are
// cut short, padded or of another version are refused rather than read as a different message.
#include <gtest/gtest.h>

#include "smpp_tx/stored_message_codec.h"

namespace {

SubmitMessage everyFieldSet() {
  SubmitMessage message;
  message.source_addr = "Relvane";
  message.destinations = {"4915112345678"};
  message.short_message = std::string("caf\xC3\xA9 \0 zero", 12);
  message.system_id = "acct";
  message.data_coding = 8;
  message.esm_class = 0x40;
  message.protocol_id = 1;
  message.priority_flag = 3;
  message.schedule_delivery_time = 1797134164460827ULL;
  message.validity_period = 1797234164460827ULL;
  message.registered_delivery = 1;
  message.replace_if_present_flag = 1;
  message.service_type = "CMT";
  message.source_addr_ton = 5;
  message.source_addr_npi = 0;
  message.dest_addr_ton = 1;
  message.dest_addr_npi = 1;
  return message;
}

TEST(StoredMessageCodec, EveryFieldComesBack) {
  const SubmitMessage message = everyFieldSet();
  SubmitMessage back;
  ASSERT_TRUE(decodeStoredMessage(encodeStoredMessage(message), back));
  EXPECT_EQ(back.source_addr, message.source_addr);
  EXPECT_EQ(back.destinations, message.destinations);
  EXPECT_EQ(back.short_message, message.short_message);
  EXPECT_EQ(back.system_id, message.system_id);
  EXPECT_EQ(back.service_type, message.service_type);
  EXPECT_EQ(back.data_coding, message.data_coding);
  EXPECT_EQ(back.esm_class, message.esm_class);
  EXPECT_EQ(back.protocol_id, message.protocol_id);
  EXPECT_EQ(back.priority_flag, message.priority_flag);
  EXPECT_EQ(back.schedule_delivery_time, message.schedule_delivery_time);
  EXPECT_EQ(back.validity_period, message.validity_period);
  EXPECT_EQ(back.registered_delivery, message.registered_delivery);
  EXPECT_EQ(back.replace_if_present_flag, message.replace_if_present_flag);
  EXPECT_EQ(back.source_addr_ton, message.source_addr_ton);
  EXPECT_EQ(back.source_addr_npi, message.source_addr_npi);
  EXPECT_EQ(back.dest_addr_ton, message.dest_addr_ton);
  EXPECT_EQ(back.dest_addr_npi, message.dest_addr_npi);
}

TEST(StoredMessageCodec, DamagedBytesAreRefused) {
  const std::string good = encodeStoredMessage(everyFieldSet());
  std::string otherVersion = good;
  otherVersion[0] = 9;
  std::string hugeLength = good;
  hugeLength[1] = '\x7F';  // the first text claims far more bytes than there are
  std::string wideByte = good;
  // data_coding is the first number after the three texts; a value above 255 does not fit it.
  const size_t dataCodingAt = good.size() - 12 * 8;
  wideByte[dataCodingAt + 6] = 1;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"version only", good.substr(0, 1)},
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"last byte missing", good.substr(0, good.size() - 1)},
      {"one byte too many", good + "x"},
      {"other version", otherVersion},
      {"length past the end", hugeLength},
      {"byte field out of range", wideByte},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubmitMessage back;
    EXPECT_FALSE(decodeStoredMessage(c.bytes, back));
  }
}

}  // namespace
