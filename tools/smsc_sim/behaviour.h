// What the simulator does with binds, submissions and receipts, changeable at run time. The same
// JSON names serve the command line (--set name=value) and the control interface (POST /behaviour).
// A plain value owned by the server loop; thread-compatible.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace smsc_sim {

struct Behaviour {
  bool anyAccount = false;          // accept every system_id/password pair
  uint32_t bindStatus = 0;          // status of every bind response; 0 accepts known accounts
  bool bindAnswer = true;           // false: binds are never answered
  uint32_t submitStatus = 0;        // status of every submit_sm_resp
  bool submitAnswer = true;         // false: submit_sm is never answered
  uint32_t submitDelayMs = 0;       // wait before each submit_sm_resp
  uint32_t submitReverseWindow = 0; // >1: answers each group of this many submissions in reverse order
  uint32_t throttleAbovePerS = 0;   // >0: submissions beyond this many per second per session get throttleStatus
  double throttleFraction = 0;      // 0..1: this share of submissions (evenly spread) gets throttleStatus
  uint32_t throttleStatus = 0x58;   // ESME_RTHROTTLED; 0x14 (message queue full) is the other usual one
  uint32_t dlrDelayMs = 0;          // wait between the submit_sm_resp and the receipt
  std::string dlrState = "DELIVRD"; // stat word, and message_state, of every receipt
  uint16_t dlrErr = 0;              // err: field and network_error_code of every receipt
  bool dlrTlvs = true;              // add receipted_message_id, message_state, network_error_code
  uint32_t enquireLinkIntervalMs = 0;  // idle time before the simulator sends enquire_link; 0 never
};

// Applies every member of `changes` that names a field. Unknown names and values of the wrong type
// or range are refused as a whole: false with `error` set, and `behaviour` left unchanged.
bool applyBehaviour(Behaviour& behaviour, const nlohmann::json& changes, std::string& error);

nlohmann::json behaviourJson(const Behaviour& behaviour);

}  // namespace smsc_sim
