// Builds the deliver_sm bodies the simulator sends: delivery receipts for accepted submissions and
// mobile-originated messages injected through the control interface. Pure functions; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "smsc_sim/pdu_codec.h"

namespace smsc_sim {

// message_state value of a receipt stat word ("DELIVRD" -> 2), or nothing for an unknown word.
std::optional<uint8_t> receiptState(const std::string& statWord);

struct ReceiptSpec {
  std::string messageId;
  uint64_t submitTimeUs = 0;  // microseconds since the epoch
  uint64_t doneTimeUs = 0;    // microseconds since the epoch
  std::string statWord;       // one of the words receiptState knows
  uint16_t errorCode = 0;     // network error, also the err: field
  bool withTlvs = true;       // add receipted_message_id, message_state and network_error_code
};

// The receipt text: "id:.. sub:001 dlvrd:.. submit date:YYMMDDhhmm done date:YYMMDDhhmm stat:.. err:.. text:..".
std::string receiptText(const ReceiptSpec& spec, const Bytes& originalText);

// A receipt for `submitted`: addresses swapped, esm_class 0x04, the text above and optionally the TLVs.
ShortMessage buildReceipt(const ShortMessage& submitted, const ReceiptSpec& spec);

struct MoSpec {
  std::string sourceAddr;
  std::string destinationAddr;
  std::string text;        // UTF-8
  bool ucs2 = false;       // data_coding 8 and UTF-16BE text, else data_coding 0 and the bytes as given
  Bytes userDataHeader;    // whole header including its length byte; empty for none
};

// Fails (nothing returned, `error` set) on text that is not valid UTF-8 in UCS-2 mode, a user-data
// header whose length byte disagrees with its size, or a message over 255 bytes.
std::optional<ShortMessage> buildMo(const MoSpec& spec, std::string& error);

}  // namespace smsc_sim
