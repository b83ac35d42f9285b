// Session objects: receive framing, teardown, keep-alive and the diagnostic lines.
#include "smpp/smpp_session.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "log/app_log.h"
#include "log/wall_clock.h"
#include "smpp/send_pdu.h"
#include "smpp/sequence_number.h"

namespace {
std::atomic<uint64_t> sessionCounter{0};
}  // namespace

const char* bindStateName(int bindState) {
  switch (bindState) {
    case kBoundTransceiver:
      return "TRX";
    case kBoundTransmitter:
      return "TX";
    case kBoundReceiver:
      return "RX";
    default:
      return "-";
  }
}

uint64_t Session::takeSessionId() { return sessionCounter.fetch_add(1); }

Session::Session() : sessionId(takeSessionId()) {}

SMPPSession::SMPPSession() : clockUs(wallClockUs) { sessionId = takeSessionId(); }

SMPPSessionClient::SMPPSessionClient() { sessionId = takeSessionId(); }

SMPPSession::~SMPPSession() {
  if (bindState != kUnbound && commandLogEnabled) {
    char event[48];
    std::snprintf(event, sizeof event, "session aborted (fd=%d)", connection.fd);
    writeTraceLine("--", event);
  }
  connection.socket.reset();  // first: a TLS transport says goodbye on the still open descriptor
  if (connection.ownsFd && connection.fd != -1) ::close(connection.fd);
}

void SMPPSession::attachSocket(int fd) {
  std::lock_guard<std::mutex> lock(sendLock);
  tlsSocket = nullptr;
  connection.socket = std::make_unique<SMPPSocketUnencrypted>(fd);
  connection.fd = fd;
  connection.closed = false;
  connection.peerClosed = false;
  tcpConnectDueAt = clockUs() + kTCPConnectBoundUs;
}

bool SMPPSession::wholePDUBuffered() const {
  const SMPPConnection& c = connection;
  return c.readCount >= static_cast<int>(kHeaderBytes) &&
         c.readCount >= static_cast<int>(readHeader(c.readBuffer.data()).commandLength);
}

bool SMPPSession::hasBufferedInput() const {
  return wholePDUBuffered() || (connection.socket && connection.socket->hasBufferedInput());
}

bool SMPPSession::readPDU() {
  SMPPConnection& c = connection;
  // What the last read brought in bulk is handed out without another system call.
  if (wholePDUBuffered()) return extractPDU();
  if (!c.socket) c.closed = true;
  if (c.closed || c.readCount >= c.readCapacity) return extractPDU();

  if (c.socket->peek() < 0) {
    if (isFatalSocketErrno(errno)) c.closed = true;
    return extractPDU();
  }
  // As much as the buffer takes, however much more waits: the rest stays in the socket for the next
  // call. (Waiting until all of it fits would wait for ever when nothing buffered can be extracted.)
  const ssize_t n = c.socket->read(c.readBuffer.data() + c.readCount, c.readCapacity - c.readCount);
  if (n > 0) {
    const uint64_t now = clockUs();
    // The bound runs from the first byte, which may belong to a header that is itself incomplete.
    if (c.readCount == 0) c.pduStartedAt = now;
    c.lastReadAt = now;
    c.readCount += static_cast<int>(n);
  } else if (n == 0) {
    c.closed = true;
    c.peerClosed = true;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    c.closed = true;
  }
  return extractPDU();
}

bool SMPPSession::extractPDU() {
  SMPPConnection& c = connection;
  if (c.readCount < static_cast<int>(kHeaderBytes)) return false;
  const PDUHeader header = readHeader(c.readBuffer.data());
  c.commandLength = header.commandLength;
  c.commandId = header.commandId;
  c.commandStatus = header.commandStatus;
  c.sequenceNumber = header.sequenceNumber;
  // Outside these bounds nothing after this header can be framed any more.
  if (header.commandLength < kHeaderBytes || header.commandLength > kMaxCommandLength) {
    c.closed = true;
    return false;
  }
  c.pduPending = true;
  if (c.readCount < static_cast<int>(header.commandLength)) return false;

  // Bytes past the body stay zero, as parsers of C-strings rely on; only what the previous body
  // left there needs clearing, not the whole 65 kB.
  const uint32_t previousLength = c.bodyLength;
  c.bodyLength = header.commandLength - kHeaderBytes;
  std::memcpy(c.body.data(), c.readBuffer.data() + kHeaderBytes, c.bodyLength);
  if (previousLength > c.bodyLength) std::fill(c.body.begin() + c.bodyLength, c.body.begin() + previousLength, 0);
  c.readCount -= static_cast<int>(header.commandLength);
  std::memmove(c.readBuffer.data(), c.readBuffer.data() + header.commandLength, c.readCount);
  c.pduPending = false;
  // Bytes left over came with the last read at the latest, so the next PDU's bound starts there.
  c.pduStartedAt = c.readCount > 0 ? c.lastReadAt : 0;
  logCommand(">>", header.commandLength, header.commandId, header.commandStatus, header.sequenceNumber);
  noteLifecycleAnswer(header);
  return true;
}

