// Putting PDUs on the wire: the one send operation and the requests and responses built on it
// (submit_sm with its registry, binds, link PDUs, deliver_sm_resp).
//
// Thread safety: safe from any thread for a session held alive by the caller (std::shared_ptr).
// A PDU is appended whole to the session's output buffer under `outputLock`; a flush takes
// `sendLock`, takes everything gathered and writes it in one send. So PDUs from different threads
// never interleave on the stream, several PDUs queued while a send is under way leave together in
// the next one, and `sendLock` is held at most about 55 ms (the retry bound on a full socket).
#pragma once

#include <cstdint>
#include <functional>

#include "smpp/pdu.h"
#include "smpp/smpp_session.h"

inline constexpr int kSendRetries = 10;  // sleeps of 1, 2, ... 10 ms: about 55 ms in all

// Writes header + body. True when the whole PDU was written. False without writing when the
// session is closed, has no socket or the PDU would exceed 66,560 bytes. A socket that stays full
// (EAGAIN) for the retry bound gives false and leaves the session open, unless part of the PDU had
// already gone out: the stream is then no longer framed and the session is marked closed, as it is
// on any fatal errno.
// Every PDU that was in the buffer when the flush began shares this fate: written whole, or failed.
bool sendPDU(SMPPSession& session, uint32_t sequenceNumber, uint32_t commandId, uint32_t commandStatus,
             const uint8_t* body, uint32_t bodyLength);

// Appends one PDU to the session's output without writing it; false when the session is closed
// or the PDU would exceed 66,560 bytes. `outcome` (may be null) is set to kSendQueued now and to
// kSendWritten or kSendFailed by the flush that carries the PDU; it must outlive that flush.
bool queuePDU(SMPPSession& session, uint32_t sequenceNumber, uint32_t commandId, uint32_t commandStatus,
              const uint8_t* body, uint32_t bodyLength, int* outcome);

// Writes everything queued in one send (with the retry bound of sendPDU) and sets each queued
// PDU's outcome. A write that stops at a PDU boundary fails the rest and leaves the session open;
// one that stops inside a PDU, or on a fatal errno, marks the session closed.
void flushOutput(SMPPSession& session);

// Called with the sequence number of a submit_sm before any byte of it is written, so that the
// caller can file its own bookkeeping before the response can possibly arrive.
using BeforeSendHook = std::function<void(uint32_t sequenceNumber)>;

// Encodes and sends one submit_sm. The number comes from the process-wide counter
// (sequence_number.h) and is filed in the session's `pending` (its submission window) before the
// hook runs and before sending; on a failed send it is removed again (the caller undoes its own).
// A body that does not fit is refused before a number is taken: false with `sequenceNumber` 0,
// nothing written. With the window full, waits for room until windowDeadlineUs; when none came (or
// the session closed) returns false with `sequenceNumber` 0 and *windowClosed set. `callerWaits`:
// a client is waiting for this very submission (see SMPPSession::fileSubmit).
// *settledByEnd (may be null) is set when the send failed after the session's end had already taken
// the number from its window (takeUnsettledSubmits): whoever ended the session settles it, not the
// caller.
bool encodeSubmitSM(SMPPSessionClient& session, const SubmitSMParams& params, uint32_t& sequenceNumber,
                    const BeforeSendHook& beforeSend = nullptr, uint64_t windowDeadlineUs = 0,
                    bool* windowClosed = nullptr, bool callerWaits = false, bool* settledByEnd = nullptr);

// bind_receiver / bind_transmitter / bind_transceiver as the session's bindMode says, with its
// account fields; sets bindState to kBindSent on success.
bool sendBind(SMPPSession& session);

// Empty-bodied request with a fresh sequence number (enquire_link, unbind).
bool sendLinkRequest(SMPPSession& session, uint32_t commandId);

// Empty-bodied response echoing the request's number (enquire_link_resp, unbind_resp).
bool sendEmptyResponse(SMPPSession& session, uint32_t commandId, uint32_t sequenceNumber);

// deliver_sm_resp: status 0, body a single 0x00 (empty message_id).
bool sendDeliverSMResp(SMPPSession& session, uint32_t sequenceNumber);
// deliver_sm_resp refusing the deliver_sm with a non-zero status; same body.
bool sendDeliverSMRefusal(SMPPSession& session, uint32_t sequenceNumber, uint32_t commandStatus);

// generic_nack echoing the number of the request it refuses, with an empty body.
bool sendGenericNack(SMPPSession& session, uint32_t sequenceNumber, uint32_t commandStatus);
