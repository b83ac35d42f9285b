// GSM 7-bit tables and conversions. The tables hold code points so that one table serves both
// directions; the reverse lookup is built from them once.
#include "smpp_tx/gsm7_text.h"

#include <unordered_map>

namespace {

constexpr char32_t kNoCharacter = 0xFFFF;  // the escape's own slot in the basic table

// Basic table, indexed by septet: sixteen to a row.
// clang-format off
constexpr char32_t kBasic[128] = {
    U'@',  U'£',  U'$',  U'¥',  U'è',  U'é',  U'ù',  U'ì',  U'ò',  U'Ç',  U'\n', U'Ø',  U'ø',  U'\r', U'Å',  U'å',
    U'Δ',  U'_',  U'Φ',  U'Γ',  U'Λ',  U'Ω',  U'Π',  U'Ψ',  U'Σ',  U'Θ',  U'Ξ',  kNoCharacter, U'Æ', U'æ', U'ß', U'É',
    U' ',  U'!',  U'"',  U'#',  U'¤',  U'%',  U'&',  U'\'', U'(',  U')',  U'*',  U'+',  U',',  U'-',  U'.',  U'/',
    U'0',  U'1',  U'2',  U'3',  U'4',  U'5',  U'6',  U'7',  U'8',  U'9',  U':',  U';',  U'<',  U'=',  U'>',  U'?',
    U'¡',  U'A',  U'B',  U'C',  U'D',  U'E',  U'F',  U'G',  U'H',  U'I',  U'J',  U'K',  U'L',  U'M',  U'N',  U'O',
    U'P',  U'Q',  U'R',  U'S',  U'T',  U'U',  U'V',  U'W',  U'X',  U'Y',  U'Z',  U'Ä',  U'Ö',  U'Ñ',  U'Ü',  U'§',
    U'¿',  U'a',  U'b',  U'c',  U'd',  U'e',  U'f',  U'g',  U'h',  U'i',  U'j',  U'k',  U'l',  U'm',  U'n',  U'o',
    U'p',  U'q',  U'r',  U's',  U't',  U'u',  U'v',  U'w',  U'x',  U'y',  U'z',  U'ä',  U'ö',  U'ñ',  U'ü',  U'à',
};
// clang-format on

struct Extension {
  uint8_t code;  // the septet after the escape
  char32_t character;
};

constexpr Extension kExtensions[] = {
    {0x0A, U'\f'}, {0x14, U'^'}, {0x28, U'{'}, {0x29, U'}'}, {0x2F, U'\\'},
    {0x3C, U'['},  {0x3D, U'~'}, {0x3E, U']'}, {0x40, U'|'}, {0x65, U'€'},
};

// Code point -> septet, or escape << 8 | code for the escape table.
const std::unordered_map<char32_t, uint16_t>& reverseTable() {
  static const std::unordered_map<char32_t, uint16_t> table = [] {
    std::unordered_map<char32_t, uint16_t> built;
    for (uint16_t septet = 0; septet < 128; ++septet) {
      if (kBasic[septet] != kNoCharacter) built.emplace(kBasic[septet], septet);
    }
    for (const Extension& e : kExtensions) built.emplace(e.character, uint16_t{kGsm7Escape} << 8 | e.code);
    return built;
  }();
  return table;
}

// One code point from `text` at `i`, advancing `i`; false for malformed UTF-8 (overlong forms,
// surrogates, beyond U+10FFFF, truncated sequences).
bool nextCodePoint(const std::string& text, size_t& i, char32_t& out) {
  const auto lead = static_cast<uint8_t>(text[i]);
  size_t length = 1;
  char32_t minimum = 0;
  if (lead < 0x80) {
    out = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    out = lead & 0x1F;
    length = 2;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    out = lead & 0x0F;
    length = 3;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    out = lead & 0x07;
    length = 4;
    minimum = 0x10000;
  } else {
    return false;
  }
  if (text.size() - i < length) return false;
  for (size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<uint8_t>(text[i + k]);
    if ((byte & 0xC0) != 0x80) return false;
    out = (out << 6) | (byte & 0x3F);
  }
  if (out < minimum || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return false;
  i += length;
  return true;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // The tables hold nothing beyond the basic multilingual plane.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char32_t extensionCharacter(uint8_t code) {
  for (const Extension& e : kExtensions) {
    if (e.code == code) return e.character;
  }
  return kNoCharacter;
}

size_t spareBits(size_t count, unsigned fillBits) { return (8 - (fillBits + 7 * count) % 8) % 8; }

}  // namespace

bool utf8ToGsm7(const std::string& text, std::vector<uint8_t>& septets) {
  septets.clear();
  septets.reserve(text.size());
  const auto& table = reverseTable();
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    if (!nextCodePoint(text, i, c)) {
      septets.clear();
      return false;
    }
    const auto found = table.find(c);
    if (found == table.end()) {
      septets.clear();
      return false;
    }
    if (found->second > 0xFF) septets.push_back(kGsm7Escape);
    septets.push_back(static_cast<uint8_t>(found->second & 0x7F));
  }
  return true;
}

