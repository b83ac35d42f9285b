// Byte-level reading and writing of the PDUs the simulator handles.
#include "smsc_sim/pdu_codec.h"

namespace smsc_sim {
namespace {

// Sequential reader over a body that remembers the first overrun instead of throwing.
class BodyReader {
 public:
  BodyReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}

  uint8_t u8() {
    if (offset_ >= length_) {
      ok_ = false;
      return 0;
    }
    return data_[offset_++];
  }

  uint16_t u16() {
    uint16_t high = u8();
    return static_cast<uint16_t>((high << 8) | u8());
  }

  // A C-string of at most maxBytes bytes counting its terminator.
  std::string cString(size_t maxBytes) {
    for (size_t i = offset_; i < length_ && i - offset_ < maxBytes; ++i) {
      if (data_[i] == 0) {
        std::string text(reinterpret_cast<const char*>(data_ + offset_), i - offset_);
        offset_ = i + 1;
        return text;
      }
    }
    ok_ = false;
    return {};
  }

  Bytes bytes(size_t count) {
    if (count > length_ - offset_) {
      ok_ = false;
      return {};
    }
    Bytes out(data_ + offset_, data_ + offset_ + count);
    offset_ += count;
    return out;
  }

  bool atEnd() const { return offset_ >= length_; }
  bool ok() const { return ok_; }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t offset_ = 0;
  bool ok_ = true;
};

void putU32(Bytes& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 24));
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void putU16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void putCString(Bytes& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

uint32_t readU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

PduHeader decodeHeader(const uint8_t* p) {
  return PduHeader{readU32(p), readU32(p + 4), readU32(p + 8), readU32(p + 12)};
}

bool decodeBind(const uint8_t* body, size_t length, BindRequest& out) {
  BodyReader in(body, length);
  out.systemId = in.cString(16);
  out.password = in.cString(9);
  out.systemType = in.cString(13);
  out.interfaceVersion = in.u8();
  out.addrTon = in.u8();
  out.addrNpi = in.u8();
  out.addressRange = in.cString(41);
  return in.ok();
}

bool decodeShortMessage(const uint8_t* body, size_t length, ShortMessage& out) {
  BodyReader in(body, length);
  out.serviceType = in.cString(6);
  out.sourceAddrTon = in.u8();
  out.sourceAddrNpi = in.u8();
  out.sourceAddr = in.cString(21);
  out.destAddrTon = in.u8();
  out.destAddrNpi = in.u8();
  out.destinationAddr = in.cString(21);
  out.esmClass = in.u8();
  out.protocolId = in.u8();
  out.priorityFlag = in.u8();
  out.scheduleDeliveryTime = in.cString(17);
  out.validityPeriod = in.cString(17);
  out.registeredDelivery = in.u8();
  out.replaceIfPresentFlag = in.u8();
  out.dataCoding = in.u8();
  out.smDefaultMsgId = in.u8();
  uint8_t smLength = in.u8();
  out.shortMessage = in.bytes(smLength);
  out.tlvs.clear();
  while (in.ok() && !in.atEnd()) {
    Tlv tlv;
    tlv.tag = in.u16();
    uint16_t tlvLength = in.u16();
    tlv.value = in.bytes(tlvLength);
    out.tlvs.push_back(std::move(tlv));
  }
  return in.ok();
}

void encodeShortMessage(const ShortMessage& m, Bytes& out) {
  putCString(out, m.serviceType);
  out.push_back(m.sourceAddrTon);
  out.push_back(m.sourceAddrNpi);
  putCString(out, m.sourceAddr);
  out.push_back(m.destAddrTon);
  out.push_back(m.destAddrNpi);
  putCString(out, m.destinationAddr);
  out.push_back(m.esmClass);
  out.push_back(m.protocolId);
  out.push_back(m.priorityFlag);
  putCString(out, m.scheduleDeliveryTime);
  putCString(out, m.validityPeriod);
  out.push_back(m.registeredDelivery);
  out.push_back(m.replaceIfPresentFlag);
  out.push_back(m.dataCoding);
  out.push_back(m.smDefaultMsgId);
  size_t smLength = m.shortMessage.size() > 255 ? 255 : m.shortMessage.size();
  out.push_back(static_cast<uint8_t>(smLength));
  out.insert(out.end(), m.shortMessage.begin(), m.shortMessage.begin() + static_cast<std::ptrdiff_t>(smLength));
  for (const Tlv& tlv : m.tlvs) {
    putU16(out, tlv.tag);
    putU16(out, static_cast<uint16_t>(tlv.value.size()));
    out.insert(out.end(), tlv.value.begin(), tlv.value.end());
  }
}

void appendPdu(Bytes& out, uint32_t commandId, uint32_t commandStatus, uint32_t sequenceNumber,
               const uint8_t* body, size_t bodyLength) {
  putU32(out, static_cast<uint32_t>(kHeaderBytes + bodyLength));
  putU32(out, commandId);
  putU32(out, commandStatus);
  putU32(out, sequenceNumber);
  if (bodyLength > 0) out.insert(out.end(), body, body + bodyLength);
}

void appendStringResponse(Bytes& out, uint32_t commandId, uint32_t commandStatus, uint32_t sequenceNumber,
                          const std::string& text) {
  putU32(out, static_cast<uint32_t>(kHeaderBytes + text.size() + 1));
  putU32(out, commandId);
  putU32(out, commandStatus);
  putU32(out, sequenceNumber);
  putCString(out, text);
}

const char* commandName(uint32_t commandId) {
  switch (commandId) {
    case kBindReceiver: return "bind_receiver";
    case kBindTransmitter: return "bind_transmitter";
    case kSubmitSm: return "submit_sm";
    case kDeliverSm: return "deliver_sm";
    case kUnbind: return "unbind";
    case kBindTransceiver: return "bind_transceiver";
    case kEnquireLink: return "enquire_link";
    case kGenericNack: return "generic_nack";
    case kBindReceiver | kResponseBit: return "bind_receiver_resp";
    case kBindTransmitter | kResponseBit: return "bind_transmitter_resp";
    case kSubmitSm | kResponseBit: return "submit_sm_resp";
    case kDeliverSm | kResponseBit: return "deliver_sm_resp";
    case kUnbind | kResponseBit: return "unbind_resp";
    case kBindTransceiver | kResponseBit: return "bind_transceiver_resp";
    case kEnquireLink | kResponseBit: return "enquire_link_resp";
    default: return "unknown";
  }
}

}  // namespace smsc_sim
