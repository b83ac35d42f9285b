// Message splitting. Part boundaries respect characters: a cut inside a UTF-8 sequence or between
// the halves of a surrogate pair would leave both parts undisplayable on the handset.
#include "smpp_tx/split_message.h"

#include <algorithm>

#include "smpp_tx/submit_message.h"

namespace {

constexpr uint8_t kDataCodingUCS2 = 8;
constexpr size_t kSinglePartUnitsUCS2 = 70;
constexpr size_t kPartUnitsUCS2 = 67;
constexpr size_t kSinglePartBytes = 160;
constexpr size_t kPartBytes = 153;

bool isContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

void appendUnit(std::vector<uint8_t>& out, uint32_t unit) {
  out.push_back(static_cast<uint8_t>(unit >> 8));
  out.push_back(static_cast<uint8_t>(unit));
}

// Cuts into parts of at most `partUnits` units of `unitBytes` bytes, ending only where
// `mayEndAt(unit index)` allows.
// Steps back at most `maxBack` units to reach one; bytes that are not text are cut where they fall.
template <typename MayEndAt>
std::vector<std::vector<uint8_t>> cut(const std::vector<uint8_t>& bytes, size_t unitBytes, size_t partUnits,
                                      size_t maxBack, MayEndAt mayEndAt) {
  std::vector<std::vector<uint8_t>> parts;
  const size_t units = bytes.size() / unitBytes;
  size_t start = 0;
  while (start < units) {
    size_t end = std::min(units, start + partUnits);
    if (end < units) {
      size_t adjusted = end;
      for (size_t back = 0; back < maxBack && adjusted > start + 1 && !mayEndAt(adjusted); ++back) --adjusted;
      if (mayEndAt(adjusted)) end = adjusted;
    }
    parts.emplace_back(bytes.begin() + start * unitBytes, bytes.begin() + end * unitBytes);
    start = end;
  }
  return parts;
}

}  // namespace

bool utf8ToUtf16BE(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t lead = s[i];
    uint32_t codePoint = 0;
    size_t length = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
      codePoint = lead;
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      codePoint = lead & 0x1F;
      length = 2;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      codePoint = lead & 0x0F;
      length = 3;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      codePoint = lead & 0x07;
      length = 4;
      minimum = 0x10000;
    } else {
      return false;
    }
    if (n - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      if (!isContinuation(s[i + k])) return false;
      codePoint = (codePoint << 6) | (s[i + k] & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
      return false;
    if (codePoint >= 0x10000) {
      const uint32_t v = codePoint - 0x10000;
      appendUnit(out, 0xD800 | (v >> 10));
      appendUnit(out, 0xDC00 | (v & 0x3FF));
    } else {
      appendUnit(out, codePoint);
    }
    i += length;
  }
  return true;
}

SplitResult splitMessage(const std::string& text, uint8_t dataCoding) {
  SplitResult result;
  if (dataCoding == kDataCodingUCS2) {
    std::vector<uint8_t> ucs2;
    if (!utf8ToUtf16BE(text, ucs2)) {
      result.errorCode = kSubmitErrorNotSent;
      result.errorMessage = "Invalid UTF-8 text for data_coding 8";
      return result;
    }
    if (ucs2.size() / 2 <= kSinglePartUnitsUCS2) {
      result.parts.push_back(std::move(ucs2));
    } else {
      // A part may not end right after a high surrogate.
      result.parts = cut(ucs2, 2, kPartUnitsUCS2, 1, [&](size_t unit) {
        const uint8_t high = ucs2[(unit - 1) * 2];
        return high < 0xD8 || high > 0xDB;
      });
    }
  } else {
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    if (bytes.size() <= kSinglePartBytes) {
      result.parts.push_back(bytes);
    } else {
      // A part may end only where the next byte starts a character.
      result.parts = cut(bytes, 1, kPartBytes, 3, [&](size_t pos) { return !isContinuation(bytes[pos]); });
    }
  }
  if (result.parts.size() > kMaxConcatenatedParts) {
    result.parts.clear();
    result.errorCode = kSubmitErrorInvalidLength;
    result.errorMessage = "Message too long: more than 255 parts";
    return result;
  }
  result.ok = true;
  return result;
}
