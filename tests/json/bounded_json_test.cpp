#include "json/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JSONNestingDepth, CountsArraysAndObjectsButNotTextInStrings) {
  const std::pair<std::string, int> cases[] = {
      {"1", 0},
      {"[]", 1},
      {R"({"a":[{"b":[]}]})", 4},
      {R"(["[[[[", "{{"])", 1},
      {R"(["\"[[[", "\\", [[]]])", 3},  // an escaped quote does not end the string; an escaped backslash does
      {"]]]][[", 2},                    // not JSON: bounded all the same
      {nested(64), 64},
  };
  for (const auto& [text, depth] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(jsonNestingDepth(text), depth);
  }
  EXPECT_EQ(jsonNestingDepth(nested(1000000)), kMaxJSONNesting + 1);  // stops counting past the bound
}

TEST(ParseBoundedJSON, RefusesDeepNestingAndEveryKindOfInvalidText) {
  EXPECT_EQ(parseBoundedJSON(nested(64)).dump(), nested(64));
  EXPECT_THROW(parseBoundedJSON(nested(65)), JSONNestingError);
  EXPECT_THROW(parseBoundedJSON(nested(150000)), JSONNestingError);
  EXPECT_THROW(parseBoundedJSON("{\"a\":" + nested(200000)), JSONNestingError);  // deep and cut short
  for (const char* text : {"", "{x}", "1e400", R"("\ud800")", "[1] [2]", "\"\xff\""}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parseBoundedJSON(text), std::exception);
  }
  EXPECT_EQ(parseBoundedJSON(" {\"a\":\"[{\"} ").at("a"), "[{");
}

}  // namespace
