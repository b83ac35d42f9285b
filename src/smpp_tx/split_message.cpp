// Message splitting. Part boundaries respect characters: a cut inside a UTF-8 sequence or between
// the halves of a surrogate pair would leave both parts undisplayable on the handset.
#include "smpp_tx/split_message.h"

#include <algorithm>

#include "smpp_tx/gsm7_text.h"
#include "smpp_tx/submit_message.h"

namespace {

constexpr uint8_t kDataCodingUCS2 = 8;
constexpr size_t kSinglePartUnitsUCS2 = 70;
constexpr size_t kPartUnitsUCS2 = 67;
constexpr size_t kSinglePartBytes = 160;
constexpr size_t kPartBytes = 153;
constexpr uint8_t kDataCodingDefault = 0;
constexpr size_t kSinglePartSeptets = 160;
constexpr size_t kPartSeptets = 153;
constexpr size_t kUserDataOctets = 140;  // short_message of one part, header included
// Fill bits that bring the septets after the concatenation header to a septet boundary.
constexpr unsigned kFillBitsAfterHeader = (7 - kConcatenationHeaderOctets * 8 % 7) % 7;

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

// Parts of GSM septets, each as it goes into short_message (packed or one septet per octet).
std::vector<std::vector<uint8_t>> cutSeptets(const std::vector<uint8_t>& septets, bool packed) {
  const size_t total = septets.size();
  // Packed, the limit is the octets of the user data; it equals 160 and 153 septets except that a
  // final carriage return on an octet boundary is doubled by the packing and takes one more.
  auto fits = [&](size_t start, size_t end, bool single) {
    const size_t count = end - start;
    if (!packed) return count <= (single ? kSinglePartSeptets : kPartSeptets);
    const bool endsWithCR = count > 0 && septets[end - 1] == kGsm7CarriageReturn;
    if (single) return packedOctetCount(count, 0, endsWithCR) <= kUserDataOctets;
    return packedOctetCount(count, kFillBitsAfterHeader, endsWithCR) <=
           kUserDataOctets - kConcatenationHeaderOctets;
  };
  auto encode = [&](size_t start, size_t end, unsigned fillBits) {
    std::vector<uint8_t> part(septets.begin() + start, septets.begin() + end);
    return packed ? packSeptets(part, fillBits) : part;
  };
  if (fits(0, total, true)) return {encode(0, total, 0)};

  std::vector<std::vector<uint8_t>> parts;
  size_t start = 0;
  while (start < total) {
    size_t end = std::min(total, start + kPartSeptets);
    // utf8ToGsm7 never writes two escapes in a row, so an escape just before the cut is one whose
    // character would land in the next part.
    auto mayEndAt = [&](size_t e) {
      return !(e < total && septets[e - 1] == kGsm7Escape) && fits(start, e, false);
    };
    while (end > start + 1 && !mayEndAt(end)) --end;
    parts.push_back(encode(start, end, kFillBitsAfterHeader));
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

namespace {

// The part count is one byte of the concatenation header: a text needing more cannot be sent.
SplitResult withPartLimit(SplitResult result) {
  if (result.parts.size() > kMaxConcatenatedParts) {
    result.parts.clear();
    result.errorCode = kSubmitErrorInvalidLength;
    result.errorMessage = "Message too long: more than 255 parts";
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace

SplitResult splitMessage(const std::string& text, uint8_t dataCoding) {
  SplitResult result;
  result.dataCoding = dataCoding;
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
  return withPartLimit(std::move(result));
}

SplitResult splitMessage(const std::string& text, uint8_t dataCoding, Gsm7Mode gsm7) {
  if (dataCoding != kDataCodingDefault || gsm7 == Gsm7Mode::kOff) return splitMessage(text, dataCoding);
  std::vector<uint8_t> septets;
  if (!utf8ToGsm7(text, septets)) {
    // One character without a GSM form sends the whole text as UCS-2: mixing codings within a
    // message is not possible, and a '?' in its place would change what was said.
    SplitResult result = splitMessage(text, kDataCodingUCS2);
    if (!result.ok && result.errorCode == kSubmitErrorNotSent) result.errorMessage = "Invalid UTF-8 text";
    return result;
  }
  SplitResult result;
  result.dataCoding = dataCoding;
  result.parts = cutSeptets(septets, gsm7 == Gsm7Mode::kPacked);
  return withPartLimit(std::move(result));
}