void SMPPSession::noteLifecycleAnswer(const PDUHeader& header) {
  switch (header.commandId) {
    case kBindReceiverResp:
    case kBindTransmitterResp:
    case kBindTransceiverResp:
      bindRespStatus = header.commandStatus;
      if (header.commandStatus == kStatusOk) boundAtUs = clockUs();
      break;
    case kUnbindResp:
      unbindAnswered = true;
      break;
    default:
      break;
  }
}

bool SMPPSession::beginUnbind(uint64_t now, uint64_t waitUs) {
  const int state = bindState;
  const bool bound = state == kBoundTransceiver || state == kBoundTransmitter || state == kBoundReceiver;
  if (!bound || unbindSent || connection.closed || connection.fd == -1 || connection.readCount > 0) return false;
  // No submit may follow the unbind: senders pick only sessions that count as bound.
  stopSubmits();
  if (!sendLinkRequest(*this, kUnbind)) return false;
  unbindSent = true;
  unbindWaitUntil = now + waitUs;
  return true;
}

bool SMPPSession::unbindOver(uint64_t now) const {
  return unbindAnswered || connection.closed || connection.fd == -1 || now >= unbindWaitUntil;
}

ConnectProgress SMPPSession::continueConnect(int& error) {
  error = 0;
  if (connection.fd == -1) return ConnectProgress::kFailed;
  if (!tlsSocket) {
    const ConnectProgress tcp = checkConnect(connection.fd, error);
    // A peer whose firewall drops the SYNs leaves the connect to the kernel's retries, about two
    // minutes, during which the slot waits and the loop polls every few milliseconds.
    if (tcp == ConnectProgress::kPending && clockUs() >= tcpConnectDueAt) {
      appLog(WARNING, this, component, "continueConnect", "TCP connect to %s:%d not finished within %llu s",
             connection.host.c_str(), connection.port,
             static_cast<unsigned long long>(kTCPConnectBoundUs / 1000000));
      error = ETIMEDOUT;
      return ConnectProgress::kFailed;
    }
    if (tcp != ConnectProgress::kConnected || !useTLS) return tcp;
    if (!startTLS()) return ConnectProgress::kFailed;
  }
  return continueTLSHandshake();
}

bool SMPPSession::startTLS() {
  std::string reason;
  std::unique_ptr<SMPPSocketTLS> tls = SMPPSocketTLS::create(connection.fd, connection.host, tlsSettings, reason);
  if (!tls) {
    appLog(WARNING, this, component, "startTLS", "TLS set-up for %s:%d failed: %s", connection.host.c_str(),
           connection.port, reason.c_str());
    return false;
  }
  tlsSocket = tls.get();
  tlsHandshakeDueAt = clockUs() + kTLSHandshakeBoundUs;
  std::lock_guard<std::mutex> lock(sendLock);
  connection.socket = std::move(tls);
  return true;
}

ConnectProgress SMPPSession::continueTLSHandshake() {
  std::string reason;
  switch (tlsSocket->continueHandshake(reason)) {
    case HandshakeProgress::kDone:
      tlsSocket = nullptr;
      return ConnectProgress::kConnected;
    case HandshakeProgress::kFailed:
      appLog(WARNING, this, component, "continueConnect", "TLS handshake with %s:%d failed: %s",
             connection.host.c_str(), connection.port, reason.c_str());
      return ConnectProgress::kFailed;
    case HandshakeProgress::kPending:
      break;
  }
  if (clockUs() < tlsHandshakeDueAt) return ConnectProgress::kPending;
  appLog(WARNING, this, component, "continueConnect", "TLS handshake with %s:%d not finished within %llu s",
         connection.host.c_str(), connection.port, static_cast<unsigned long long>(kTLSHandshakeBoundUs / 1000000));
  return ConnectProgress::kFailed;
}

void SMPPSession::close() {
  {
    std::lock_guard<std::mutex> lock(sendLock);
    tlsSocket = nullptr;
    connection.socket.reset();  // first: a TLS transport says goodbye on the still open descriptor
    if (connection.ownsFd && connection.fd != -1) ::close(connection.fd);
    connection.closed = true;
    connection.connectState = kNotConnected;
    connection.fd = -1;
  }
  std::lock_guard<std::mutex> lock(pendingLock);
  handOverLocked();  // senders waiting for the window learn that it will not open
}

namespace {
// Under load an answer frees room every few tens of microseconds: a sender that yields that long
// usually gets it without a sleep and a wake-up, which cost far more (on a virtual machine above all).
constexpr uint64_t kWindowYieldUs = 50;
}  // namespace

