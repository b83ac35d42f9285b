/*
 * Checks foldSendingChanges against a table of change lists. Each change is an id, a sending flag
 * and a carrier flag. The result gives, for each change, the index of the later change it folds
 * into, or kNotFolded.
 */
#include "store/sending_fold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SendingFold, ASendingFoldsOnlyIntoTheNextChangeOfItsMessageWhenThatCarries) {
  constexpr size_t n = kNotFolded;
  struct Case {
    const char* name;
    std::vector<FoldableChange> changes;  // {id, sending, carrier}
    // One entry per change. For example, {1, n} means change 0 folds into change 1 and change 1
    // folds nowhere.
    std::vector<size_t> expected;
  };
  const std::vector<Case> cases = {
      {"sending then its finish", {{1, true, false}, {1, false, true}}, {1, n}},
      {"other messages between", {{1, true, false}, {2, true, false}, {1, false, true}}, {2, n, n}},
      {"a change between that carries nothing", {{1, true, false}, {1, false, false}, {1, false, true}}, {n, n, n}},
      {"two sendings: only the last folds", {{1, true, false}, {1, true, false}, {1, false, true}}, {n, 2, n}},
      {"a finish that cannot carry", {{1, true, false}, {1, false, false}}, {n, n}},
      {"a sending after the finish", {{1, false, true}, {1, true, false}}, {n, n}},
      {"no finish in the pass", {{1, true, false}, {2, false, true}}, {n, n}},
  };
  for (const Case& c : cases) {
    // Names the failing case in the assertion output, because all cases share one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foldSendingChanges(c.changes), c.expected);
  }
}

}  // namespace
