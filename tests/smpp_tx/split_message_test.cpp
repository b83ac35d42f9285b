// Part limits and boundaries of splitMessage, and the worker scaling rule.
#include "smpp_tx/split_message.h"

#include <gtest/gtest.h>

#include <string>

#include "smpp_tx/gsm7_text.h"
#include "smpp_tx/smpp_submit_sm_client.h"
#include "smpp_tx/submit_message.h"

namespace {

std::vector<size_t> partSizes(const SplitResult& r) {
  std::vector<size_t> sizes;
  for (const auto& p : r.parts) sizes.push_back(p.size());
  return sizes;
}

const std::string kEuro = "\xE2\x82\xAC";          // U+20AC: 3 UTF-8 bytes, one UCS-2 unit
const std::string kGrinning = "\xF0\x9F\x98\x80";  // U+1F600: 4 UTF-8 bytes, a surrogate pair

TEST(SplitMessage, PartSizes) {
  struct Case {
    std::string text;
    uint8_t dataCoding;
    std::vector<size_t> sizes;  // bytes per part
  } cases[] = {
      {"", 0, {0}},
      {std::string(160, 'a'), 0, {160}},
      {std::string(161, 'a'), 0, {153, 8}},
      {std::string(306, 'a'), 0, {153, 153}},
      {std::string(70, 'a'), 8, {140}},
      {std::string(71, 'a'), 8, {134, 8}},
      // 152 ASCII + a 3-byte character across the 153 boundary: the character moves to part two.
      {std::string(152, 'a') + kEuro + std::string(10, 'b'), 0, {152, 13}},
      // 66 units + a surrogate pair across the 67-unit boundary: the pair moves to part two.
      {std::string(66, 'a') + kGrinning + std::string(10, 'b'), 8, {132, 24}},
      {std::string(69, 'a') + kGrinning, 8, {134, 8}},  // 71 units
  };
  for (const Case& c : cases) {
    const SplitResult r = splitMessage(c.text, c.dataCoding);
    ASSERT_TRUE(r.ok) << c.text.size();
    EXPECT_EQ(partSizes(r), c.sizes) << c.text.size() << " dc=" << int(c.dataCoding);
  }
}

TEST(SplitMessage, UCS2IsBigEndianUTF16) {
  const SplitResult r = splitMessage("A" + kEuro + kGrinning, 8);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.parts[0], (std::vector<uint8_t>{0x00, 0x41, 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00}));
}

TEST(SplitMessage, Failures) {
  for (const std::string& invalid :
       {std::string("\xC3"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
        std::string("\xF4\x90\x80\x80"), std::string("a\xFF")}) {
    const SplitResult r = splitMessage(invalid, 8);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorMessage, "Invalid UTF-8 text for data_coding 8");
    EXPECT_TRUE(r.parts.empty());
  }
  EXPECT_TRUE(splitMessage(std::string(255 * 153, 'a'), 0).ok);
  const SplitResult tooLong = splitMessage(std::string(255 * 153 + 1, 'a'), 0);
  EXPECT_FALSE(tooLong.ok);
  EXPECT_EQ(tooLong.errorCode, kSubmitErrorInvalidLength);
  EXPECT_EQ(tooLong.errorMessage, "Message too long: more than 255 parts");
}

std::string repeat(const std::string& piece, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(SplitMessageGsm7, PartSizesInSeptets) {
  const std::string a152(152, 'a');
  struct Case {
    std::string text;
    Gsm7Mode mode;
    std::vector<size_t> sizes;  // octets per part
  } cases[] = {
      {std::string(160, 'a'), Gsm7Mode::kAuto, {160}},
      {std::string(161, 'a'), Gsm7Mode::kAuto, {153, 8}},
      {std::string(306, 'a'), Gsm7Mode::kAuto, {153, 153}},
      {repeat("é", 160), Gsm7Mode::kAuto, {160}},               // 320 UTF-8 bytes, one septet each
      {std::string(158, 'a') + kEuro, Gsm7Mode::kAuto, {160}},  // the escape counts: 160 septets
      {std::string(159, 'a') + kEuro, Gsm7Mode::kAuto, {153, 8}},
      // An escape at septet 153 is not parted from its code: both move to part two.
      {a152 + kEuro + std::string(10, 'b'), Gsm7Mode::kAuto, {152, 12}},
      {a152 + "{" + std::string(10, 'b'), Gsm7Mode::kAuto, {152, 12}},
      {std::string(151, 'a') + kEuro + std::string(9, 'b'), Gsm7Mode::kAuto, {153, 9}},
      {repeat("[", 80), Gsm7Mode::kAuto, {160}},
      {repeat("[", 81), Gsm7Mode::kAuto, {152, 10}},
      // Packed: 160 septets fill 140 octets; a part of 153 after the fill bit fills 134.
      {std::string(160, 'a'), Gsm7Mode::kPacked, {140}},
      {std::string(161, 'a'), Gsm7Mode::kPacked, {134, 8}},
      {a152 + kEuro + std::string(10, 'b'), Gsm7Mode::kPacked, {134, 11}},
      // A carriage return ending a full part lands on an octet boundary and would need doubling.
      {a152 + "\r" + std::string(10, 'b'), Gsm7Mode::kPacked, {134, 10}},
      {std::string(159, 'a') + "\r", Gsm7Mode::kPacked, {134, 7}},
      {"", Gsm7Mode::kPacked, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.text.size()) + " bytes, " +
                 (c.mode == Gsm7Mode::kPacked ? "packed" : "auto"));
    const SplitResult r = splitMessage(c.text, 0, c.mode);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.dataCoding, 0);
    EXPECT_EQ(partSizes(r), c.sizes);
  }
}

