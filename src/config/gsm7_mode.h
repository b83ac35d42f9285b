// The per-account "gsm7" setting: how texts with data_coding 0 go out.
//
// Thread safety: a plain enumeration and pure functions.
#pragma once

#include <cstdint>
#include <string>

enum class Gsm7Mode : uint8_t {
  kOff,     // the UTF-8 bytes as given, as before the setting existed
  kAuto,    // GSM 7-bit, one septet per octet; UCS-2 when a character has no GSM form
  kPacked,  // GSM 7-bit, 8 septets in 7 octets; UCS-2 when a character has no GSM form
};

// "off", "auto" or "packed"; false for any other text.
inline bool gsm7ModeFromText(const std::string& text, Gsm7Mode& out) {
  if (text == "off") {
    out = Gsm7Mode::kOff;
  } else if (text == "auto") {
    out = Gsm7Mode::kAuto;
  } else if (text == "packed") {
    out = Gsm7Mode::kPacked;
  } else {
    return false;
  }
  return true;
}
