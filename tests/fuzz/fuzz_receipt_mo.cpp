// What the receive side makes of a deliver_sm's short_message: the receipt text (then the input
// read as optional parameters applied over it, and the done date), and the MO text. Byte 0 is the
// data_coding, byte 1 the esm_class; the rest is the short_message. A decoded UCS-2 text must be
// valid UTF-8; when the UCS-2 was valid UTF-16, the submit side's encoder turns it back into
// exactly the bytes it came from, and otherwise it holds U+FFFD where the broken units were.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "smpp/pdu.h"
#include "smpp_rx/receipt_parse.h"
#include "smpp_rx/ucs2_text.h"
#include "smpp_tx/split_message.h"
#include "utf_check.h"

namespace {

constexpr uint64_t kReceivedAtUs = 1700000000ULL * 1000000ULL;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void checkReceipt(const std::string& shortMessage, const uint8_t* tlvBytes, size_t tlvLength) {
  ReceiptFields fields = parseReceiptText(shortMessage, kReceivedAtUs);
  if (fields.completedAtUs != kReceivedAtUs) fail("completion time set before the done date");
  if (fields.messageId.size() > 64) fail("message id longer than its bound");
  if (fields.doneDate.size() > 32) fail("done date longer than its bound");
  if (fields.messageId.empty() && (fields.status != 0 || fields.errorCode != 0))
    fail("status or error taken from a receipt that was not read whole");
  const std::string text = shortMessage.substr(0, shortMessage.find('\0'));
  if (text.find(fields.messageId) == std::string::npos || text.find(fields.doneDate) == std::string::npos)
    fail("a field that is not in the text");

  std::vector<Tlv> tlvs;
  if (parseTlvList(tlvBytes, tlvLength, tlvs)) {
    for (const Tlv& tlv : tlvs) applyReceiptTlv(fields, tlv.tag, tlv.value.data(), tlv.value.size());
  }
  applyDoneDate(fields);
  const auto seconds = parseDoneDateSeconds(fields.doneDate);
  if (seconds && *seconds <= 0) fail("done date at or before the epoch");
  const uint64_t expectedUs = seconds ? static_cast<uint64_t>(*seconds) * 1000000ULL : kReceivedAtUs;
  if (fields.completedAtUs != expectedUs)
    fail("completion time is neither the done date nor the receive time");
  if (fields.doneDate.size() != 16 && seconds) fail("a done date not of 16 characters converted");
}

// Big-endian UTF-16 with every surrogate in a pair and an even number of bytes.
bool isValidUtf16BE(const std::string& bytes) {
  if (bytes.size() % 2 != 0) return false;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    const unsigned unit = (static_cast<uint8_t>(bytes[i]) << 8) | static_cast<uint8_t>(bytes[i + 1]);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return false;
      const unsigned low = (static_cast<uint8_t>(bytes[i + 2]) << 8) | static_cast<uint8_t>(bytes[i + 3]);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 2;
    }
  }
  return true;
}

void checkMOText(uint8_t dataCoding, uint8_t esmClass, const std::string& shortMessage) {
  const std::string text = moMessageText(dataCoding, esmClass, shortMessage);
  if (dataCoding != kDataCodingUcs2) {
    if (text != shortMessage) fail("a non-UCS-2 text was changed");
    return;
  }
  size_t skip = 0;
  if ((esmClass & kEsmClassUserDataHeader) != 0 && !shortMessage.empty())
    skip = static_cast<uint8_t>(shortMessage[0]) + size_t{1};
  if (skip > shortMessage.size()) skip = 0;  // a header that does not fit is read as text
  if (!isValidUtf8(text)) fail("decoded UCS-2 is not valid UTF-8");
  if (!isValidUtf16BE(shortMessage.substr(skip))) {
    if (text.find("\xEF\xBF\xBD") == std::string::npos) fail("broken UTF-16 without a replacement character");
    return;
  }
  std::vector<uint8_t> encoded;
  if (!utf8ToUtf16BE(text, encoded)) fail("the encoder refuses a decoded text");
  if (encoded !=
      std::vector<uint8_t>(shortMessage.begin() + static_cast<std::ptrdiff_t>(skip), shortMessage.end()))
    fail("decoding and encoding again does not give the UCS-2 back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string shortMessage(reinterpret_cast<const char*>(data) + 2, size - 2);
  checkReceipt(shortMessage, data + 2, size - 2);
  checkMOText(data[0], data[1], shortMessage);
  return 0;
}
