// Part limits and boundaries of splitMessage, and the worker scaling rule.
#include "smpp_tx/split_message.h"

#include <gtest/gtest.h>

#include <string>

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
