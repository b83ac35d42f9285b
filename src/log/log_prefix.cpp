#include "log/log_prefix.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// Right-aligned in `width` columns; longer text is not cut.
char* putPadded(char* at, std::string_view text, size_t width) {
  for (size_t column = text.size(); column < width; ++column) *at++ = ' ';
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// The digits of `value` in `base`, lowest first, into `digits`; returns how many. The base is a
// constant so that the divisions become multiplications.
template <unsigned base>
size_t reversedDigits(uint64_t value, char* digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t count = 0;
  do {
    digits[count++] = kDigits[value % base];
    value /= base;
  } while (value != 0);
  return count;
}

}  // namespace

size_t formatLogPrefix(char* out, size_t room, uint64_t nowUs, const void* object, const char* level,
                       const char* component, const char* function) {
  char seconds[20];
  const size_t secondDigits = reversedDigits<10>(nowUs / 1000000, seconds);
  char micros[20];
  const size_t microDigits = reversedDigits<10>(nowUs % 1000000, micros);

  char objectText[2 + 16];
  std::string_view objectView = "(nil)";
  if (object != nullptr) {
    char hex[16];
    const size_t hexDigits = reversedDigits<16>(reinterpret_cast<uintptr_t>(object), hex);
    objectText[0] = '0';
    objectText[1] = 'x';
    for (size_t i = 0; i < hexDigits; ++i) objectText[2 + i] = hex[hexDigits - 1 - i];
    objectView = std::string_view(objectText, 2 + hexDigits);
  }
  const std::string_view levelView(level);
  const std::string_view componentView(component);
  const std::string_view functionView(function);

  const size_t length = secondDigits + 1 + 6 + 1 + std::max<size_t>(objectView.size(), 12) + 1 +
                        std::max<size_t>(levelView.size(), 7) + 1 + componentView.size() + 2 +
                        functionView.size() + 1;
  if (length >= room) return 0;

  char* at = out;
  for (size_t i = secondDigits; i > 0; --i) *at++ = seconds[i - 1];
  *at++ = '.';
  for (size_t i = microDigits; i < 6; ++i) *at++ = '0';
  for (size_t i = microDigits; i > 0; --i) *at++ = micros[i - 1];
  *at++ = ' ';
  at = putPadded(at, objectView, 12);
  *at++ = ' ';
  at = putPadded(at, levelView, 7);
  *at++ = ' ';
  at = putPadded(at, componentView, 0);
  *at++ = ':';
  *at++ = ':';
  at = putPadded(at, functionView, 0);
  *at++ = ' ';
  *at = '\0';
  return length;
}