std::string gsm7ToUtf8(const std::vector<uint8_t>& septets) {
  std::string text;
  text.reserve(septets.size());
  for (size_t i = 0; i < septets.size(); ++i) {
    const uint8_t septet = septets[i] & 0x7F;
    if (septet != kGsm7Escape) {
      appendUtf8(text, kBasic[septet]);
      continue;
    }
    if (i + 1 == septets.size() || (septets[i + 1] & 0x7F) == kGsm7Escape) {
      text.push_back(' ');
      continue;
    }
    const uint8_t code = septets[++i] & 0x7F;
    const char32_t extension = extensionCharacter(code);
    appendUtf8(text, extension != kNoCharacter ? extension : kBasic[code]);
  }
  return text;
}

size_t packedOctetCount(size_t count, unsigned fillBits, bool endsWithCarriageReturn) {
  if (count == 0) return 0;
  // Padding with a carriage return fills the last octet and never adds one; doubling a final one does.
  if (spareBits(count, fillBits) == 0 && endsWithCarriageReturn) ++count;
  return (fillBits + 7 * count + 7) / 8;
}

std::vector<uint8_t> packSeptets(const std::vector<uint8_t>& septets, unsigned fillBits) {
  if (septets.empty()) return {};
  std::vector<uint8_t> padded = septets;
  const size_t spare = spareBits(septets.size(), fillBits);
  if (spare == 7 || (spare == 0 && (septets.back() & 0x7F) == kGsm7CarriageReturn))
    padded.push_back(kGsm7CarriageReturn);

  std::vector<uint8_t> octets((fillBits + 7 * padded.size() + 7) / 8, 0);
  for (size_t i = 0; i < padded.size(); ++i) {
    const unsigned value = padded[i] & 0x7F;
    const size_t bit = fillBits + 7 * i;
    const size_t octet = bit / 8;
    const unsigned shift = bit % 8;
    octets[octet] |= static_cast<uint8_t>(value << shift);
    if (shift > 1) octets[octet + 1] |= static_cast<uint8_t>(value >> (8 - shift));
  }
  return octets;
}

std::vector<uint8_t> unpackSeptets(const std::vector<uint8_t>& octets, unsigned fillBits) {
  const size_t bits = 8 * octets.size();
  if (bits <= fillBits) return {};
  const size_t count = (bits - fillBits) / 7;
  std::vector<uint8_t> septets;
  septets.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t bit = fillBits + 7 * i;
    const size_t octet = bit / 8;
    const unsigned shift = bit % 8;
    unsigned value = octets[octet] >> shift;
    if (shift > 1) value |= static_cast<unsigned>(octets[octet + 1]) << (8 - shift);
    septets.push_back(static_cast<uint8_t>(value & 0x7F));
  }
  if ((bits - fillBits) % 7 == 0 && !septets.empty() && septets.back() == kGsm7CarriageReturn)
    septets.pop_back();
  return septets;
}
