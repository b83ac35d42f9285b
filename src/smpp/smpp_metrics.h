// Counters of the SMPP traffic both clients share: PDUs written by command, and PDUs read by
// command and status (submit_sm_resp by status is what an operator watches most).
//
// Thread safety: safe from any thread; one relaxed atomic add per PDU.
#pragma once

#include <cstdint>
#include <string>

void countPDUSent(uint32_t commandId);
void countPDUReceived(uint32_t commandId, uint32_t commandStatus);

// Per account (its system_id) and side ("transmitter", "receiver"): connection attempts, binds
// answered with success or with an error status, and binds whose session ended unanswered.
void countConnectAttempt(const std::string& systemId, const char* side);
void countBindAnswer(const std::string& systemId, const char* side, bool accepted);
void countBindUnanswered(const std::string& systemId, const char* side);
