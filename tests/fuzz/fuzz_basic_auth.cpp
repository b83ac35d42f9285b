// Basic credentials and the lenient base64 decoder. The input is used three ways: as an
// Authorization value as a client would send it, as base64 text to decode, and as the decoded
// bytes a client meant, encoded here and decoded again, which must give them back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/basic_auth.h"

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Standard base64 with padding, as a well-behaved client writes it.
std::string encode(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                           (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) |
                           static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 0x3F];
  }
  const size_t left = bytes.size() - i;
  if (left > 0) {
    uint32_t group = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (left == 2) group |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += left == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

// Alphabet characters before the first '=': all the decoder may use.
size_t usableCharacters(std::string_view text) {
  size_t count = 0;
  for (const char c : text) {
    if (c == '=') break;
    if (kAlphabet.find(c) != std::string_view::npos) ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Whatever the text, every 4 usable characters give 3 bytes and a partial group what it holds.
  const std::string decoded = base64Decode(input);
  if (decoded.size() != usableCharacters(input) * 6 / 8) fail("decoded length does not match the text");

  const SMPPCredentials sent = credentialsFromBasicAuth(input);
  if (sent.is_valid) {
    if (input.substr(0, 6) != "Basic ") fail("credentials accepted without the Basic scheme");
    if (sent.system_id.find(':') != std::string::npos) fail("system_id holds a colon");
    if (sent.system_id + ":" + sent.password != base64Decode(input.substr(6)))
      fail("credentials are not the decoded text");
  } else if (!sent.system_id.empty() || !sent.password.empty()) {
    fail("refused credentials carry values");
  }

  const std::string encoded = encode(input);
  if (base64Decode(encoded) != input) fail("decoding does not undo encoding");
  const std::string unpadded = encoded.substr(0, encoded.find('='));
  if (base64Decode(unpadded) != input) fail("padding changes the result");

  const SMPPCredentials meant = credentialsFromBasicAuth("Basic " + encoded);
  const size_t colon = input.find(':');
  if (meant.is_valid != (colon != std::string_view::npos)) fail("validity does not follow the colon");
  if (meant.is_valid &&
      (meant.system_id != input.substr(0, colon) || meant.password != input.substr(colon + 1)))
    fail("credentials do not split at the first colon");
  return 0;
}
