// One delivery receipt waiting in the receipt queue for its webhook post and deliver_sm_resp.
//
// Thread safety: a plain value, built by the session loop and then owned by one receipt worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "smpp/pdu.h"
#include "smpp/smpp_session.h"

struct DlrRecord {
  uint64_t slotKey = 0;         // slot of the session that received the deliver_sm
  uint32_t sequenceNumber = 0;  // echoed in the deliver_sm_resp
  uint64_t smscId = 0;          // slotKey >> 8
  std::string systemId;         // the receiving session's account, for finding the message it settles
  DeliverSM deliverSM;
  std::string messageId;
  uint8_t status = 0;  // SMPP message_state
  uint16_t errorCode = 0;
  std::string webhookConfig;  // the account's DLR webhook text when the receipt was queued
  uint64_t completedAt = 0;   // microseconds since the epoch
  // The receiving session. Weak so that a queued receipt never keeps a torn-down session's socket
  // and buffers alive, and never answers on a newer session of the same slot.
  std::weak_ptr<SMPPSessionClient> session;
};
