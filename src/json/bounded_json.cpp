#include "json/bounded_json.h"

#include <string>

JSONNestingError::JSONNestingError()
    : std::runtime_error("nesting deeper than " + std::to_string(kMaxJSONNesting) + " levels") {}

int jsonNestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, even a quote, cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

nlohmann::json parseBoundedJSON(std::string_view text) {
  if (jsonNestingDepth(text) > kMaxJSONNesting) throw JSONNestingError();
  return nlohmann::json::parse(text);
}
