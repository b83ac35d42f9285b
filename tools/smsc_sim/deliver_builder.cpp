// Receipt and mobile-originated deliver_sm construction.
#include "smsc_sim/deliver_builder.h"

#include <cstdio>
#include <ctime>

namespace smsc_sim {
namespace {

struct StateName {
  const char* word;
  uint8_t state;
};

constexpr StateName kStates[] = {
    {"ENROUTE", 1}, {"DELIVRD", 2}, {"EXPIRED", 3}, {"DELETED", 4}, {"UNDELIV", 5},
    {"ACCEPTD", 6}, {"UNKNOWN", 7}, {"REJECTD", 8},
};

constexpr uint8_t kNetworkTypeGsm = 3;
constexpr size_t kReceiptTextChars = 20;  // receipts quote only the start of the message

std::string receiptDate(uint64_t timeUs) {
  time_t seconds = static_cast<time_t>(timeUs / 1000000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[16];
  strftime(text, sizeof text, "%y%m%d%H%M", &utc);
  return text;
}

// Appends one code point as UTF-16BE; false for a value no UTF-16 unit sequence can carry.
bool appendUtf16(Bytes& out, uint32_t codePoint) {
  auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u >> 8));
    out.push_back(static_cast<uint8_t>(u));
  };
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;
  if (codePoint < 0x10000) {
    unit(codePoint);
  } else if (codePoint <= 0x10FFFF) {
    codePoint -= 0x10000;
    unit(0xD800 + (codePoint >> 10));
    unit(0xDC00 + (codePoint & 0x3FF));
  } else {
    return false;
  }
  return true;
}

bool utf8ToUtf16be(const std::string& text, Bytes& out) {
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<uint8_t>(text[i]);
    size_t extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : 9;
    if (extra == 9 || i + extra >= text.size()) return false;
    uint32_t codePoint = extra == 0 ? lead : lead & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[extra]) return false;  // overlong forms hide characters from checks
    if (!appendUtf16(out, codePoint)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::optional<uint8_t> receiptState(const std::string& statWord) {
  for (const StateName& s : kStates) {
    if (statWord == s.word) return s.state;
  }
  return std::nullopt;
}

std::string receiptText(const ReceiptSpec& spec, const Bytes& originalText) {
  size_t quoted = originalText.size() < kReceiptTextChars ? originalText.size() : kReceiptTextChars;
  std::string text(originalText.begin(), originalText.begin() + static_cast<std::ptrdiff_t>(quoted));
  char head[160];
  std::snprintf(head, sizeof head, "id:%s sub:001 dlvrd:%s submit date:%s done date:%s stat:%s err:%03u text:",
                spec.messageId.c_str(), spec.statWord == "DELIVRD" ? "001" : "000",
                receiptDate(spec.submitTimeUs).c_str(), receiptDate(spec.doneTimeUs).c_str(), spec.statWord.c_str(),
                static_cast<unsigned>(spec.errorCode));
  return head + text;
}

ShortMessage buildReceipt(const ShortMessage& submitted, const ReceiptSpec& spec) {
  ShortMessage receipt;
  receipt.sourceAddrTon = submitted.destAddrTon;
  receipt.sourceAddrNpi = submitted.destAddrNpi;
  receipt.sourceAddr = submitted.destinationAddr;
  receipt.destAddrTon = submitted.sourceAddrTon;
  receipt.destAddrNpi = submitted.sourceAddrNpi;
  receipt.destinationAddr = submitted.sourceAddr;
  receipt.esmClass = 0x04;
  std::string text = receiptText(spec, submitted.shortMessage);
  receipt.shortMessage.assign(text.begin(), text.end());
  if (spec.withTlvs) {
    Tlv id{kTagReceiptedMessageId, Bytes(spec.messageId.begin(), spec.messageId.end())};
    id.value.push_back(0);
    receipt.tlvs.push_back(std::move(id));
    receipt.tlvs.push_back(Tlv{kTagMessageState, Bytes{receiptState(spec.statWord).value_or(0)}});
    receipt.tlvs.push_back(Tlv{kTagNetworkErrorCode, Bytes{kNetworkTypeGsm, static_cast<uint8_t>(spec.errorCode >> 8),
                                                          static_cast<uint8_t>(spec.errorCode)}});
  }
  return receipt;
}

std::optional<ShortMessage> buildMo(const MoSpec& spec, std::string& error) {
  ShortMessage mo;
  mo.sourceAddrTon = 1;
  mo.sourceAddrNpi = 1;
  mo.sourceAddr = spec.sourceAddr;
  mo.destAddrTon = 1;
  mo.destAddrNpi = 1;
  mo.destinationAddr = spec.destinationAddr;
  if (spec.sourceAddr.size() > 20 || spec.destinationAddr.size() > 20) {
    error = "addresses are at most 20 characters";
    return std::nullopt;
  }
  if (!spec.userDataHeader.empty()) {
    if (size_t{spec.userDataHeader[0]} + 1 != spec.userDataHeader.size()) {
      error = "user-data header length byte does not match its size";
      return std::nullopt;
    }
    mo.esmClass = 0x40;
    mo.shortMessage = spec.userDataHeader;
  }
  if (spec.ucs2) {
    mo.dataCoding = 0x08;
    if (!utf8ToUtf16be(spec.text, mo.shortMessage)) {
      error = "text is not valid UTF-8";
      return std::nullopt;
    }
  } else {
    mo.shortMessage.insert(mo.shortMessage.end(), spec.text.begin(), spec.text.end());
  }
  if (mo.shortMessage.size() > 255) {
    error = "message is longer than 255 bytes";
    return std::nullopt;
  }
  return mo;
}

}  // namespace smsc_sim
