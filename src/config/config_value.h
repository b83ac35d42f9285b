// How values of the configuration file become fields: the JSON types each kind of key accepts, the
// conversion of numbers to a field's width, and the text that names a refused value.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

enum class ConfigValueKind {
  kInteger,     // any number (fraction cut toward zero) or true/false as 1/0, wrapped to the field
  kIntervalMs,  // as kInteger, but not negative: a negative interval would wrap to ages
  kSmscId,      // any number, but not true/false
  kPort,        // as kInteger, but 1 to 65535 once cut: a wrapped port reaches another service
  kText,        // a string only
  kBoolean,     // true or false only
  kWebhook,     // anything: a string or object is used, other values are reported by the loader
  kGsm7Mode,    // the string "off", "auto" or "packed"
};

// Empty when `value` is acceptable for `kind`, else what is wrong with it, for example
// "expected a number, got string".
std::string configValueProblem(const nlohmann::json& value, ConfigValueKind kind);

// The value of an accepted number or Boolean as 64 bits of two's complement: casting the result to a
// narrower type gives the value wrapped to that width. Fractions are cut toward zero.
uint64_t wrappedInteger(const nlohmann::json& value);

// Milliseconds of an accepted kIntervalMs value, as microseconds.
uint64_t intervalUsFromMs(const nlohmann::json& value);
