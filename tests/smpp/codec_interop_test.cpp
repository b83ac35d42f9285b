// Our codec against an independent SMPP 3.4 codec (the Debian libsmpp34): PDUs we put on the wire
// decode there to the fields we meant, and deliver_sm packed there parses here to the same fields.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "smpp/pdu.h"
#include "smpp/send_pdu.h"
#include "smpp/session_pair.h"

// The library's headers depend on this order.
// clang-format off
extern "C" {
#include <smpp34.h>
#include <smpp34_structs.h>
#include <smpp34_params.h>
}
// clang-format on

namespace {

std::string cText(const uint8_t* field) { return reinterpret_cast<const char*>(field); }

using Interop = SessionPair;

TEST_F(Interop, BindTransmitterDecodesThere) {
  session.systemId = "relvane";
  session.password = "secret";
  session.systemType = "SMPP";
  session.interfaceVersion = 0x34;
  session.bindMode = kBindModeTransmitter;
  ASSERT_TRUE(sendBind(session));
  std::vector<uint8_t> wire;
  ASSERT_TRUE(peerReadPDU(wire));

  bind_transmitter_t bind{};
  ASSERT_EQ(smpp34_unpack(BIND_TRANSMITTER, &bind, wire.data(), static_cast<int>(wire.size())), 0)
      << smpp34_strerror;
  EXPECT_EQ(bind.command_length, wire.size());
  EXPECT_EQ(bind.command_id, static_cast<uint32_t>(BIND_TRANSMITTER));
  EXPECT_EQ(bind.command_status, 0u);
  EXPECT_EQ(bind.sequence_number, readHeader(wire.data()).sequenceNumber);
  EXPECT_EQ(cText(bind.system_id), "relvane");
  EXPECT_EQ(cText(bind.password), "secret");
  EXPECT_EQ(cText(bind.system_type), "SMPP");
  EXPECT_EQ(bind.interface_version, 0x34);
  EXPECT_EQ(bind.addr_ton, 0);
  EXPECT_EQ(bind.addr_npi, 0);
  EXPECT_EQ(cText(bind.address_range), "");
}

TEST_F(Interop, SubmitSMDecodesThere) {
  struct Case {
    const char* name;
    uint8_t esmClass;
    uint8_t dataCoding;
    std::vector<uint8_t> message;
    uint64_t scheduleUs;
  } cases[] = {
      {"plain", 0x00, 0x00, {'H', 'e', 'l', 'l', 'o'}, 0},
      {"udh",
       0x40,
       0x08,
       {0x05, 0x00, 0x03, 0x7F, 0x02, 0x02, 0x00, 'A', 0xD8, 0x3D},
       1796483182ULL * 1000000ULL},
      {"empty", 0x00, 0x00, {}, 0},
  };
  for (const Case& c : cases) {
    SubmitSMParams p;
    p.service_type = "CMT";
    p.source_addr_ton = 5;
    p.source_addr_npi = 0;
    p.source_addr = "Relvane";
    p.dest_addr_ton = 1;
    p.dest_addr_npi = 1;
    p.destination_addr = "491701234567";
    p.esm_class = c.esmClass;
    p.priority_flag = 1;
    p.schedule_delivery_time = c.scheduleUs;
    p.registered_delivery = 1;
    p.data_coding = c.dataCoding;
    p.short_message = c.message;
    uint32_t sequence = 0;
    ASSERT_TRUE(encodeSubmitSM(session, p, sequence)) << c.name;
    std::vector<uint8_t> wire;
    ASSERT_TRUE(peerReadPDU(wire)) << c.name;

    submit_sm_t sm{};
    ASSERT_EQ(smpp34_unpack(SUBMIT_SM, &sm, wire.data(), static_cast<int>(wire.size())), 0)
        << c.name << ": " << smpp34_strerror;
    EXPECT_EQ(sm.sequence_number, sequence) << c.name;
    EXPECT_EQ(cText(sm.service_type), "CMT");
    EXPECT_EQ(sm.source_addr_ton, 5);
    EXPECT_EQ(cText(sm.source_addr), "Relvane");
    EXPECT_EQ(sm.dest_addr_ton, 1);
    EXPECT_EQ(sm.dest_addr_npi, 1);
    EXPECT_EQ(cText(sm.destination_addr), "491701234567");
    EXPECT_EQ(sm.esm_class, c.esmClass) << c.name;
    EXPECT_EQ(sm.priority_flag, 1);
    EXPECT_EQ(cText(sm.schedule_delivery_time), formatSMPPTime(c.scheduleUs)) << c.name;
    EXPECT_EQ(cText(sm.validity_period), "");
    EXPECT_EQ(sm.registered_delivery, 1);
    EXPECT_EQ(sm.data_coding, c.dataCoding);
    ASSERT_EQ(sm.sm_length, c.message.size()) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(sm.short_message, sm.short_message + sm.sm_length), c.message) << c.name;
    destroy_tlv(sm.tlv);
  }
}

