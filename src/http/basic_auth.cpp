#include "http/basic_auth.h"

#include <cstdint>

namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBasicScheme = "Basic ";

}  // namespace

std::string base64Decode(std::string_view encoded) {
  std::string decoded;
  uint32_t accumulator = 0;
  int bits = 0;
  for (const char c : encoded) {
    if (c == '=') break;
    const std::size_t value = kBase64Alphabet.find(c);
    if (value == std::string_view::npos) continue;
    accumulator = ((accumulator << 6) | static_cast<uint32_t>(value)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      decoded += static_cast<char>((accumulator >> bits) & 0xFF);
    }
  }
  return decoded;
}

SMPPCredentials credentialsFromBasicAuth(std::string_view authorization) {
  SMPPCredentials credentials;
  if (authorization.substr(0, kBasicScheme.size()) != kBasicScheme) return credentials;
  const std::string decoded = base64Decode(authorization.substr(kBasicScheme.size()));
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return credentials;
  credentials.system_id = decoded.substr(0, colon);
  credentials.password = decoded.substr(colon + 1);
  credentials.is_valid = true;
  return credentials;
}
