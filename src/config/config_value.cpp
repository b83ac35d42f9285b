// Type rules and number conversion shared by the validation and the loaders of the configuration.
#include "config/config_value.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "config/gsm7_mode.h"
#include "config/slot_key.h"

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr uint64_t kMaxIntervalMs = std::numeric_limits<uint64_t>::max() / 1000;
constexpr uint64_t kMaxSmscId = std::numeric_limits<uint64_t>::max() / kSlotsPerAccount;

// Fractional numbers must fit 64 bits once cut, or converting them would be undefined behaviour.
bool fitsSixtyFourBits(const nlohmann::json& value) {
  if (!value.is_number_float()) return true;
  const double cut = std::trunc(value.get<double>());
  return cut >= -kTwoTo63 && cut < kTwoTo64;
}

bool isNegative(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>() < 0;
  if (value.is_number_float()) return std::trunc(value.get<double>()) < 0;
  return false;
}

std::string expected(const char* what, const nlohmann::json& value) {
  return std::string("expected ") + what + ", got " + value.type_name();
}

}  // namespace

std::string configValueProblem(const nlohmann::json& value, ConfigValueKind kind) {
  switch (kind) {
    case ConfigValueKind::kInteger:
    case ConfigValueKind::kIntervalMs:
      if (!value.is_number() && !value.is_boolean()) return expected("a number", value);
      if (!fitsSixtyFourBits(value)) return "number out of range";
      if (kind == ConfigValueKind::kIntervalMs) {
        if (isNegative(value)) return "expected a non-negative number, got " + value.dump();
        if (wrappedInteger(value) > kMaxIntervalMs) return "number out of range";
      }
      return "";
    case ConfigValueKind::kSmscId:
      if (!value.is_number()) return expected("a number", value);
      if (!fitsSixtyFourBits(value)) return "number out of range";
      // The id is the high part of its sessions' slot keys (the low 8 bits number the slot): a
      // larger one, or a negative one taken as unsigned, would name another account's slots.
      if (isNegative(value)) return "expected a non-negative number, got " + value.dump();
      if (wrappedInteger(value) > kMaxSmscId) return "number out of range";
      return "";
    case ConfigValueKind::kPort: {
      if (!value.is_number() && !value.is_boolean()) return expected("a number", value);
      if (!fitsSixtyFourBits(value)) return "number out of range";
      // Cut to 16 bits, 70000 would connect to 4464 and hand the account's password to whatever
      // listens there.
      const auto port = static_cast<int64_t>(wrappedInteger(value));
      if (port < 1 || port > 65535) return "expected a port number from 1 to 65535, got " + value.dump();
      return "";
    }
    case ConfigValueKind::kText:
      return value.is_string() ? "" : expected("a string", value);
    case ConfigValueKind::kBoolean:
      return value.is_boolean() ? "" : expected("true or false", value);
    case ConfigValueKind::kWebhook:
      return "";
    case ConfigValueKind::kGsm7Mode: {
      Gsm7Mode mode = Gsm7Mode::kOff;
      if (value.is_string() && gsm7ModeFromText(value.get<std::string>(), mode)) return "";
      // A string names itself: "got \"on\"" says more than "got string".
      return std::string(R"(expected "off", "auto" or "packed", got )") +
             (value.is_string() ? value.dump() : value.type_name());
    }
  }
  return "";
}

uint64_t wrappedInteger(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) return static_cast<uint64_t>(value.get<int64_t>());
  if (value.is_number_float()) {
    // Clamped so that a value the validation would refuse still converts without undefined behaviour.
    const double cut = std::trunc(value.get<double>());
    if (cut < 0)
      return static_cast<uint64_t>(cut <= -kTwoTo63 ? std::numeric_limits<int64_t>::min()
                                                    : static_cast<int64_t>(cut));
    return cut >= kTwoTo64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(cut);
  }
  return 0;
}

uint64_t intervalUsFromMs(const nlohmann::json& value) {
  const uint64_t ms = isNegative(value) ? 0 : wrappedInteger(value);
  return ms > kMaxIntervalMs ? std::numeric_limits<uint64_t>::max() : ms * 1000;
}
