// UCS-2 / UTF-16 decoding for MO message texts.
#include "smpp_rx/ucs2_text.h"

#include <stdexcept>

namespace {

void appendUtf8(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

}  // namespace

std::string decodeUtf16BeToUtf8(const uint8_t* bytes, size_t length) {
  if (length % 2 != 0) throw std::invalid_argument("UCS-2 text has an odd number of bytes");
  std::string out;
  out.reserve(length * 3 / 2);
  for (size_t i = 0; i < length; i += 2) {
    uint32_t unit = (static_cast<uint32_t>(bytes[i]) << 8) | bytes[i + 1];
    if (unit >= 0xDC00 && unit <= 0xDFFF) throw std::invalid_argument("UTF-16 low surrogate without high");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= length) throw std::invalid_argument("UTF-16 high surrogate at end of text");
      uint32_t low = (static_cast<uint32_t>(bytes[i + 2]) << 8) | bytes[i + 3];
      if (low < 0xDC00 || low > 0xDFFF) throw std::invalid_argument("UTF-16 high surrogate without low");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    appendUtf8(out, unit);
  }
  return out;
}

std::string moMessageText(uint8_t dataCoding, uint8_t esmClass, const std::string& shortMessage) {
  if (dataCoding != kDataCodingUcs2) return shortMessage;
  const auto* bytes = reinterpret_cast<const uint8_t*>(shortMessage.data());
  size_t skip = 0;
  if ((esmClass & kEsmClassUserDataHeader) != 0 && !shortMessage.empty()) {
    skip = static_cast<size_t>(bytes[0]) + 1;
    if (skip > shortMessage.size()) throw std::invalid_argument("user-data header longer than the message");
  }
  return decodeUtf16BeToUtf8(bytes + skip, shortMessage.size() - skip);
}
