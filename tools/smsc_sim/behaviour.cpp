// JSON reading and writing of the simulator's behaviour switches.
#include "smsc_sim/behaviour.h"

#include <limits>

#include "smsc_sim/deliver_builder.h"

namespace smsc_sim {
namespace {

template <typename T>
bool readUnsigned(const nlohmann::json& value, T& out) {
  // Parsed text holds non-negative integers as unsigned, values built in code as signed: take both.
  if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<int64_t>() < 0)) return false;
  if (value.get<uint64_t>() > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(value.get<uint64_t>());
  return true;
}

bool readBool(const nlohmann::json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

bool readFraction(const nlohmann::json& value, double& out) {
  if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > 1) return false;
  out = value.get<double>();
  return true;
}

bool readState(const nlohmann::json& value, std::string& out) {
  if (!value.is_string() || !receiptState(value.get<std::string>())) return false;
  out = value.get<std::string>();
  return true;
}

bool applyOne(Behaviour& b, const std::string& name, const nlohmann::json& value) {
  if (name == "any_account") return readBool(value, b.anyAccount);
  if (name == "bind_status") return readUnsigned(value, b.bindStatus);
  if (name == "bind_answer") return readBool(value, b.bindAnswer);
  if (name == "submit_status") return readUnsigned(value, b.submitStatus);
  if (name == "submit_answer") return readBool(value, b.submitAnswer);
  if (name == "submit_delay_ms") return readUnsigned(value, b.submitDelayMs);
  if (name == "submit_reverse_window") return readUnsigned(value, b.submitReverseWindow);
  if (name == "throttle_above_per_s") return readUnsigned(value, b.throttleAbovePerS);
  if (name == "throttle_fraction") return readFraction(value, b.throttleFraction);
  if (name == "throttle_status") return readUnsigned(value, b.throttleStatus);
  if (name == "dlr_delay_ms") return readUnsigned(value, b.dlrDelayMs);
  if (name == "dlr_state") return readState(value, b.dlrState);
  if (name == "dlr_err") return readUnsigned(value, b.dlrErr);
  if (name == "dlr_tlvs") return readBool(value, b.dlrTlvs);
  if (name == "enquire_link_interval_ms") return readUnsigned(value, b.enquireLinkIntervalMs);
  return false;
}

}  // namespace

bool applyBehaviour(Behaviour& behaviour, const nlohmann::json& changes, std::string& error) {
  if (!changes.is_object()) {
    error = "behaviour changes must be a JSON object";
    return false;
  }
  Behaviour updated = behaviour;
  for (const auto& [name, value] : changes.items()) {
    if (!applyOne(updated, name, value)) {
      error = "unknown behaviour or bad value: " + name + "=" + value.dump();
      return false;
    }
  }
  behaviour = updated;
  return true;
}

nlohmann::json behaviourJson(const Behaviour& b) {
  return {
      {"any_account", b.anyAccount},
      {"bind_status", b.bindStatus},
      {"bind_answer", b.bindAnswer},
      {"submit_status", b.submitStatus},
      {"submit_answer", b.submitAnswer},
      {"submit_delay_ms", b.submitDelayMs},
      {"submit_reverse_window", b.submitReverseWindow},
      {"throttle_above_per_s", b.throttleAbovePerS},
      {"throttle_fraction", b.throttleFraction},
      {"throttle_status", b.throttleStatus},
      {"dlr_delay_ms", b.dlrDelayMs},
      {"dlr_state", b.dlrState},
      {"dlr_err", b.dlrErr},
      {"dlr_tlvs", b.dlrTlvs},
      {"enquire_link_interval_ms", b.enquireLinkIntervalMs},
  };
}

}  // namespace smsc_sim
