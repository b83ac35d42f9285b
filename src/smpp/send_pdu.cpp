// The send path shared by every thread that writes to a session.
#include "smpp/send_pdu.h"

#include <errno.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "log/app_log.h"
#include "log/wall_clock.h"
#include "smpp/sequence_number.h"

namespace {

constexpr uint32_t kMaxBodyBytes = kMaxCommandLength - kHeaderBytes;

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

bool sendPDU(SMPPSession& session, uint32_t sequenceNumber, uint32_t commandId, uint32_t commandStatus,
             const uint8_t* body, uint32_t bodyLength) {
  if (bodyLength > kMaxBodyBytes) return false;
  // One contiguous buffer per thread: a PDU goes out in one send whenever the socket takes it.
  thread_local std::vector<uint8_t> buffer(kMaxCommandLength);
  const uint32_t total = bodyLength + kHeaderBytes;
  writeHeader(buffer.data(), PDUHeader{total, commandId, commandStatus, sequenceNumber});
  if (body && bodyLength) std::memcpy(buffer.data() + kHeaderBytes, body, bodyLength);

  std::lock_guard<std::mutex> lock(session.sendLock);
  SMPPConnection& connection = session.connection;
  if (connection.closed || !connection.socket || connection.socket->fd() == -1) return false;

  size_t written = 0;
  int retries = 0;
  int lastErrno = 0;
  while (written < total) {
    const ssize_t n = connection.socket->write(buffer.data() + written, total - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    lastErrno = n < 0 ? errno : EAGAIN;
    if (!wouldBlock(lastErrno) || retries == kSendRetries) break;
    ++retries;
    std::this_thread::sleep_for(std::chrono::milliseconds(retries));
  }
  if (written == total) {
    session.logCommand("<<", total, commandId, commandStatus, sequenceNumber);
    return true;
  }
  // Half a PDU on the wire would make the peer read our next PDU from the middle of this one.
  // A TLS record sealed but not sent is such a half PDU too.
  if (written > 0 || isFatalSocketErrno(lastErrno) || connection.socket->writeOutstanding()) {
    connection.closed = true;
  }
  logStandardOutputFormatted("socket send failed (fd=%d;errno=%d)\n", connection.fd, lastErrno);
  errno = lastErrno;
  std::perror("socket send failed\n");
  return false;
}

bool encodeSubmitSM(SMPPSessionClient& session, const SubmitSMParams& params, uint32_t& sequenceNumber,
                    const BeforeSendHook& beforeSend, uint64_t windowDeadlineUs, bool* windowClosed) {
  if (windowClosed != nullptr) *windowClosed = false;
  sequenceNumber = 0;
  thread_local std::vector<uint8_t> body(kMaxCommandLength);
  size_t bodyLength = 0;
  if (!encodeSubmitSMBody(params, body.data(), kMaxBodyBytes, bodyLength)) {
    appLog(WARNING, &session, session.component, "encodeSubmitSM",
           "SubmitSM to %s refused: body exceeds %u bytes or short message exceeds %zu bytes",
           params.destination_addr.c_str(), kMaxBodyBytes, kMaxShortMessageBytes);
    return false;
  }
  const uint32_t sequence = session.fileSubmit(session.submitWindow, windowDeadlineUs);
  if (sequence == 0) {
    if (windowClosed != nullptr) *windowClosed = true;
    return false;
  }
  sequenceNumber = sequence;
  if (beforeSend) beforeSend(sequence);
  session.submitSent.record(wallClockUs());
  const bool sent = sendPDU(session, sequence, kSubmitSM, 0, body.data(), static_cast<uint32_t>(bodyLength));
  if (!sent) session.settleSubmit(sequence);
  return sent;
}

bool sendBind(SMPPSession& session) {
  std::vector<uint8_t> body;
  if (!buildBindBody(session.systemId, session.password, session.systemType, session.interfaceVersion,
                     body)) {
    appLog(WARNING, &session, session.component, "sendBind",
           "Bind refused: credentials exceed the bind body");
    return false;
  }
  uint32_t commandId = kBindTransmitter;
  if (session.bindMode == kBindModeReceiver) commandId = kBindReceiver;
  if (session.bindMode == kBindModeTransceiver) commandId = kBindTransceiver;
  const bool sent =
      sendPDU(session, takeSequenceNumber(), commandId, 0, body.data(), static_cast<uint32_t>(body.size()));
  if (sent) session.bindState = kBindSent;
  return sent;
}

bool sendLinkRequest(SMPPSession& session, uint32_t commandId) {
  return sendPDU(session, takeSequenceNumber(), commandId, 0, nullptr, 0);
}

bool sendEmptyResponse(SMPPSession& session, uint32_t commandId, uint32_t sequenceNumber) {
  return sendPDU(session, sequenceNumber, commandId, 0, nullptr, 0);
}

bool sendDeliverSMResp(SMPPSession& session, uint32_t sequenceNumber) {
  const uint8_t emptyMessageId = 0;
  return sendPDU(session, sequenceNumber, kDeliverSMResp, 0, &emptyMessageId, 1);
}

bool sendDeliverSMRefusal(SMPPSession& session, uint32_t sequenceNumber, uint32_t commandStatus) {
  const uint8_t emptyMessageId = 0;
  return sendPDU(session, sequenceNumber, kDeliverSMResp, commandStatus, &emptyMessageId, 1);
}

bool sendGenericNack(SMPPSession& session, uint32_t sequenceNumber, uint32_t commandStatus) {
  return sendPDU(session, sequenceNumber, kGenericNack, commandStatus, nullptr, 0);
}
