// GSM 7-bit tables, both directions, and the packing of septets with and without fill bits.
#include "smpp_tx/gsm7_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Septets = std::vector<uint8_t>;

TEST(Gsm7Text, CharactersAndEscapes) {
  struct Case {
    const char* text;  // UTF-8
    Septets septets;
  } cases[] = {
      // Every character of the escape table.
      {"^", {0x1B, 0x14}},
      {"{", {0x1B, 0x28}},
      {"}", {0x1B, 0x29}},
      {"\\", {0x1B, 0x2F}},
      {"[", {0x1B, 0x3C}},
      {"~", {0x1B, 0x3D}},
      {"]", {0x1B, 0x3E}},
      {"|", {0x1B, 0x40}},
      {"€", {0x1B, 0x65}},
      {"\f", {0x1B, 0x0A}},
      // Basic table, where it differs from ASCII or lies outside it.
      {"@", {0x00}},
      {"£", {0x01}},
      {"$", {0x02}},
      {"¥", {0x03}},
      {"è", {0x04}},
      {"é", {0x05}},
      {"ù", {0x06}},
      {"ì", {0x07}},
      {"ò", {0x08}},
      {"Ç", {0x09}},
      {"\n", {0x0A}},
      {"Ø", {0x0B}},
      {"ø", {0x0C}},
      {"\r", {0x0D}},
      {"Å", {0x0E}},
      {"å", {0x0F}},
      {"Δ", {0x10}},
      {"_", {0x11}},
      {"Φ", {0x12}},
      {"Γ", {0x13}},
      {"Λ", {0x14}},
      {"Ω", {0x15}},
      {"Π", {0x16}},
      {"Ψ", {0x17}},
      {"Σ", {0x18}},
      {"Θ", {0x19}},
      {"Ξ", {0x1A}},
      {"Æ", {0x1C}},
      {"æ", {0x1D}},
      {"ß", {0x1E}},
      {"É", {0x1F}},
      {"¤", {0x24}},
      {"¡", {0x40}},
      {"Ä", {0x5B}},
      {"Ö", {0x5C}},
      {"Ñ", {0x5D}},
      {"Ü", {0x5E}},
      {"§", {0x5F}},
      {"¿", {0x60}},
      {"ä", {0x7B}},
      {"ö", {0x7C}},
      {"ñ", {0x7D}},
      {"ü", {0x7E}},
      {"à", {0x7F}},
      // ASCII that keeps its code.
      {" Az09!\"#%&'()*+,-./:;<=>?",
       {0x20, 0x41, 0x7A, 0x30, 0x39, 0x21, 0x22, 0x23, 0x25, 0x26, 0x27, 0x28, 0x29,
        0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F}},
      {"Café €5 @home", {0x43, 0x61, 0x66, 0x05, 0x20, 0x1B, 0x65, 0x35, 0x20, 0x00, 0x68, 0x6F, 0x6D, 0x65}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Septets septets;
    ASSERT_TRUE(utf8ToGsm7(c.text, septets));
    EXPECT_EQ(septets, c.septets);
    EXPECT_EQ(gsm7ToUtf8(septets), c.text);
  }
}

TEST(Gsm7Text, TextsWithoutGsmFormAreRefusedWhole) {
  // ` is ASCII but not GSM; á and ç have no form though à and Ç do; invalid UTF-8 is refused too.
  for (const std::string text :
       {"`", "á", "ç", "Ж", "ok Ж", "\xF0\x9F\x98\x80", "€\xC3", "a\xFF", "\xC0\xAF"}) {
    SCOPED_TRACE(text);
    Septets septets{1, 2, 3};
    EXPECT_FALSE(utf8ToGsm7(text, septets));
    EXPECT_TRUE(septets.empty());
  }
}

TEST(Gsm7Text, ReadingOddEscapes) {
  // An unknown escape code shows its basic character; a doubled or final escape shows a space.
  EXPECT_EQ(gsm7ToUtf8({0x1B, 0x41, 0x1B, 0x1B, 0x62, 0x1B}), "A b ");
  EXPECT_EQ(gsm7ToUtf8({0xC1}), "A");  // the high bit is not part of a septet
}

Septets sample(size_t length) {
  Septets septets;
  for (size_t i = 0; i < length; ++i) septets.push_back(static_cast<uint8_t>((i * 37 + 11) & 0x7F));
  if (septets.back() == kGsm7CarriageReturn) septets.back() = 0x7F;  // doubled on a boundary: below
  return septets;
}

TEST(Gsm7Packing, KnownOctets) {
  Septets hello;
  ASSERT_TRUE(utf8ToGsm7("hellohello", hello));
  EXPECT_EQ(packSeptets(hello), (Septets{0xE8, 0x32, 0x9B, 0xFD, 0x46, 0x97, 0xD9, 0xEC, 0x37}));
  // Seven spare bits carry a carriage return, not zeros that would read as '@'.
  EXPECT_EQ(packSeptets({0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F}),
            (Septets{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1B}));
  // One fill bit: the first septet starts at bit 1.
  EXPECT_EQ(packSeptets({0x41}, 1), (Septets{0x82}));
}

TEST(Gsm7Packing, RoundTrip) {
  for (unsigned fillBits : {0u, 1u}) {
    for (size_t length = 1; length <= 20; ++length) {
      SCOPED_TRACE(std::to_string(length) + " septets after " + std::to_string(fillBits) + " fill bits");
      const Septets septets = sample(length);
      const Septets packed = packSeptets(septets, fillBits);
      EXPECT_EQ(packed.size(), (fillBits + 7 * length + 7) / 8);
      EXPECT_EQ(packed.size(), packedOctetCount(length, fillBits, false));
      EXPECT_EQ(unpackSeptets(packed, fillBits), septets);
    }
  }
}

TEST(Gsm7Packing, FinalCarriageReturnOnAnOctetBoundaryIsDoubled) {
  // Receivers drop a final carriage return that ends on an octet boundary as padding, so a wanted
  // one there is sent twice and arrives once at least.
  Septets septets(7, 0x41);
  septets.push_back(kGsm7CarriageReturn);  // 8 septets: exactly 7 octets
  const Septets packed = packSeptets(septets);
  EXPECT_EQ(packed.size(), 8u);
  EXPECT_EQ(packedOctetCount(8, 0, true), 8u);
  Septets expected = septets;
  expected.push_back(kGsm7CarriageReturn);
  EXPECT_EQ(unpackSeptets(packed), expected);
  // Off the boundary it is sent once.
  EXPECT_EQ(unpackSeptets(packSeptets({0x41, kGsm7CarriageReturn})), (Septets{0x41, kGsm7CarriageReturn}));
}

TEST(Gsm7Packing, SeptetsAfterTheConcatenationHeaderAlign) {
  // A handset reads the whole user data as one septet stream: the 6-octet header takes 48 bits, the
  // fill bit brings the text to septet 7.
  const Septets header{0x05, 0x00, 0x03, 0x2A, 0x02, 0x01};
  for (size_t length : {1u, 7u, 8u, 152u, 153u}) {
    SCOPED_TRACE(length);
    const Septets septets = sample(length);
    Septets userData = header;
    const Septets packed = packSeptets(septets, 1);
    EXPECT_EQ(packed[0] & 0x01, 0) << "fill bit";
    userData.insert(userData.end(), packed.begin(), packed.end());
    const Septets whole = unpackSeptets(userData);
    ASSERT_GE(whole.size(), 7 + length);
    EXPECT_EQ(Septets(whole.begin() + 7, whole.begin() + 7 + static_cast<long>(length)), septets);
  }
  EXPECT_EQ(packSeptets(sample(153), 1).size(), 134u);  // with the header: 140 octets
}

}  // namespace
