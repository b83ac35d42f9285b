/*
 * Reads the two store durations from the environment in whole seconds and returns them in
 * microseconds. Both readers go through one helper, which uses the default when the variable is
 * unset or empty. It reports an error naming the variable and its text when parseSeconds refuses
 * the text, or when the value is zero and zero is not allowed.
 */
#include "store/store_environment.h"

#include <cstdlib>

namespace {

bool secondsFromEnvironment(const char* variable, uint64_t defaultS, bool zeroAllowed, uint64_t& valueUs,
                            std::string& error) {
  const char* value = std::getenv(variable);
  uint64_t seconds = defaultS;
  if (value != nullptr && *value != '\0') {
    if (!parseSeconds(value, seconds) || (seconds == 0 && !zeroAllowed)) {
      error = std::string(variable) + " must be " + (zeroAllowed ? "a" : "a positive") +
              " whole number of seconds (at most 9 digits), not \"" + value + "\"";
      return false;
    }
  }
  valueUs = seconds * 1000000ULL;
  return true;
}

}  // namespace

// For example, "600" gives 600 and "007" gives 7, while "", "-5", "1e3" and the ten-digit
// "1000000000" are refused.
bool parseSeconds(const std::string& text, uint64_t& seconds) {
  // Nine digits keep the product in microseconds far from overflow.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  seconds = std::stoull(text);
  return true;
}

bool messageMaxAgeUsFromEnvironment(uint64_t& maxAgeUs, std::string& error) {
  return secondsFromEnvironment(kMessageMaxAgeVariable, kDefaultMessageMaxAgeS, false, maxAgeUs, error);
}

bool doneRetentionUsFromEnvironment(uint64_t& retentionUs, std::string& error) {
  return secondsFromEnvironment(kDoneRetentionVariable, kDefaultDoneRetentionS, true, retentionUs, error);
}
