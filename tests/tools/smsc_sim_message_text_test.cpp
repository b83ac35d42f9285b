// The GSM 7-bit reading the simulator's record gives of data_coding 0 short messages.
#include <gtest/gtest.h>

#include "smpp_tx/gsm7_text.h"
#include "smsc_sim/message_text.h"

namespace smsc_sim {
namespace {

constexpr uint8_t kUdhi = 0x40;
const Bytes kHeader{0x05, 0x00, 0x03, 0x07, 0x02, 0x01};

Bytes septetsOf(const std::string& text) {
  Bytes septets;
  EXPECT_TRUE(utf8ToGsm7(text, septets)) << text;
  return septets;
}

Bytes joined(const Bytes& header, const Bytes& rest) {
  Bytes all = header;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

TEST(SmscSimMessageText, ReadsUnpackedAndPackedWithAndWithoutHeader) {
  const std::string text = "Café €5 @home {x}";
  struct Case {
    const char* name;
    Bytes shortMessage;
    uint8_t esmClass;
    bool packed;
  } cases[] = {
      {"unpacked", septetsOf(text), 0, false},
      {"unpacked after a header", joined(kHeader, septetsOf(text)), kUdhi, false},
      {"packed", packSeptets(septetsOf(text)), 0, true},
      {"packed after a header and its fill bit", joined(kHeader, packSeptets(septetsOf(text), 1)), kUdhi,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string read;
    ASSERT_TRUE(gsm7TextOf(c.shortMessage, c.esmClass, c.packed, read));
    EXPECT_EQ(read, text);
  }
}

TEST(SmscSimMessageText, BytesThatAreNotSuchText) {
  std::string read;
  const std::string utf8 = "Café";
  EXPECT_FALSE(gsm7TextOf(Bytes(utf8.begin(), utf8.end()), 0, false, read));  // 0xC3 is no septet
  EXPECT_FALSE(gsm7TextOf({0x09, 0x00, 0x03}, kUdhi, false, read));  // header longer than the message
  EXPECT_TRUE(gsm7TextOf({}, kUdhi, true, read));
  EXPECT_EQ(read, "");
}

}  // namespace
}  // namespace smsc_sim
