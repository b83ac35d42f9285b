// SMPP 3.4 body encoders and decoders. Decoders read through a bounded cursor so that no field can
// reach past the body it was given, whatever the length bytes in it claim.
#include "smpp/pdu.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {

struct CommandEntry {
  uint32_t id;
  const char* name;
};

constexpr CommandEntry kCommands[] = {
    {0x00000001, "BindReceiver"},
    {0x00000002, "BindTransmitter"},
    {0x00000003, "QuerySM"},
    {0x00000004, "SubmitSM"},
    {0x00000005, "DeliverSM"},
    {0x00000006, "Unbind"},
    {0x00000007, "ReplaceSM"},
    {0x00000008, "CancelSM"},
    {0x00000009, "BindTransceiver"},
    {0x0000000B, "Outbind"},
    {0x00000015, "EnquireLink"},
    {0x00000021, "SubmitMulti"},
    {0x00000102, "AlertNotification"},
    {0x00000103, "DataSM"},
    {0x00000111, "BroadcastSM"},
    {0x00000112, "QueryBroadcastSM"},
    {0x00000113, "CancelBroadcastSM"},
    {0x80000000, "GenericNack"},
    {0x80000001, "BindReceiverResp"},
    {0x80000002, "BindTransmitterResp"},
    {0x80000003, "QuerySMResp"},
    {0x80000004, "SubmitSMResp"},
    {0x80000005, "DeliverSMResp"},
    {0x80000006, "UnbindResp"},
    {0x80000007, "ReplaceSMResp"},
    {0x80000008, "CancelSMResp"},
    {0x80000009, "BindTransceiverResp"},
    {0x80000015, "EnquireLinkResp"},
    {0x80000021, "SubmitMultiResp"},
    {0x80000103, "DataSMResp"},
    {0x80000111, "BroadcastSMResp"},
    {0x80000112, "QueryBroadcastSMResp"},
    {0x80000113, "CancelBroadcastSMResp"},
};

constexpr size_t kBindBodyCapacity = 1024;
constexpr size_t kMessageIdMax = 65;  // including the 0x00

// Append-only writer over a fixed buffer; remembers an overflow instead of writing past the end.
class Writer {
 public:
  Writer(uint8_t* out, size_t capacity) : out_(out), capacity_(capacity) {}
  void byte(uint8_t value) { bytes(&value, 1); }
  void u16(uint16_t value) {
    const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    bytes(b, 2);
  }
  // Up to the text's first NUL: one inside it (JSON's \u0000 in an address) would end the field
  // early at the SMSC, which would read the bytes after it as the next fields (esm_class,
  // protocol_id, ...) that the caller never chose.
  void cString(const std::string& text) {
    bytes(reinterpret_cast<const uint8_t*>(text.data()), std::min(text.size(), text.find('\0')));
    byte(0);
  }
  void bytes(const uint8_t* data, size_t length) {
    if (overflow_ || length > capacity_ - pos_) {
      overflow_ = true;
      return;
    }
    if (length) std::memcpy(out_ + pos_, data, length);
    pos_ += length;
  }
  bool ok() const { return !overflow_; }
  size_t size() const { return pos_; }

 private:
  uint8_t* out_;
  size_t capacity_;
  size_t pos_ = 0;
  bool overflow_ = false;
};

// Bounded reader: every read checks the remaining length first.
class Reader {
 public:
  Reader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  bool byte(uint8_t& value) {
    if (pos_ >= length_) return false;
    value = data_[pos_++];
    return true;
  }
  bool u16(uint16_t& value) {
    if (length_ - pos_ < 2) return false;
    value = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  // A C-string of at most `maxBytes` bytes including its 0x00, which must lie inside the body.
  bool cString(std::string& text, size_t maxBytes) {
    const size_t window = std::min(maxBytes, length_ - pos_);
    const void* nul = std::memchr(data_ + pos_, 0, window);
    if (!nul) return false;
    const size_t textLength = static_cast<const uint8_t*>(nul) - (data_ + pos_);
    text.assign(reinterpret_cast<const char*>(data_ + pos_), textLength);
    pos_ += textLength + 1;
    return true;
  }
  bool bytes(std::vector<uint8_t>& out, size_t count) {
    if (length_ - pos_ < count) return false;
    out.assign(data_ + pos_, data_ + pos_ + count);
    pos_ += count;
    return true;
  }
  const uint8_t* rest() const { return data_ + pos_; }
  size_t remaining() const { return length_ - pos_; }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t pos_ = 0;
};

uint32_t readU32(const uint8_t* in) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | in[3];
}

void writeU32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

}  // namespace

const char* commandName(uint32_t commandId) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.id == commandId) return entry.name;
  }
  return "";
}

const char* statusName(uint32_t status) {
  switch (status) {
    case 0x00:
      return "ESME_ROK";
    case 0x03:
      return "ESME_RINVCMDID";
    case 0x04:
      return "ESME_RINVBNDSTS";
    case 0x05:
      return "ESME_RALYBND";
    default:
      return "";
  }
}

void writeHeader(uint8_t* out, const PDUHeader& header) {
  writeU32(out, header.commandLength);
  writeU32(out + 4, header.commandId);
  writeU32(out + 8, header.commandStatus);
  writeU32(out + 12, header.sequenceNumber);
}

PDUHeader readHeader(const uint8_t* in) {
  return PDUHeader{readU32(in), readU32(in + 4), readU32(in + 8), readU32(in + 12)};
}

