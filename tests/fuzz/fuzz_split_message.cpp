// splitMessage on arbitrary text and any data_coding. Byte 0 is the data_coding; byte 1 below 0xF0
// takes the text once, from 0xF0 up repeats it so that texts reach the 255-part limit; the rest is
// the text. The parts must put the text back together (UCS-2 decoded for data_coding 8), stay in
// their byte limits and never cut a character, and a text is refused for length exactly when a
// character-by-character count needs more than 255 parts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "smpp_tx/split_message.h"
#include "smpp_tx/submit_message.h"
#include "utf_check.h"

namespace {

constexpr uint8_t kUCS2 = 8;
// Past 255 parts of 153 bytes or of 67 two- and four-byte characters' units, and no further: long
// texts are what makes this target slow.
constexpr size_t kMaxTextBytes = 40000;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Parts a valid UTF-8 text needs when each part takes whole characters up to `partLimit` units
// (bytes, or UTF-16 units for UCS-2), or one part when the whole text fits `singleLimit`.
size_t expectedPartCount(std::string_view text, bool ucs2, size_t singleLimit, size_t partLimit) {
  size_t total = 0;
  std::vector<size_t> characters;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t bytes = utf8CharacterLength(rest);
    const size_t units = ucs2 ? (bytes == 4 ? 2 : 1) : bytes;
    characters.push_back(units);
    total += units;
    rest.remove_prefix(bytes);
  }
  if (total <= singleLimit) return 1;
  size_t parts = 0;
  size_t filled = partLimit;
  for (const size_t units : characters) {
    if (filled + units > partLimit) {
      ++parts;
      filled = 0;
    }
    filled += units;
  }
  return parts;
}

void checkUCS2(const std::string& text, const SplitResult& result) {
  if (!isValidUtf8(text)) {
    if (result.ok || result.errorCode != kSubmitErrorNotSent || !result.parts.empty())
      fail("invalid UTF-8 not refused for data_coding 8");
    return;
  }
  const size_t expected = expectedPartCount(text, true, 70, 67);
  if (!result.ok) {
    if (result.errorCode != kSubmitErrorInvalidLength) fail("valid UTF-8 refused for data_coding 8");
    if (expected <= kMaxConcatenatedParts) fail("refused a text that fits 255 parts");
    return;
  }
  if (expected > kMaxConcatenatedParts) fail("accepted more than 255 parts");
  if (result.parts.size() != expected) fail("part count differs from a whole-character count");
  std::vector<uint8_t> joined;
  for (const std::vector<uint8_t>& part : result.parts) {
    if (part.size() % 2 != 0) fail("UCS-2 part with an odd byte count");
    if (part.size() > (result.parts.size() == 1 ? 140u : 134u)) fail("UCS-2 part over its limit");
    if (result.parts.size() > 1 && part.empty()) fail("empty part");
    // Each part on its own must decode: no surrogate pair may be split across parts.
    if (!utf16BeToUtf8(part)) fail("UCS-2 part is not whole UTF-16");
    joined.insert(joined.end(), part.begin(), part.end());
  }
  const auto decoded = utf16BeToUtf8(joined);
  if (!decoded || *decoded != text) fail("UCS-2 parts do not decode to the text");
}

void checkBytes(const std::string& text, const SplitResult& result) {
  const bool valid = isValidUtf8(text);
  if (!result.ok) {
    if (result.errorCode != kSubmitErrorInvalidLength) fail("refused for a reason other than length");
    // Even cut where they fall, bytes of at most 153 need 256 parts only past 255 * 150 bytes.
    if (text.size() <= kMaxConcatenatedParts * 150) fail("refused a text that fits 255 parts");
    if (valid && expectedPartCount(text, false, 160, 153) <= kMaxConcatenatedParts)
      fail("refused a text that fits 255 parts");
    return;
  }
  if (result.parts.size() > kMaxConcatenatedParts) fail("accepted more than 255 parts");
  if (valid && result.parts.size() != expectedPartCount(text, false, 160, 153))
    fail("part count differs from a whole-character count");
  std::string joined;
  for (const std::vector<uint8_t>& part : result.parts) {
    if (part.size() > (result.parts.size() == 1 ? 160u : 153u)) fail("part over its byte limit");
    if (result.parts.size() > 1 && part.empty()) fail("empty part");
    const std::string bytes(part.begin(), part.end());
    if (valid && !isValidUtf8(bytes)) fail("a UTF-8 character is cut across parts");
    joined += bytes;
  }
  if (joined != text) fail("parts do not put the text back together");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t dataCoding = data[0];
  const size_t repeat = data[1] < 0xF0 ? 1 : 1 + size_t{data[1] - 0xF0u} * 64;
  const std::string_view piece(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string text;
  for (size_t i = 0; i < repeat && text.size() + piece.size() <= kMaxTextBytes; ++i) text += piece;

  const SplitResult result = splitMessage(text, dataCoding);
  if (result.ok && (result.errorCode != 0 || !result.errorMessage.empty())) fail("success with an error");
  if (!result.ok && (!result.parts.empty() || result.errorMessage.empty()))
    fail("failure without its reason");
  if (dataCoding == kUCS2) {
    checkUCS2(text, result);
  } else {
    checkBytes(text, result);
  }
  return 0;
}