TEST(SplitMessageGsm7, PartsReadBackAsTheText) {
  const std::string text = std::string(150, 'x') + "Café €5 @home {ok}\r" + std::string(200, 'y') + "\r";
  for (Gsm7Mode mode : {Gsm7Mode::kAuto, Gsm7Mode::kPacked}) {
    const SplitResult r = splitMessage(text, 0, mode);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.parts.size(), 3u);
    std::string joined;
    for (const auto& part : r.parts) {
      joined += gsm7ToUtf8(mode == Gsm7Mode::kPacked ? unpackSeptets(part, 1) : part);
    }
    EXPECT_EQ(joined, text);
  }
}

TEST(SplitMessageGsm7, CharacterWithoutGsmFormSendsUCS2) {
  struct Case {
    std::string text;
    std::vector<size_t> sizes;
  } cases[] = {
      {"Ж", {2}},
      {"Café €5 `", {18}},
      {repeat("Ж", 70), {140}},
      {std::string(70, 'a') + "Ж", {134, 8}},
  };
  for (Gsm7Mode mode : {Gsm7Mode::kAuto, Gsm7Mode::kPacked}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      const SplitResult r = splitMessage(c.text, 0, mode);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.dataCoding, 8);
      EXPECT_EQ(partSizes(r), c.sizes);
      EXPECT_EQ(r.parts, splitMessage(c.text, 8).parts);
    }
  }
}

TEST(SplitMessageGsm7, OnlyDataCodingZeroWithTheSettingOnChanges) {
  const std::string text = "Café €5 @home";
  const std::vector<uint8_t> asGiven(text.begin(), text.end());
  EXPECT_EQ(splitMessage(text, 0, Gsm7Mode::kOff).parts, std::vector<std::vector<uint8_t>>{asGiven});
  EXPECT_EQ(splitMessage(text, 1, Gsm7Mode::kAuto).parts, std::vector<std::vector<uint8_t>>{asGiven});
  EXPECT_EQ(splitMessage(text, 1, Gsm7Mode::kAuto).dataCoding, 1);
  EXPECT_EQ(splitMessage(text, 8, Gsm7Mode::kPacked).parts, splitMessage(text, 8).parts);
  EXPECT_EQ(splitMessage(text, 0).dataCoding, 0);
  EXPECT_EQ(splitMessage(text, 8).dataCoding, 8);
}

TEST(SplitMessageGsm7, Failures) {
  EXPECT_TRUE(splitMessage(std::string(255 * 153, 'a'), 0, Gsm7Mode::kPacked).ok);
  // Two septets each: fits the byte limit of the plain path, not the septet limit.
  const SplitResult tooLong = splitMessage(repeat("{", 255 * 153 / 2 + 1), 0, Gsm7Mode::kAuto);
  EXPECT_FALSE(tooLong.ok);
  EXPECT_EQ(tooLong.errorCode, kSubmitErrorInvalidLength);
  const SplitResult invalid = splitMessage("a\xFF", 0, Gsm7Mode::kAuto);
  EXPECT_FALSE(invalid.ok);
  EXPECT_EQ(invalid.errorCode, kSubmitErrorNotSent);
  EXPECT_EQ(invalid.errorMessage, "Invalid UTF-8 text");
}

TEST(WorkerScaling, Rule) {
  struct Case {
    int queue, threshold, target, min, max, expected;
  } cases[] = {
      {11, 10, 4, 2, 16, 6}, {10, 10, 4, 2, 16, 4}, {11, 10, 15, 2, 16, 16}, {11, 10, 16, 2, 16, 16},
      {4, 10, 6, 2, 16, 5},  {5, 10, 6, 2, 16, 6},  {0, 10, 2, 2, 16, 2},    {0, 10, 3, 2, 16, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scaledWorkerTarget(c.queue, c.threshold, c.target, c.min, c.max), c.expected)
        << c.queue << " " << c.target;
  }
}

}  // namespace
