// Environment overrides.
#include "config/environment.h"

#include <cstdlib>
#include <string>

namespace {

std::string variableOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Unset or empty: the default. Otherwise a positive decimal number small enough that its value in
// microseconds cannot overflow.
bool positiveSecondsVariable(const char* name, uint64_t fallback, uint64_t& seconds, std::string& error) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    seconds = fallback;
    return true;
  }
  const std::string text = value;
  const bool decimal = text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
  if (decimal && std::stoull(text) > 0) {
    seconds = std::stoull(text);
    return true;
  }
  error = std::string(name) + " is \"" + text +
          "\", not a positive whole number of seconds (at most 9 digits)";
  return false;
}

}  // namespace

std::string storePathFromEnvironment() { return variableOr(kStorePathVariable, kDefaultStorePath); }

bool webhookRetryMaxDelaySFromEnvironment(uint64_t& seconds, std::string& error) {
  return positiveSecondsVariable(kWebhookRetryMaxDelayVariable, kDefaultWebhookRetryMaxDelayS, seconds, error);
}

bool webhookRetryMaxAgeSFromEnvironment(uint64_t& seconds, std::string& error) {
  return positiveSecondsVariable(kWebhookRetryMaxAgeVariable, kDefaultWebhookRetryMaxAgeS, seconds, error);
}

std::string publicIpUrlFromEnvironment() { return variableOr(kPublicIpUrlVariable, kDefaultPublicIpUrl); }

std::string forwardUrlFromEnvironment() { return variableOr(kForwardUrlVariable, kDefaultForwardUrl); }

bool parseTcpPort(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

bool parseBoundedDecimal(const std::string& text, long low, long high, long& value) {
  if (text.empty() || text.size() > 9) return false;
  long parsed = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    parsed = parsed * 10 + (c - '0');
  }
  if (parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

namespace {

// An unset or empty variable keeps `value`; otherwise it must be a decimal number in range.
bool boundedFromEnvironment(const char* name, long low, long high, long& value, std::string& error) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return true;
  if (parseBoundedDecimal(text, low, high, value)) return true;
  error = std::string(name) + " is \"" + text + "\", not a number from " + std::to_string(low) + " to " +
          std::to_string(high);
  return false;
}

}  // namespace

bool httpLoopsFromEnvironment(int& loops, std::string& error) {
  long value = 0;
  if (!boundedFromEnvironment(kHttpLoopsVariable, 1, kMaxHttpLoops, value, error)) return false;
  loops = static_cast<int>(value);
  return true;
}

bool httpMaxConnectionsFromEnvironment(long& connections, std::string& error) {
  long value = kDefaultHttpMaxConnections;
  if (!boundedFromEnvironment(kHttpMaxConnectionsVariable, 1, kMaxHttpMaxConnections, value, error)) return false;
  connections = value;
  return true;
}

bool asyncPacingBacklogFromEnvironment(size_t& messages, std::string& error) {
  long value = static_cast<long>(kDefaultAsyncPacingBacklog);
  if (!boundedFromEnvironment(kAsyncPacingBacklogVariable, 0, kLargestAsyncPacingBacklog, value, error))
    return false;
  messages = static_cast<size_t>(value);
  return true;
}

bool webhookTlsVerifyFromEnvironment(bool& verify, std::string& error) {
  const char* value = std::getenv(kWebhookTlsVerifyVariable);
  const std::string text = value != nullptr ? value : "";
  if (text.empty() || text == "on" || text == "off") {
    verify = text != "off";
    return true;
  }
  error = std::string(kWebhookTlsVerifyVariable) + " is \"" + text + "\", not on or off";
  return false;
}

bool logLevelFromEnvironment(LogLevel& level, std::string& error) {
  const char* value = std::getenv(kLogLevelVariable);
  if (value == nullptr || *value == '\0') {
    level = INFO;
    return true;
  }
  if (logLevelFromName(value, level)) return true;
  error = std::string(kLogLevelVariable) + " is \"" + value + "\", not one of DEBUG, FINEST, FINE, INFO, WARNING, SEVERE";
  return false;
}

bool httpPortFromEnvironment(int& port, std::string& error) {
  const char* value = std::getenv(kHttpPortVariable);
  if (value == nullptr || *value == '\0') {
    port = kDefaultHttpPort;
    return true;
  }
  if (parseTcpPort(value, port)) return true;
  error = std::string(kHttpPortVariable) + " is \"" + value + "\", not a TCP port from 1 to 65535";
  return false;
}

bool asyncQueueMaxFromEnvironment(size_t& maxMessages, std::string& error) {
  const char* value = std::getenv(kAsyncQueueMaxVariable);
  if (value == nullptr || *value == '\0') {
    maxMessages = kDefaultAsyncQueueMax;
    return true;
  }
  const std::string text = value;
  // Ten digits at most: the bound itself has ten, and nothing longer can be below it.
  const bool decimal = text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
  const uint64_t number = decimal ? std::stoull(text) : 0;
  if (number >= 1 && number <= kLargestAsyncQueueMax) {
    maxMessages = static_cast<size_t>(number);
    return true;
  }
  error = std::string(kAsyncQueueMaxVariable) + " is \"" + value + "\", not a whole number from 1 to " +
          std::to_string(kLargestAsyncQueueMax);
  return false;
}

uint64_t pduReadTimeoutUsFromEnvironment() {
  const char* value = std::getenv(kPduReadTimeoutVariable);
  if (value == nullptr || *value == '\0') return kDefaultPduReadTimeoutUs;
  const std::string text = value;
  // Nine digits keep the product in microseconds far from overflow.
  const bool decimal = text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
  const uint64_t ms = decimal ? std::stoull(text) : 0;
  return ms > 0 ? ms * 1000 : kDefaultPduReadTimeoutUs;
}