uint32_t SMPPSession::fileLocked() {
  const uint32_t sequence = takeSequenceNumber();
  pending[sequence] = clockUs();
  return sequence;
}

void SMPPSession::handOverLocked() {
  while (!windowWaiters.empty()) {
    const std::shared_ptr<WindowWaiter> waiter = windowWaiters.front();
    const bool closed = connection.closed || submitsStopped;
    if (!closed && pending.size() >= waiter->window) return;
    windowWaiters.pop_front();
    waiter->sequence = closed ? 0 : fileLocked();
    {
      std::lock_guard<std::mutex> handing(waiter->lock);
      waiter->handed = true;
    }
    waiter->wake.notify_one();
  }
}

uint32_t SMPPSession::fileSubmit(int window, uint64_t deadlineUs, bool callerWaits) {
  std::unique_lock<std::mutex> lock(pendingLock);
  if (connection.closed || submitsStopped) return 0;
  // Room and waiting senders never meet under the lock (room is handed over the moment it comes),
  // so a sender that finds no room goes to the back of the line.
  if (window <= 0 || pending.size() < static_cast<size_t>(window)) return fileLocked();
  const uint64_t now = clockUs();
  if (deadlineUs <= now) return 0;
  auto waiter = std::make_shared<WindowWaiter>();
  waiter->window = static_cast<size_t>(window);
  windowWaiters.push_back(waiter);
  lock.unlock();
  const uint64_t yieldUntilUs = callerWaits ? std::min(deadlineUs, now + kWindowYieldUs) : 0;
  while (!waiter->handed.load(std::memory_order_acquire) && clockUs() < yieldUntilUs)
    std::this_thread::yield();
  if (waiter->handed.load(std::memory_order_acquire)) return waiter->sequence;
  {
    std::unique_lock<std::mutex> waiting(waiter->lock);
    const uint64_t leftUs = deadlineUs > clockUs() ? deadlineUs - clockUs() : 0;
    if (waiter->wake.wait_for(waiting, std::chrono::microseconds(leftUs),
                              [&] { return waiter->handed.load(std::memory_order_acquire); })) {
      return waiter->sequence;
    }
  }
  lock.lock();
  // Handed a number just as the wait ran out: it is filed, so it is used.
  if (waiter->handed.load(std::memory_order_acquire)) return waiter->sequence;
  windowWaiters.erase(std::find(windowWaiters.begin(), windowWaiters.end(), waiter));
  // Waiters with a smaller window may have held up those behind this one.
  handOverLocked();
  return 0;
}

bool SMPPSession::settleSubmit(uint32_t sequenceNumber) {
  std::lock_guard<std::mutex> lock(pendingLock);
  if (pending.erase(sequenceNumber) == 0) return false;
  handOverLocked();
  return true;
}

std::vector<uint32_t> SMPPSession::takeUnsettledSubmits() {
  std::lock_guard<std::mutex> lock(pendingLock);
  std::vector<uint32_t> numbers;
  numbers.reserve(pending.size());
  for (const auto& [sequence, sentAt] : pending) numbers.push_back(static_cast<uint32_t>(sequence));
  pending.clear();
  handOverLocked();
  return numbers;
}

void SMPPSession::stopSubmits() {
  std::lock_guard<std::mutex> lock(pendingLock);
  bindState = kUnbound;
  submitsStopped = true;
  handOverLocked();
}

size_t SMPPSession::unsettledSubmitCount() {
  std::lock_guard<std::mutex> lock(pendingLock);
  return pending.size();
}

