// Parsing of JSON text that comes from outside the process: request bodies, answers of other
// services, the configuration file. The JSON library builds values without recursion but copies and
// compares them recursively, so a document nested a hundred thousand levels deep parses fine and
// then overflows the stack of whoever touches it. Every such text is therefore refused before
// parsing when it nests deeper than kMaxJSONNesting.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

// No request, answer or configuration of this service needs more; a few levels are normal.
inline constexpr int kMaxJSONNesting = 64;

// Thrown for a text nested deeper than the bound; what() names the problem.
class JSONNestingError : public std::runtime_error {
 public:
  JSONNestingError();
};

// The deepest nesting of arrays and objects in `text`, counting no further than limit + 1. Text
// inside strings is skipped, so brackets in values do not count. For text that is not JSON the
// figure is meaningless but still bounded, and the parser refuses such text anyway.
int jsonNestingDepth(std::string_view text, int limit = kMaxJSONNesting);

// Parses the whole text (trailing text other than white space is an error). Throws
// JSONNestingError, or the JSON library's exception (a std::exception) for text that is not JSON,
// for numbers out of range and for invalid escapes.
nlohmann::json parseBoundedJSON(std::string_view text);