std::string formatSMPPTime(uint64_t timeUs) {
  if (timeUs == 0) return "";
  const time_t seconds = static_cast<time_t>(timeUs / 1000000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  // Tenths of a second are always 0 and the offset is given as 00 quarter-hours ahead of UTC.
  const size_t length = std::strftime(text, sizeof text, "%y%m%d%H%M%S000+", &utc);
  return std::string(text, length);
}

bool buildBindBody(const std::string& systemId, const std::string& password, const std::string& systemType,
                   uint8_t interfaceVersion, std::vector<uint8_t>& body) {
  body.assign(kBindBodyCapacity, 0);
  Writer writer(body.data(), body.size());
  writer.cString(systemId);
  writer.cString(password);
  writer.cString(systemType);
  writer.byte(interfaceVersion);
  writer.byte(0);  // addr_ton
  writer.byte(0);  // addr_npi
  writer.byte(0);  // address_range: empty C-string
  if (!writer.ok()) {
    body.clear();
    return false;
  }
  body.resize(writer.size());
  return true;
}

bool encodeSubmitSMBody(const SubmitSMParams& params, uint8_t* out, size_t capacity, size_t& bodyLength) {
  bodyLength = 0;
  if (params.short_message.size() > kMaxShortMessageBytes) return false;
  Writer writer(out, capacity);
  writer.cString(params.service_type);
  writer.byte(params.source_addr_ton);
  writer.byte(params.source_addr_npi);
  writer.cString(params.source_addr);
  writer.byte(params.dest_addr_ton);
  writer.byte(params.dest_addr_npi);
  writer.cString(params.destination_addr);
  writer.byte(params.esm_class);
  writer.byte(params.protocol_id);
  writer.byte(params.priority_flag);
  writer.cString(formatSMPPTime(params.schedule_delivery_time));
  writer.cString(formatSMPPTime(params.validity_period));
  writer.byte(params.registered_delivery);
  writer.byte(params.replace_if_present_flag);
  writer.byte(params.data_coding);
  writer.byte(0);  // sm_default_msg_id
  writer.byte(static_cast<uint8_t>(params.short_message.size()));
  writer.bytes(params.short_message.data(), params.short_message.size());
  for (const Tlv& tlv : params.tlvs) {
    if (tlv.value.size() != tlv.length) return false;
    writer.u16(tlv.tag);
    writer.u16(tlv.length);
    writer.bytes(tlv.value.data(), tlv.value.size());
  }
  if (!writer.ok()) return false;
  bodyLength = writer.size();
  return true;
}

std::string parseSubmitSMResp(const uint8_t* body, size_t bodyLength) {
  if (bodyLength <= 1) return "";
  // The last byte is the terminator by rule; a peer that omits it loses its last character
  // rather than making us read past the body.
  return textUntilNul(body, std::min(bodyLength - 1, kMessageIdMax - 1));
}

bool parseDeliverSM(const uint8_t* body, size_t bodyLength, DeliverSM& out) {
  Reader in(body, bodyLength);
  uint8_t smLength = 0;
  const bool fixedPartOk =
      in.cString(out.service_type, 6) && in.byte(out.source_addr_ton) && in.byte(out.source_addr_npi) &&
      in.cString(out.source_addr, 21) && in.byte(out.dest_addr_ton) && in.byte(out.dest_addr_npi) &&
      in.cString(out.destination_addr, 21) && in.byte(out.esm_class) && in.byte(out.protocol_id) &&
      in.byte(out.priority_flag) && in.cString(out.schedule_delivery_time, 17) &&
      in.cString(out.validity_period, 17) && in.byte(out.registered_delivery) &&
      in.byte(out.replace_if_present_flag) && in.byte(out.data_coding) && in.byte(out.sm_default_msg_id) &&
      in.byte(smLength) && in.bytes(out.short_message, smLength);
  if (!fixedPartOk) return false;
  return parseTlvList(in.rest(), in.remaining(), out.tlvs);
}

std::string deliverSMText(const DeliverSM& pdu) {
  if (pdu.short_message.empty()) {
    for (const Tlv& tlv : pdu.tlvs) {
      if (tlv.tag == kTlvMessagePayload) return std::string(tlv.value.begin(), tlv.value.end());
    }
  }
  return std::string(pdu.short_message.begin(), pdu.short_message.end());
}

DeliverKind classifyDeliverSM(uint8_t esmClass) {
  if ((esmClass & 0x3C) == 0) return DeliverKind::kMobileOriginated;
  if ((esmClass & 0x24) != 0) return DeliverKind::kReceipt;
  return DeliverKind::kOther;
}

bool parseTlvList(const uint8_t* bytes, size_t length, std::vector<Tlv>& out) {
  out.clear();
  Reader in(bytes, length);
  while (in.remaining() > 0) {
    Tlv tlv;
    if (!in.u16(tlv.tag) || !in.u16(tlv.length) || !in.bytes(tlv.value, tlv.length)) {
      out.clear();
      return false;
    }
    out.push_back(std::move(tlv));
  }
  return true;
}

std::string textUntilNul(const uint8_t* bytes, size_t length) {
  if (length == 0) return "";
  const void* nul = std::memchr(bytes, 0, length);
  const size_t textLength = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes) : length;
  return std::string(reinterpret_cast<const char*>(bytes), textLength);
}