bool SMPPSession::timedCheck(bool* rescanFlag) {
  if (connection.closed || connection.fd == -1) {
    appLog(INFO, this, component, "timedCheck", "Session dead (line:%d)", 2752);
    close();
    return true;
  }
  const uint64_t now = clockUs();
  if (isPartialPDUOverdue(now)) return true;

  {
    std::unique_lock<std::mutex> lock(pendingLock);
    if (!pending.empty()) {
      // By send time, not by number: once the counter wraps, the lowest number is the youngest
      // submission and an older one left unanswered would never be noticed while traffic flows.
      uint64_t oldest = pending.begin()->second;
      for (const auto& [sequence, sentAt] : pending) oldest = std::min(oldest, sentAt);
      // A wait longer than the clock's reading (a pduTimeout of years) never runs out; subtracted
      // anyway it wrapped, and every session with a submit in flight was closed at once.
      const uint64_t waitUs = static_cast<uint64_t>(pduTimeout) * 1000000;
      const uint64_t allowed = now > waitUs ? now - waitUs : 0;
      if (oldest < allowed) {
        appLog(INFO, this, component, "isPDUResponseMissing", "oldest=%llu allowed=%llu diff=%llu",
               static_cast<unsigned long long>(oldest), static_cast<unsigned long long>(allowed),
               static_cast<unsigned long long>(allowed - oldest));
        for (const auto& [sequence, sentAt] : pending) {
          appLog(INFO, this, component, "isPDUResponseMissing", "seqno=%llu t=%llu",
                 static_cast<unsigned long long>(sequence), static_cast<unsigned long long>(sentAt));
        }
        lock.unlock();
        appLog(WARNING, this, component, "timedCheck",
               "PDU response not received - closing session (line:%d)", 2777);
        return true;
      }
    }
  }

  const uint64_t dueAt = closeDueAt;
  if (dueAt != 0 && now >= dueAt) {
    appLog(INFO, this, component, "timedCheck", "Due to close (line:%d)", 2782);
    return true;
  }

  const uint64_t lastActivity = lastActivityAt;
  const uint64_t intervalUs = static_cast<uint64_t>(enquireLinkInterval) * 1000000;
  if (lastActivity != 0 && enquireLinkInterval != 0 && now - lastActivity > intervalUs) {
    if (enquireLinkSentAt == 0) {
      sendLinkRequest(*this, kEnquireLink);
      enquireLinkSentAt = now;
      closeDueAt = 0;
    } else if (closeDueAt == 0 && now - enquireLinkSentAt > static_cast<uint64_t>(pduTimeout) * 1000000) {
      appLog(WARNING, this, component, "timedCheck", "EnquireLink not answered within %d s - unbinding", pduTimeout);
      stopSubmits();
      sendLinkRequest(*this, kUnbind);
      unbindSent = true;
      closeDueAt = now + kUnbindGraceUs;
    }
  }
  return timedCheckTail(rescanFlag);
}

bool SMPPSession::isPartialPDUOverdue(uint64_t now) {
  const SMPPConnection& c = connection;
  if (c.readCount <= 0 || c.pduStartedAt == 0 || now < c.pduStartedAt) return false;
  const uint64_t heldUs = now - c.pduStartedAt;
  if (heldUs < pduReadTimeoutUs) return false;
  const bool headerComplete = c.readCount >= static_cast<int>(kHeaderBytes);
  const uint32_t expected = headerComplete ? readHeader(c.readBuffer.data()).commandLength : kHeaderBytes;
  appLog(WARNING, this, component, "timedCheck",
         "Incomplete PDU for %llu ms on s%06llx %s (%s:%d): %d of %u %s bytes held - closing session",
         static_cast<unsigned long long>(heldUs / 1000), static_cast<unsigned long long>(sessionId),
         systemIdLabel.c_str(), c.host.c_str(), c.port, c.readCount, static_cast<unsigned>(expected),
         headerComplete ? "PDU" : "header");
  return true;
}

void SMPPSession::printStats() {
  appLog(INFO, this, component, "printStats", "%12s SubmitSM count: %d", systemIdLabel.c_str(),
         static_cast<int>(submitSent.count.load()));
  appLog(INFO, this, component, "printStats", "%12s DeliverSM count: %d", systemIdLabel.c_str(),
         static_cast<int>(deliverReceived.count.load()));
  logBufferState();
}

void SMPPSession::logBufferState() {
  const long available = connection.socket ? connection.socket->bytesAvailable() : 0;
  if (available <= 0 && connection.readCount <= 0) return;
  char bytes[16 * 3 + 1] = "";
  const int shown = std::min(connection.readCount, 16);
  for (int i = 0; i < shown; ++i) {
    std::snprintf(bytes + i * 3, 4, "%02x ", connection.readBuffer[i]);
  }
  appLog(FINE, this, component, "logBufferState",
         "%d %s:%d/%s bytes_to_read=%ld; buffer_socket_idx=%d; buffer: %s", static_cast<int>(sessionId),
         connection.host.c_str(), connection.port, systemIdLabel.c_str(), available, connection.readCount,
         bytes);
}

void SMPPSession::logCommand(const char* direction, uint32_t commandLength, uint32_t commandId,
                             uint32_t commandStatus, uint32_t sequenceNumber) {
  if (!commandLogEnabled) return;
  char summary[160];
  std::snprintf(summary, sizeof summary, "0x%04x 0x%08x 0x%04x 0x%04x %s %s", commandLength, commandId,
                commandStatus, sequenceNumber, commandName(commandId), statusName(commandStatus));
  writeTraceLine(direction, summary);
}

void SMPPSession::writeTraceLine(const char* direction, const char* event) {
  char stamp[32];
  const time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%F %X ", &local);
  appLog(INFO, this, component, "logCommand", "%s %s [s%06llx:%-15s:%7s:%3s] %-3s", stamp, direction,
         static_cast<unsigned long long>(sessionId), connection.host.c_str(), systemIdLabel.c_str(),
         bindStateName(bindState), event);
}
