// SMPP 3.4 wire formats: the 16-byte header, the command and status names, the bodies this client
// sends or reads, optional parameters (TLVs) and the absolute time-string form. Pure byte work: no
// socket, no session state (see send_pdu.h for putting a PDU on the wire).
//
// Thread safety: every function here is pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t kHeaderBytes = 16;
// Largest command_length accepted or produced, header included; also the size of a body buffer.
inline constexpr uint32_t kMaxCommandLength = 66560;
inline constexpr size_t kMaxShortMessageBytes = 255;  // sm_length is one byte

// Command identifiers this client uses by value.
inline constexpr uint32_t kBindReceiver = 0x00000001;
inline constexpr uint32_t kBindTransmitter = 0x00000002;
inline constexpr uint32_t kSubmitSM = 0x00000004;
inline constexpr uint32_t kDeliverSM = 0x00000005;
inline constexpr uint32_t kUnbind = 0x00000006;
inline constexpr uint32_t kBindTransceiver = 0x00000009;
inline constexpr uint32_t kEnquireLink = 0x00000015;
inline constexpr uint32_t kGenericNack = 0x80000000;
inline constexpr uint32_t kBindReceiverResp = 0x80000001;
inline constexpr uint32_t kBindTransmitterResp = 0x80000002;
inline constexpr uint32_t kSubmitSMResp = 0x80000004;
inline constexpr uint32_t kDeliverSMResp = 0x80000005;
inline constexpr uint32_t kUnbindResp = 0x80000006;
inline constexpr uint32_t kBindTransceiverResp = 0x80000009;
inline constexpr uint32_t kEnquireLinkResp = 0x80000015;
inline constexpr uint32_t kResponseBit = 0x80000000;  // set in the command_id of every response

// Status values. The last three are also what the submit side reports to its callers for
// "no usable session", "PDU not sent" and "rate limited".
inline constexpr uint32_t kStatusOk = 0x00;
inline constexpr uint32_t kStatusInvalidCommandId = 0x03;
inline constexpr uint32_t kStatusAlreadyBound = 0x05;
inline constexpr uint32_t kStatusBindFailed = 0x0D;
// ESME_RX_P_APPN: the receiving side refuses the PDU for good, so the SMSC should not send it again.
inline constexpr uint32_t kStatusReceiverPermanentError = 0x65;
inline constexpr uint32_t kStatusReceiverTemporaryError = 0x64;
inline constexpr uint32_t kStatusSubmitFailed = 0x45;
inline constexpr uint32_t kStatusThrottled = 0x58;

// The client's name for a command ("SubmitSM", "EnquireLinkResp", ...); "" when unknown.
const char* commandName(uint32_t commandId);
// "ESME_ROK", "ESME_RINVCMDID", "ESME_RINVBNDSTS", "ESME_RALYBND"; "" otherwise.
const char* statusName(uint32_t status);

struct PDUHeader {
  uint32_t commandLength = 0;  // header included
  uint32_t commandId = 0;
  uint32_t commandStatus = 0;
  uint32_t sequenceNumber = 0;
};

void writeHeader(uint8_t* out, const PDUHeader& header);  // writes 16 bytes
PDUHeader readHeader(const uint8_t* in);                  // reads 16 bytes

// One optional parameter. On the wire: tag (2), length (2), value.
struct Tlv {
  uint16_t tag = 0;
  uint16_t length = 0;
  std::vector<uint8_t> value;  // `length` bytes
};

// One submit_sm as the submit side describes it.
struct SubmitSMParams {
  std::string service_type;
  uint8_t source_addr_ton = 0;
  uint8_t source_addr_npi = 0;
  std::string source_addr;
  uint8_t dest_addr_ton = 0;
  uint8_t dest_addr_npi = 0;
  std::string destination_addr;
  uint8_t esm_class = 0;
  uint8_t protocol_id = 0;
  uint8_t priority_flag = 0;
  uint64_t schedule_delivery_time = 0;  // microseconds since the epoch; 0 = not set
  uint64_t validity_period = 0;         // microseconds since the epoch; 0 = not set
  uint8_t registered_delivery = 0;
  uint8_t replace_if_present_flag = 0;
  uint8_t data_coding = 0;
  std::vector<uint8_t> short_message;  // at most 255 bytes
  std::vector<Tlv> tlvs;
};

// Absolute SMPP time "YYMMDDhhmmss000+" in UTC for a time in microseconds; "" for 0.
std::string formatSMPPTime(uint64_t timeUs);

// Body of bind_receiver / bind_transmitter / bind_transceiver: the three texts, interface_version,
// addr_ton 0, addr_npi 0, empty address_range. False (and `body` empty) when the texts would not
// fit the 1,024-byte bind body.
bool buildBindBody(const std::string& systemId, const std::string& password, const std::string& systemType,
                   uint8_t interfaceVersion, std::vector<uint8_t>& body);

// Encodes a submit_sm body into `out`. False, with nothing promised about `out`, when the body
// would exceed `capacity` or the short message exceeds 255 bytes.
bool encodeSubmitSMBody(const SubmitSMParams& params, uint8_t* out, size_t capacity, size_t& bodyLength);

// message_id of a submit_sm_resp body: bounded by the body, by its 65-byte maximum and by the
// first 0x00; "" for a body of 0 or 1 byte.
std::string parseSubmitSMResp(const uint8_t* body, size_t bodyLength);

// Fields of a deliver_sm body.
struct DeliverSM {
  std::string service_type;
  uint8_t source_addr_ton = 0;
  uint8_t source_addr_npi = 0;
  std::string source_addr;
  uint8_t dest_addr_ton = 0;
  uint8_t dest_addr_npi = 0;
  std::string destination_addr;
  uint8_t esm_class = 0;
  uint8_t protocol_id = 0;
  uint8_t priority_flag = 0;
  std::string schedule_delivery_time;
  std::string validity_period;
  uint8_t registered_delivery = 0;
  uint8_t replace_if_present_flag = 0;
  uint8_t data_coding = 0;
  uint8_t sm_default_msg_id = 0;
  std::vector<uint8_t> short_message;  // sm_length bytes, unchanged
  std::vector<Tlv> tlvs;
};

// False when a field runs past the body, a C-string lacks its 0x00 within its maximum, or the
// trailing TLV list is malformed.
bool parseDeliverSM(const uint8_t* body, size_t bodyLength, DeliverSM& out);

// The message's octets: short_message, or, when that is empty, the message_payload TLV (0x0424)
// an SMSC uses for texts longer than 254 octets (and some use for every text).
inline constexpr uint16_t kTlvMessagePayload = 0x0424;
std::string deliverSMText(const DeliverSM& pdu);

enum class DeliverKind { kMobileOriginated, kReceipt, kOther };
// MO when (esm_class & 0x3C) == 0; receipt when (esm_class & 0x24) != 0; otherwise neither.
DeliverKind classifyDeliverSM(uint8_t esmClass);

// Entries back to back; true only when they end exactly at `length` (0 gives an empty list).
bool parseTlvList(const uint8_t* bytes, size_t length, std::vector<Tlv>& out);

// Text of a byte field that may or may not carry a 0x00: up to the first 0x00 or the end.
std::string textUntilNul(const uint8_t* bytes, size_t length);
