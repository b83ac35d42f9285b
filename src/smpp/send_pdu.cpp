// The send path shared by every thread that writes to a session.
#include "smpp/send_pdu.h"

#include <errno.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "log/app_log.h"
#include "log/wall_clock.h"
#include "smpp/sequence_number.h"
#include "smpp/smpp_metrics.h"

namespace {

constexpr uint32_t kMaxBodyBytes = kMaxCommandLength - kHeaderBytes;

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

bool queuePDU(SMPPSession& session, uint32_t sequenceNumber, uint32_t commandId, uint32_t commandStatus,
              const uint8_t* body, uint32_t bodyLength, int* outcome) {
  if (bodyLength > kMaxBodyBytes) return false;
  const uint32_t total = bodyLength + kHeaderBytes;
  std::lock_guard<std::mutex> lock(session.outputLock);
  if (session.connection.closed) return false;
  std::vector<uint8_t>& output = session.output;
  const size_t start = output.size();
  output.resize(start + total);
  writeHeader(output.data() + start, PDUHeader{total, commandId, commandStatus, sequenceNumber});
  if (body && bodyLength) std::memcpy(output.data() + start + kHeaderBytes, body, bodyLength);
  if (outcome != nullptr) *outcome = kSendQueued;
  session.outputQueue.push_back(QueuedOutput{output.size(), outcome});
  return true;
}

namespace {

// Writes `batch` whole or gives up after the retry bound; returns the bytes written and leaves the
// errno of the last failed attempt in lastErrno (0 when all went out).
// `stalled` is raised while it sleeps for room and lowered once the batch went out whole.
size_t writeBatch(SMPPSocket& socket, const std::vector<uint8_t>& batch, int& lastErrno,
                  std::atomic<bool>& stalled) {
  size_t written = 0;
  int retries = 0;
  lastErrno = 0;
  while (written < batch.size()) {
    const ssize_t n = socket.write(batch.data() + written, batch.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    lastErrno = n < 0 ? errno : EAGAIN;
    if (!wouldBlock(lastErrno) || retries == kSendRetries) break;
    stalled.store(true, std::memory_order_relaxed);
    ++retries;
    std::this_thread::sleep_for(std::chrono::milliseconds(retries));
  }
  if (written == batch.size()) {
    lastErrno = 0;
    stalled.store(false, std::memory_order_relaxed);
  }
  return written;
}

}  // namespace

void flushOutput(SMPPSession& session) {
  // Swapped with the session's buffer, so the capacity both have grown to is reused.
  thread_local std::vector<uint8_t> batch;
  thread_local std::vector<QueuedOutput> entries;
  batch.clear();
  entries.clear();
  std::lock_guard<std::mutex> sendGuard(session.sendLock);
  {
    std::lock_guard<std::mutex> outputGuard(session.outputLock);
    batch.swap(session.output);
    entries.swap(session.outputQueue);
  }
  if (entries.empty()) return;

  SMPPConnection& connection = session.connection;
  size_t written = 0;
  int lastErrno = 0;
  const bool usable = !connection.closed && connection.socket && connection.socket->fd() != -1;
  if (usable) {
    written = writeBatch(*connection.socket, batch, lastErrno, session.outputStalled);
    session.outputWrites.fetch_add(1, std::memory_order_relaxed);
  }
  size_t start = 0;
  bool cutInside = false;  // the write stopped in the middle of a PDU
  for (const QueuedOutput& entry : entries) {
    if (entry.end <= written) {
      const PDUHeader header = readHeader(batch.data() + start);
      session.logCommand("<<", header.commandLength, header.commandId, header.commandStatus, header.sequenceNumber);
    } else if (start < written) {
      cutInside = true;
    }
    start = entry.end;
  }
  if (usable && written < batch.size()) {
    // Half a PDU on the wire would make the peer read our next PDU from the middle of this one.
    // A TLS record sealed but not sent is such a half PDU too.
    if (cutInside || isFatalSocketErrno(lastErrno) || connection.socket->writeOutstanding()) {
      connection.closed = true;
    }
    logStandardOutputFormatted("socket send failed (fd=%d;errno=%d)\n", connection.fd, lastErrno);
    errno = lastErrno;
    std::perror("socket send failed\n");
  }
  // Under outputLock: each sender reads its outcome there once it holds sendLock after this flush.
  std::lock_guard<std::mutex> outputGuard(session.outputLock);
  for (const QueuedOutput& entry : entries) {
    if (entry.outcome != nullptr) *entry.outcome = entry.end <= written ? kSendWritten : kSendFailed;
  }
}

bool sendPDU(SMPPSession& session, uint32_t sequenceNumber, uint32_t commandId, uint32_t commandStatus,
             const uint8_t* body, uint32_t bodyLength) {
  int outcome = kSendQueued;
  if (!queuePDU(session, sequenceNumber, commandId, commandStatus, body, bodyLength, &outcome)) return false;
  // Writes this PDU with whatever else was queued meanwhile, unless another sender's flush already
  // carried it; either way its outcome is set once this holds sendLock.
  flushOutput(session);
  std::lock_guard<std::mutex> outputGuard(session.outputLock);
  if (outcome == kSendWritten) countPDUSent(commandId);
  return outcome == kSendWritten;
}

bool encodeSubmitSM(SMPPSessionClient& session, const SubmitSMParams& params, uint32_t& sequenceNumber,
                    const BeforeSendHook& beforeSend, uint64_t windowDeadlineUs, bool* windowClosed,
                    bool callerWaits, bool* settledByEnd) {
  if (windowClosed != nullptr) *windowClosed = false;
  if (settledByEnd != nullptr) *settledByEnd = false;
  sequenceNumber = 0;
  thread_local std::vector<uint8_t> body(kMaxCommandLength);
  size_t bodyLength = 0;
  if (!encodeSubmitSMBody(params, body.data(), kMaxBodyBytes, bodyLength)) {
    appLog(WARNING, &session, session.component, "encodeSubmitSM",
           "SubmitSM to %s refused: body exceeds %u bytes or short message exceeds %zu bytes",
           params.destination_addr.c_str(), kMaxBodyBytes, kMaxShortMessageBytes);
    return false;
  }
  const uint32_t sequence = session.fileSubmit(session.submitWindow, windowDeadlineUs, callerWaits);
  if (sequence == 0) {
    if (windowClosed != nullptr) *windowClosed = true;
    return false;
  }
  sequenceNumber = sequence;
  if (beforeSend) beforeSend(sequence);
  session.submitSent.record(wallClockUs());
  const bool sent = sendPDU(session, sequence, kSubmitSM, 0, body.data(), static_cast<uint32_t>(bodyLength));
  if (!sent && !session.settleSubmit(sequence) && settledByEnd != nullptr) *settledByEnd = true;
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
