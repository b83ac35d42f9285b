// The digest's hex form: known vectors, so that nodes built from different trees name the same
// Redis keys and compare account lists alike.
#include "store/sha256_hex.h"

#include <gtest/gtest.h>

TEST(Sha256Hex, KnownVectorsInLowerCaseHex) {
  const struct {
    std::string input;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256Hex(c.input), c.digest) << c.input;
  EXPECT_NE(sha256Hex(std::string("a\0b", 3)), sha256Hex("a"));  // bytes after a NUL count
}
