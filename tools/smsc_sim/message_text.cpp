// GSM 7-bit reading of recorded short messages, with the gateway's table.
#include "smsc_sim/message_text.h"

#include "smpp_tx/gsm7_text.h"

namespace smsc_sim {
namespace {

constexpr uint8_t kUdhIndicator = 0x40;

}  // namespace

bool gsm7TextOf(const Bytes& shortMessage, uint8_t esmClass, bool packed, std::string& text) {
  size_t headerOctets = 0;
  if ((esmClass & kUdhIndicator) != 0 && !shortMessage.empty()) headerOctets = size_t{shortMessage[0]} + 1;
  if (headerOctets > shortMessage.size()) return false;
  const Bytes userData(shortMessage.begin() + static_cast<std::ptrdiff_t>(headerOctets), shortMessage.end());
  if (packed) {
    const unsigned fillBits = (7 - headerOctets * 8 % 7) % 7;
    text = gsm7ToUtf8(unpackSeptets(userData, fillBits));
    return true;
  }
  for (uint8_t octet : userData) {
    if (octet > 0x7F) return false;
  }
  text = gsm7ToUtf8(userData);
  return true;
}

}  // namespace smsc_sim
