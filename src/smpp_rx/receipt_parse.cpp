// Delivery-receipt text, optional parameters and done date.
#include "smpp_rx/receipt_parse.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

struct StatusWord {
  const char* word;
  uint8_t status;
};

constexpr StatusWord kStatusWords[] = {
    {"ENROUTE", 1},       {"DELIVERED", 2}, {"DELIVRD", 2},  {"EXPIRED", 3},  {"DELETED", 4},
    {"UNDELIVERABLE", 5}, {"UNDELIV", 5},   {"ACCEPTED", 6}, {"ACCEPTD", 6},  {"UNKNOWN", 7},
    {"REJECTED", 8},      {"REJECTD", 8},   {"SKIPPED", 9},
};

}  // namespace

uint8_t receiptStatusFromWord(const std::string& word) {
  for (const StatusWord& entry : kStatusWords) {
    if (word == entry.word) return entry.status;
  }
  return 0;
}

ReceiptFields parseReceiptText(const std::string& shortMessage, uint64_t receivedAtUs) {
  ReceiptFields fields;
  fields.completedAtUs = receivedAtUs;
  // short_message carries no terminator of its own; the copy gives sscanf one at the right place.
  std::string text(shortMessage.c_str());
  // Widths are one less than the buffers. A message id is at most 65 bytes with its terminator; a token
  // longer than its width makes the next literal fail, so a partial field is never taken.
  char id[65] = {};
  char submitDate[33] = {};
  char doneDate[33] = {};
  char stat[33] = {};
  int err = 0;
  int read = std::sscanf(text.c_str(),
                         "id:%64s sub:%*d dlvrd:%*d submit date:%32s done date:%32s stat:%32s err:%d text:",
                         id, submitDate, doneDate, stat, &err);
  if (read == 5) {
    fields.messageId = id;
    fields.status = receiptStatusFromWord(stat);
    fields.errorCode = static_cast<uint16_t>(err & 0xFFFF);
  }
  // The completion time needs only the done date: a receipt whose stat or err field is missing or
  // malformed still says when the message was done.
  if (read >= 3) fields.doneDate = doneDate;
  return fields;
}

void applyReceiptTlv(ReceiptFields& fields, uint16_t tag, const uint8_t* value, size_t length) {
  switch (tag) {
    case kTlvNetworkErrorCode:
      // Only the GSM network type (3) carries an error the webhook understands.
      if (length == 3 && value[0] == 3) fields.errorCode = static_cast<uint16_t>((value[1] << 8) | value[2]);
      break;
    case kTlvMessageState:
      fields.status = length == 1 ? value[0] : 0;
      break;
    case kTlvReceiptedMessageId: {
      size_t textLength = length;
      if (textLength > 0 && value[textLength - 1] == 0) --textLength;
      fields.messageId.assign(reinterpret_cast<const char*>(value), textLength);
      break;
    }
    default:
      break;
  }
}

std::optional<int64_t> parseDoneDateSeconds(const std::string& doneDate) {
  if (doneDate.size() != 16) return std::nullopt;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, quarters = 0;
  char sign = 0;
  if (std::sscanf(doneDate.c_str(), "%02d%02d%02d%02d%02d%02d%*1d%02d%c", &year, &month, &day, &hour,
                  &minute, &second, &quarters, &sign) != 8) {
    return std::nullopt;
  }
  tm utc{};
  utc.tm_year = (year > 69 ? 1900 + year : 2000 + year) - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  time_t seconds = timegm(&utc);
  if (seconds == static_cast<time_t>(-1) && sign != '+' && sign != '-') return std::nullopt;
  int64_t result = static_cast<int64_t>(seconds);
  if (sign == '+') result -= static_cast<int64_t>(quarters) * 900;
  if (sign == '-') result += static_cast<int64_t>(quarters) * 900;
  if (result <= 0) return std::nullopt;
  return result;
}

void applyDoneDate(ReceiptFields& fields) {
  if (auto seconds = parseDoneDateSeconds(fields.doneDate)) {
    fields.completedAtUs = static_cast<uint64_t>(*seconds) * 1000000ULL;
  }
}
