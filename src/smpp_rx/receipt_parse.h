// Reading a delivery receipt: the receipt text of short_message ("id:... sub:... dlvrd:...
// submit date:... done date:... stat:... err:... text:..."), then the optional parameters that
// override it, then the completion time from a 16-character done date.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

inline constexpr uint16_t kTlvReceiptedMessageId = 0x001E;
inline constexpr uint16_t kTlvNetworkErrorCode = 0x0423;
inline constexpr uint16_t kTlvMessageState = 0x0427;

struct ReceiptFields {
  std::string messageId;
  uint8_t status = 0;  // SMPP message_state; 0 when unknown
  uint16_t errorCode = 0;
  uint64_t completedAtUs = 0;  // microseconds since the epoch
  std::string doneDate;        // done-date token of the text, empty when the text ended before it
};

// message_state for a receipt status word ("DELIVRD" -> 2, ...); 0 for any other word.
uint8_t receiptStatusFromWord(const std::string& word);

// Reads the receipt text. The text ends at the end of `shortMessage` or at its first 0x00, and
// every field has a length bound; a field too long for it leaves the text unread. Only when all
// five fields (id, submit date, done date, stat, err) are read do they fill the result; otherwise
// it keeps status 0, error 0, empty id. The done date is kept whenever the text was read as far as
// it. completedAtUs is set to `receivedAtUs` either way.
ReceiptFields parseReceiptText(const std::string& shortMessage, uint64_t receivedAtUs);

// Applies one optional parameter of the deliver_sm; tags other than the three above are ignored.
void applyReceiptTlv(ReceiptFields& fields, uint16_t tag, const uint8_t* value, size_t length);

// "YYMMDDhhmmsstnnp" (16 characters) to seconds since the epoch, UTC, with the offset nn quarter
// hours removed. None for any other length or form, or a result not above 0. The common
// 10-character "YYMMDDhhmm" form therefore yields none.
std::optional<int64_t> parseDoneDateSeconds(const std::string& doneDate);

// Last step of reading a receipt, after the optional parameters: the done date of the text, when
// it converts, replaces the receive time as the completion time.
void applyDoneDate(ReceiptFields& fields);
