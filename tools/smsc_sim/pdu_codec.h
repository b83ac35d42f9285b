// Server-side SMPP 3.4 codec of the simulator: reads what an ESME sends (bind_*, submit_sm and the
// link PDUs) and writes what an SMSC sends (responses and deliver_sm). It is the mirror image of the
// gateway's client codec and deliberately independent of it, so that a fault in one is caught by the
// other. Pure functions on byte buffers; thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace smsc_sim {

constexpr uint32_t kBindReceiver = 0x00000001;
constexpr uint32_t kBindTransmitter = 0x00000002;
constexpr uint32_t kSubmitSm = 0x00000004;
constexpr uint32_t kDeliverSm = 0x00000005;
constexpr uint32_t kUnbind = 0x00000006;
constexpr uint32_t kBindTransceiver = 0x00000009;
constexpr uint32_t kEnquireLink = 0x00000015;
constexpr uint32_t kResponseBit = 0x80000000;
constexpr uint32_t kGenericNack = 0x80000000;

constexpr uint32_t kStatusOk = 0x00;
constexpr uint32_t kStatusInvalidCommandLength = 0x02;
constexpr uint32_t kStatusInvalidCommandId = 0x03;
constexpr uint32_t kStatusInvalidBindStatus = 0x04;
constexpr uint32_t kStatusAlreadyBound = 0x05;
constexpr uint32_t kStatusInvalidPassword = 0x0E;
constexpr uint32_t kStatusInvalidSystemId = 0x0F;

constexpr uint16_t kTagReceiptedMessageId = 0x001E;
constexpr uint16_t kTagNetworkErrorCode = 0x0423;
constexpr uint16_t kTagMessageState = 0x0427;

constexpr size_t kHeaderBytes = 16;
constexpr size_t kMaxPduBytes = 66560;  // the largest PDU either side of the link accepts

using Bytes = std::vector<uint8_t>;

struct PduHeader {
  uint32_t commandLength = 0;  // header plus body, in bytes
  uint32_t commandId = 0;
  uint32_t commandStatus = 0;
  uint32_t sequenceNumber = 0;
};

struct Tlv {
  uint16_t tag = 0;
  Bytes value;
};

struct BindRequest {
  std::string systemId;
  std::string password;
  std::string systemType;
  uint8_t interfaceVersion = 0;
  uint8_t addrTon = 0;
  uint8_t addrNpi = 0;
  std::string addressRange;
};

// The common body of submit_sm and deliver_sm.
struct ShortMessage {
  std::string serviceType;
  uint8_t sourceAddrTon = 0;
  uint8_t sourceAddrNpi = 0;
  std::string sourceAddr;
  uint8_t destAddrTon = 0;
  uint8_t destAddrNpi = 0;
  std::string destinationAddr;
  uint8_t esmClass = 0;
  uint8_t protocolId = 0;
  uint8_t priorityFlag = 0;
  std::string scheduleDeliveryTime;
  std::string validityPeriod;
  uint8_t registeredDelivery = 0;
  uint8_t replaceIfPresentFlag = 0;
  uint8_t dataCoding = 0;
  uint8_t smDefaultMsgId = 0;
  Bytes shortMessage;
  std::vector<Tlv> tlvs;
};

// Reads the 16-byte header at `p` (the caller guarantees 16 readable bytes).
PduHeader decodeHeader(const uint8_t* p);

// Each decoder fails when a field runs past the body or a C-string lacks its terminator within the
// field's maximum size.
bool decodeBind(const uint8_t* body, size_t length, BindRequest& out);
bool decodeShortMessage(const uint8_t* body, size_t length, ShortMessage& out);

// Appends the encoded body of a deliver_sm (or submit_sm: same layout) to `out`. A short message
// longer than 255 bytes does not fit its one-byte length and is cut to 255.
void encodeShortMessage(const ShortMessage& message, Bytes& out);

// Appends one whole PDU (header and body) to `out`.
void appendPdu(Bytes& out, uint32_t commandId, uint32_t commandStatus, uint32_t sequenceNumber,
               const uint8_t* body, size_t bodyLength);

// Appends a response whose body is one C-string: the message_id of submit_sm_resp and
// deliver_sm_resp, the system_id of a bind response.
void appendStringResponse(Bytes& out, uint32_t commandId, uint32_t commandStatus, uint32_t sequenceNumber,
                             const std::string& messageId);

// Name of a command for the record and logs ("submit_sm", "bind_transceiver_resp"), "unknown" else.
const char* commandName(uint32_t commandId);

}  // namespace smsc_sim
