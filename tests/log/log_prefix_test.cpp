// The hand-written line head must give exactly the bytes printf gave for the same format, which
// every reader of the log (people and their tools) is used to.
#include "log/log_prefix.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Builds the expected head with snprintf in the same format. The 4096-byte buffer is far larger
// than any case here, so the returned length covers the whole text. For nowUs 1765650000123456,
// the seconds part is 1765650000 and the microseconds part is 123456, zero-padded to six digits.
std::string printfHead(uint64_t nowUs, const void* object, const char* level, const char* component,
                       const char* function) {
  char text[4096];
  const int length = std::snprintf(text, sizeof text, "%llu.%06llu %12p %7s %s::%s ",
                                   static_cast<unsigned long long>(nowUs / 1000000),
                                   static_cast<unsigned long long>(nowUs % 1000000), object, level, component,
                                   function);
  return std::string(text, static_cast<size_t>(length));
}

TEST(LogPrefix, GivesTheBytesOfThePrintfFormat) {
  // The cases cover several edge values. A zero time and zero pointer give whatever the C library
  // prints for a null pointer. There is a level exactly seven characters wide, and an empty level
  // that is padded to seven spaces. Component and function names are empty in one case. The
  // largest 64-bit time gives seconds 18446744073709 and microseconds 551615.
  const struct {
    uint64_t nowUs;
    uintptr_t object;
    const char* level;
    const char* component;
    const char* function;
  } cases[] = {
      {1765650000123456, 0, "INFO", "HTTPAPIEndpoint", "handle"},
      {0, 0x1, "DEBUG", "C", "f"},
      {7, 0x1234, "WARNING", "", ""},
      {999999, 0xabcdef, "SEVERE", "Comp", "func"},
      {1000000, 0x55d0c0ffee00, "FINEST", "Comp", "func"},             // exactly the width
      {18446744073709551615ull, 0x7ffd12345678abcd, "FINE", "A", "b"},  // wider than the width
      {1765650000000001, UINTPTR_MAX, "", "Comp", "func"},
  };
  for (const auto& c : cases) {
    const void* object = reinterpret_cast<const void*>(c.object);
    const std::string expected = printfHead(c.nowUs, object, c.level, c.component, c.function);
    char out[256];
    const size_t length = formatLogPrefix(out, sizeof out, c.nowUs, object, c.level, c.component, c.function);
    EXPECT_EQ(std::string(out, length), expected) << c.nowUs << " " << c.object;
    // The writer must also terminate its output, with the nul placed right after the counted
    // bytes.
    EXPECT_EQ(out[length], '\0');
  }
}

TEST(LogPrefix, RefusesWhatDoesNotFitWithItsNul) {
  const std::string expected = printfHead(1765650000123456, nullptr, "INFO", "Comp", "func");
  char out[128];
  // A capacity equal to the text length leaves no room for the nul, so 0 is returned. One more
  // byte is enough, and the full length comes back.
  EXPECT_EQ(formatLogPrefix(out, expected.size(), 1765650000123456, nullptr, "INFO", "Comp", "func"), 0u);
  EXPECT_EQ(formatLogPrefix(out, expected.size() + 1, 1765650000123456, nullptr, "INFO", "Comp", "func"),
            expected.size());
  EXPECT_EQ(std::string(out), expected);
}

}  // namespace
