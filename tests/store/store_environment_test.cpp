// The store's environment settings: defaults when unset, values when well formed, a clear error
// (never a guess) when malformed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "store/store_environment.h"

namespace {

struct SecondsCase {
  // A null value means the variable is unset, which is different from an empty string.
  const char* value;  // nullptr: unset
  bool accepted;
  // Only checked when accepted; otherwise the error text is checked instead.
  uint64_t expectedUs;
};

TEST(StoreEnvironment, MaximumAgeIsAPositiveWholeNumberOfSeconds) {
  const SecondsCase cases[] = {
      {nullptr, true, kDefaultMessageMaxAgeS * 1000000ULL},
      {"", true, kDefaultMessageMaxAgeS * 1000000ULL},
      {"5", true, 5000000ULL},
      {"999999999", true, 999999999000000ULL},
      {"0", false, 0},
      {"-3", false, 0},
      {"1.5", false, 0},
      {"10s", false, 0},
      {"1000000000", false, 0},
  };
  for (const SecondsCase& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      unsetenv(kMessageMaxAgeVariable);
    } else {
      setenv(kMessageMaxAgeVariable, c.value, 1);
    }
    uint64_t valueUs = 0;
    std::string error;
    EXPECT_EQ(messageMaxAgeUsFromEnvironment(valueUs, error), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(valueUs, c.expectedUs);
    } else {
      // A rejection must name the variable, so the error can be traced to its setting.
      EXPECT_NE(error.find(kMessageMaxAgeVariable), std::string::npos) << error;
    }
  }
  // Cleared so that later tests see the default.
  unsetenv(kMessageMaxAgeVariable);
}

TEST(StoreEnvironment, RetentionMayBeZeroAndThePathHasADefault) {
  setenv(kDoneRetentionVariable, "0", 1);
  // Starts at 1, so reading 0 afterwards shows the function wrote the value.
  uint64_t retentionUs = 1;
  std::string error;
  EXPECT_TRUE(doneRetentionUsFromEnvironment(retentionUs, error));
  EXPECT_EQ(retentionUs, 0u);
  setenv(kDoneRetentionVariable, "x", 1);
  // A malformed retention is refused even though zero is allowed.
  EXPECT_FALSE(doneRetentionUsFromEnvironment(retentionUs, error));
  unsetenv(kDoneRetentionVariable);

  unsetenv(kStorePathVariable);
  EXPECT_EQ(storePathFromEnvironment(), "relvane-store.db");
  setenv(kStorePathVariable, "/var/lib/relvane/store.db", 1);
  EXPECT_EQ(storePathFromEnvironment(), "/var/lib/relvane/store.db");
  unsetenv(kStorePathVariable);
}

}  // namespace