TEST_F(Interop, ResponsesDecodeThere) {
  ASSERT_TRUE(sendEmptyResponse(session, kEnquireLinkResp, 41));
  ASSERT_TRUE(sendEmptyResponse(session, kUnbindResp, 42));
  ASSERT_TRUE(sendDeliverSMResp(session, 43));
  std::vector<uint8_t> wire;

  ASSERT_TRUE(peerReadPDU(wire));
  enquire_link_resp_t enquireResp{};
  ASSERT_EQ(smpp34_unpack(ENQUIRE_LINK_RESP, &enquireResp, wire.data(), static_cast<int>(wire.size())), 0);
  EXPECT_EQ(enquireResp.sequence_number, 41u);
  EXPECT_EQ(enquireResp.command_length, 16u);

  ASSERT_TRUE(peerReadPDU(wire));
  unbind_resp_t unbindResp{};
  ASSERT_EQ(smpp34_unpack(UNBIND_RESP, &unbindResp, wire.data(), static_cast<int>(wire.size())), 0);
  EXPECT_EQ(unbindResp.sequence_number, 42u);

  ASSERT_TRUE(peerReadPDU(wire));
  deliver_sm_resp_t deliverResp{};
  ASSERT_EQ(smpp34_unpack(DELIVER_SM_RESP, &deliverResp, wire.data(), static_cast<int>(wire.size())), 0);
  EXPECT_EQ(deliverResp.sequence_number, 43u);
  EXPECT_EQ(deliverResp.command_status, 0u);
  EXPECT_EQ(cText(deliverResp.message_id), "");
}

TEST(InteropDeliverSM, PackedThereParsesHere) {
  const std::string receipt =
      "id:A1B2 sub:001 dlvrd:001 submit date:2612051506 done date:2612051507 stat:DELIVRD";
  for (bool withTlv : {false, true}) {
    deliver_sm_t d{};
    d.command_id = DELIVER_SM;
    d.sequence_number = 77;
    std::strcpy(reinterpret_cast<char*>(d.service_type), "CMT");
    d.source_addr_ton = 1;
    d.source_addr_npi = 1;
    std::strcpy(reinterpret_cast<char*>(d.source_addr), "491701234567");
    d.dest_addr_ton = 5;
    d.dest_addr_npi = 0;
    std::strcpy(reinterpret_cast<char*>(d.destination_addr), "Relvane");
    d.esm_class = 0x04;
    d.registered_delivery = 0;
    d.data_coding = 0x03;
    d.sm_length = static_cast<uint8_t>(receipt.size());
    std::memcpy(d.short_message, receipt.data(), receipt.size());
    if (withTlv) {
      tlv_t tlv{};
      tlv.tag = 0x001E;  // receipted_message_id
      tlv.length = 5;
      std::memcpy(tlv.value.octet, "A1B2", 5);
      build_tlv(&d.tlv, &tlv);
      tlv_t state{};
      state.tag = 0x0427;  // message_state
      state.length = 1;
      state.value.val08 = 2;
      build_tlv(&d.tlv, &state);
    }
    std::vector<uint8_t> wire(2048);
    int length = 0;
    ASSERT_EQ(smpp34_pack(DELIVER_SM, wire.data(), static_cast<int>(wire.size()), &length, &d), 0)
        << smpp34_strerror;
    destroy_tlv(d.tlv);
    wire.resize(static_cast<size_t>(length));

    const PDUHeader header = readHeader(wire.data());
    EXPECT_EQ(header.commandLength, wire.size());
    EXPECT_EQ(header.commandId, kDeliverSM);
    EXPECT_EQ(header.sequenceNumber, 77u);
    DeliverSM parsed;
    ASSERT_TRUE(parseDeliverSM(wire.data() + kHeaderBytes, wire.size() - kHeaderBytes, parsed));
    EXPECT_EQ(parsed.service_type, "CMT");
    EXPECT_EQ(parsed.source_addr_ton, 1);
    EXPECT_EQ(parsed.source_addr, "491701234567");
    EXPECT_EQ(parsed.dest_addr_ton, 5);
    EXPECT_EQ(parsed.destination_addr, "Relvane");
    EXPECT_EQ(parsed.esm_class, 0x04);
    EXPECT_EQ(classifyDeliverSM(parsed.esm_class), DeliverKind::kReceipt);
    EXPECT_EQ(parsed.data_coding, 0x03);
    EXPECT_EQ(std::string(parsed.short_message.begin(), parsed.short_message.end()), receipt);
    if (withTlv) {
      // That library keeps its list in its own order; compare by tag.
      ASSERT_EQ(parsed.tlvs.size(), 2u);
      std::map<uint16_t, std::vector<uint8_t>> byTag;
      for (const Tlv& tlv : parsed.tlvs) byTag[tlv.tag] = tlv.value;
      EXPECT_EQ(textUntilNul(byTag[0x001E].data(), byTag[0x001E].size()), "A1B2");
      EXPECT_EQ(byTag[0x0427], std::vector<uint8_t>{2});
    } else {
      EXPECT_TRUE(parsed.tlvs.empty());
    }
  }
}

}  // namespace
