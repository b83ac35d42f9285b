// Cutting a message text into the short messages of a concatenated SMS.
//
// Thread safety: pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/gsm7_mode.h"

inline constexpr size_t kMaxConcatenatedParts = 255;  // the part count is one byte of the header
// The header the submit side puts before each part of a concatenated message; packed GSM text
// starts after it on the next septet boundary.
inline constexpr size_t kConcatenationHeaderOctets = 6;

struct SplitResult {
  bool ok = false;
  std::vector<std::vector<uint8_t>> parts;  // short_message bytes of each part, header not included
  uint32_t errorCode = 0;                   // when !ok
  std::string errorMessage;                 // when !ok
  uint8_t dataCoding = 0;  // data_coding of the parts: the one asked for, or 8 where GSM text fell back
};

// data_coding 8: the UTF-8 text becomes UCS-2 big-endian (UTF-16BE, surrogate pairs beyond U+FFFF);
// up to 70 code units go in one part, otherwise parts of 67, never separating a surrogate pair.
// Other codings: the bytes as given; up to 160 in one part, otherwise parts of at most 153 that
// never end inside a UTF-8 sequence. Fails for invalid UTF-8 under data_coding 8 and for texts that
// would need more than 255 parts.
SplitResult splitMessage(const std::string& text, uint8_t dataCoding);

// The same, with the account's gsm7 setting. Under data_coding 0 with `gsm7` other than kOff the
// text becomes GSM 7-bit septets: up to 160 in one part, otherwise parts of at most 153, a character of
// the escape table counting two and never parted from its escape. kAuto gives one septet per
// octet; kPacked packs them, after one fill bit in the parts of a concatenated message. A text
// with a character that has no GSM form goes out as data_coding 8 instead (dataCoding says so).
SplitResult splitMessage(const std::string& text, uint8_t dataCoding, Gsm7Mode gsm7);

// UTF-8 to UTF-16BE bytes; false for malformed input (overlong forms, surrogates, beyond U+10FFFF,
// truncated sequences).
bool utf8ToUtf16BE(const std::string& text, std::vector<uint8_t>& out);
