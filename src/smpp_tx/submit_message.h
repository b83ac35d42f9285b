// The values the submit side exchanges with its callers: one outgoing message, the result per
// destination, and the record of one part waiting for its submit_sm_resp.
//
// Thread safety: plain values; whoever holds a copy owns it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "smpp/pdu.h"

struct SubmitMessage {
  std::string source_addr;
  std::vector<std::string> destinations;  // one submission per entry, in order
  std::string short_message;              // UTF-8 text; converted to UCS-2 for data_coding 8
  std::string system_id;                  // account to use; empty = any account
  uint8_t data_coding = 0;
  uint8_t esm_class = 0;
  uint8_t protocol_id = 0;
  uint8_t priority_flag = 0;
  uint64_t schedule_delivery_time = 0;  // microseconds since the epoch; 0 = not set
  uint64_t validity_period = 0;         // microseconds since the epoch; 0 = not set
  uint8_t registered_delivery = 0;
  uint8_t replace_if_present_flag = 0;
  std::string service_type;
  uint8_t source_addr_ton = 0;
  uint8_t source_addr_npi = 0;
  uint8_t dest_addr_ton = 0;
  uint8_t dest_addr_npi = 0;
};

struct DestinationResult {
  std::string destination;
  std::vector<std::string> message_ids;  // "pending_<sequence number>" per part sent, in part order
  bool success = false;                  // every part was sent
  uint32_t error_code = 0;               // 0, or one of the kSubmitError... codes
  std::string error_message;
  // Nothing was sent: the caller asked not to wait (SubmitHooks::noWait), and this destination
  // would have had to, or needs more than one submit_sm. Neither success nor failure.
  bool would_wait = false;
};

// Result codes of a destination that did not go out completely.
inline constexpr uint32_t kSubmitErrorInvalidLength = 0x01;  // text needs more than 255 parts
inline constexpr uint32_t kSubmitErrorNoSession = 0x0D;      // the account has no bound session
inline constexpr uint32_t kSubmitErrorNotSent = 0x45;        // a PDU could not be written; invalid text
inline constexpr uint32_t kSubmitErrorThrottled = 0x58;      // the SMSC stayed overloaded past the caller's time
// A part whose session ended before its response came (link lost, response overdue, closed), or
// that a generic_nack without a status of its own refused: ESME_RSYSERR.
inline constexpr uint32_t kSubmitErrorLinkLost = 0x08;

// The SMSC's word that it cannot take more now: the same part is sent again after a pause.
inline bool isThrottleStatus(uint32_t status) { return status == 0x58 || status == 0x14; }

struct PendingSubmit {
  uint32_t sequenceNumber = 0;
  std::string destination;
  uint64_t createdAtUs = 0;
  // How long the session that carries it waits for the answer before it gives the link up (its
  // pduTimeout); the sweeper leaves a queued part alone for at least that long.
  uint64_t answerWaitUs = 0;
  int part = 1;  // from 1
  int totalParts = 1;
  // What it takes to send the same part again, under a new sequence number, after a temporary
  // failure; the caller only ever hears of callerSequence.
  uint32_t callerSequence = 0;  // the number the caller's beforeSend hook saw
  SubmitSMParams params;        // the whole part, header included
  std::string systemId;         // account to send it on; "" any
  uint64_t deadlineUs = 0;      // past this, the last temporary status is reported instead
  bool queued = false;          // a queued message: a lost link sends it again instead of failing it
  uint32_t lastStatus = 0;      // the temporary status that sent it back, for the final report
  int refusals = 0;             // answers of the SMSC itself with a temporary error, for the back-off
  uint64_t notBeforeUs = 0;     // while waiting to be sent again
  uint64_t storeId = 0;         // the stored message it belongs to; 0 when not stored
};
