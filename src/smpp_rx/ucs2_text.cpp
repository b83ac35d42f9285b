// UCS-2 / UTF-16 decoding for MO message texts.
#include "smpp_rx/ucs2_text.h"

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
  constexpr uint32_t kReplacement = 0xFFFD;
  std::string out;
  out.reserve(length * 3 / 2 + 3);
  const size_t units = length / 2;
  auto unitAt = [bytes](size_t index) {
    return (static_cast<uint32_t>(bytes[2 * index]) << 8) | bytes[2 * index + 1];
  };
  for (size_t i = 0; i < units; ++i) {
    uint32_t unit = unitAt(i);
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      unit = kReplacement;  // a low surrogate without its high one
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      const uint32_t low = i + 1 < units ? unitAt(i + 1) : 0;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        unit = kReplacement;  // the next unit is read on its own
      }
    }
    appendUtf8(out, unit);
  }
  if (length % 2 != 0) appendUtf8(out, kReplacement);
  return out;
}

std::string moMessageText(uint8_t dataCoding, uint8_t esmClass, const std::string& shortMessage) {
  if (dataCoding != kDataCodingUcs2) return shortMessage;
  const auto* bytes = reinterpret_cast<const uint8_t*>(shortMessage.data());
  size_t skip = 0;
  if ((esmClass & kEsmClassUserDataHeader) != 0 && !shortMessage.empty()) {
    skip = static_cast<size_t>(bytes[0]) + 1;
    if (skip > shortMessage.size()) skip = 0;
  }
  return decodeUtf16BeToUtf8(bytes + skip, shortMessage.size() - skip);
}
