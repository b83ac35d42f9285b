// GSM 7-bit text: the default alphabet with its escape table, conversion from and to UTF-8, and the
// packing of septets into octets (8 septets in 7 octets) used when an account asks for packed text.
//
// Thread safety: pure functions over constant tables; safe from any thread.
// Depends on the standard library only, so the SMSC simulator compiles this pair of files too and
// both sides read one table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint8_t kGsm7Escape = 0x1B;          // the next septet is read from the escape table
inline constexpr uint8_t kGsm7CarriageReturn = 0x0D;  // also the padding of 7 spare bits when packed

// UTF-8 text to septets, one per byte (0..127); a character of the escape table becomes two, the
// escape and its code. False when a character has no GSM form or the text is not valid UTF-8;
// `septets` is then empty.
bool utf8ToGsm7(const std::string& text, std::vector<uint8_t>& septets);

// Septets to UTF-8. The high bit of each byte is ignored. An escape followed by a code the escape
// table does not define shows the basic character of that code, and a doubled or final escape shows
// a space, as handsets display them.
std::string gsm7ToUtf8(const std::vector<uint8_t>& septets);

// Packs septets, least significant bit first, after `fillBits` zero bits (0..6; 1 after the 6-octet
// concatenation header, so the first septet starts on a septet boundary of the whole user data).
// Seven spare bits at the end get a carriage return rather than zeros, which would read as '@'; a
// wanted final carriage return that ends exactly on an octet boundary is doubled, because receivers
// drop it there as padding.
std::vector<uint8_t> packSeptets(const std::vector<uint8_t>& septets, unsigned fillBits = 0);

// Every whole septet after `fillBits` bits, without a final carriage return that ends exactly on an
// octet boundary (the padding packSeptets adds).
std::vector<uint8_t> unpackSeptets(const std::vector<uint8_t>& octets, unsigned fillBits = 0);

// How many octets packSeptets makes of `count` septets whose last one is (or is not) a carriage
// return: lets a caller size parts without packing them.
size_t packedOctetCount(size_t count, unsigned fillBits, bool endsWithCarriageReturn);
