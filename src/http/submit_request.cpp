#include "http/submit_request.h"

#include <cmath>

using nlohmann::json;

namespace {

[[noreturn]] void throwNotNumber(const json& value) {
  throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}

// Truncates toward zero and wraps into [0, 2^64), so any finite double has a defined result.
uint64_t wrapDouble(double number) {
  if (!std::isfinite(number)) return 0;
  constexpr double kTwoTo63 = 9223372036854775808.0;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  double wrapped = std::fmod(std::trunc(number), kTwoTo64);
  if (wrapped < 0) {
    // Through a signed integer while it fits: 2^64 - 248 is no double, and adding 2^64 in double
    // arithmetic rounded every small negative number up to 2^64 itself, read as 0 (-248.0 gave
    // data_coding 0 instead of 8). Beyond -2^63 the sum is exact.
    if (wrapped >= -kTwoTo63) return static_cast<uint64_t>(static_cast<int64_t>(wrapped));
    wrapped += kTwoTo64;
  }
  if (wrapped >= kTwoTo64) return 0;
  return static_cast<uint64_t>(wrapped);
}

std::vector<std::string> destinationsOf(const json& to) {
  if (to.is_array()) {
    std::vector<std::string> destinations;
    destinations.reserve(to.size());
    for (const json& element : to) destinations.push_back(element.get<std::string>());
    return destinations;
  }
  return {to.get<std::string>()};
}

}  // namespace

bool hasSingleRequestFields(const json& body) {
  return body.is_object() && body.contains("from") && body.contains("to") && body.contains("text");
}

bool isAsyncRequest(const json& body) {
  if (!body.is_object()) return false;
  const auto async = body.find("async");
  return async != body.end() && async->get<bool>();
}

uint8_t lowByteOf(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case json::value_t::number_unsigned: return static_cast<uint8_t>(value.get<uint64_t>());
    case json::value_t::number_integer: return static_cast<uint8_t>(static_cast<uint64_t>(value.get<int64_t>()));
    case json::value_t::number_float: return static_cast<uint8_t>(wrapDouble(value.get<double>()));
    default: throwNotNumber(value);
  }
}

uint64_t unsigned64Of(const json& value) {
  switch (value.type()) {
    case json::value_t::number_unsigned: return value.get<uint64_t>();
    case json::value_t::number_integer: return static_cast<uint64_t>(value.get<int64_t>());
    case json::value_t::number_float: return wrapDouble(value.get<double>());
    default: throwNotNumber(value);
  }
}

SubmitMessage submitMessageFromJSON(const json& body, const std::string& systemId, SubmitKeys keys) {
  SubmitMessage message;
  message.data_coding = 1;
  message.source_addr = body.at("from").get<std::string>();
  message.short_message = body.at("text").get<std::string>();
  message.destinations = destinationsOf(body.at("to"));
  message.system_id = systemId;

  auto byteKey = [&](const char* key, uint8_t& field) {
    if (const auto it = body.find(key); it != body.end()) field = lowByteOf(*it);
  };
  byteKey("data_coding", message.data_coding);
  byteKey("registered_delivery", message.registered_delivery);
  if (keys == SubmitKeys::kBasic) return message;

  byteKey("priority_flag", message.priority_flag);
  byteKey("source_addr_ton", message.source_addr_ton);
  byteKey("source_addr_npi", message.source_addr_npi);
  byteKey("dest_addr_ton", message.dest_addr_ton);
  byteKey("dest_addr_npi", message.dest_addr_npi);
  if (const auto it = body.find("schedule_delivery_time"); it != body.end())
    message.schedule_delivery_time = unsigned64Of(*it);
  if (const auto it = body.find("validity_period"); it != body.end()) message.validity_period = unsigned64Of(*it);
  if (const auto it = body.find("service_type"); it != body.end()) message.service_type = it->get<std::string>();
  return message;
}

bool hasMessageArray(const json& body) {
  if (!body.is_object()) return false;
  const auto messages = body.find("messages");
  return messages != body.end() && messages->is_array();
}

bool batchMessagesFromJSON(const json& body, const std::string& systemId, std::vector<SubmitMessage>& out) {
  for (const json& element : body.at("messages")) {
    if (!hasSingleRequestFields(element)) return false;
  }
  for (const json& element : body.at("messages")) {
    out.push_back(submitMessageFromJSON(element, systemId, SubmitKeys::kBasic));
  }
  return true;
}
