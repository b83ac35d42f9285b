// Text of a mobile-originated message as posted to the MO webhook: UCS-2 (data_coding 8) is
// turned into UTF-8 with the user-data header left out; every other coding is passed through as
// the raw short_message bytes.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint8_t kDataCodingUcs2 = 8;
inline constexpr uint8_t kEsmClassUserDataHeader = 0x40;

// Big-endian UTF-16 (surrogate pairs allowed) to UTF-8. An unpaired surrogate, a pair in the wrong
// order and an odd last byte each become U+FFFD: handsets split pairs across the parts of a long
// message, and a text with one bad character is still the subscriber's message.
std::string decodeUtf16BeToUtf8(const uint8_t* bytes, size_t length);

// A user-data header that claims more bytes than the message holds is not left out: the whole
// short_message is decoded as text then.
std::string moMessageText(uint8_t dataCoding, uint8_t esmClass, const std::string& shortMessage);
