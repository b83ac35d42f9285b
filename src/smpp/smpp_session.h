// SMPP session objects: the connection block with its receive framing, the per-session state
// (bind state, keep-alive timers, statistics) and the submit registry of transmitter sessions.
//
// Thread safety: a session is driven by its owning client's loop thread (continueConnect, readPDU,
// timedCheck, close, printStats). Other threads may only send on it (sendPDU / encodeSubmitSM, which
// take `outputLock` to queue and `sendLock` to flush), read the atomic state fields and statistics,
// and file or settle submissions (fileSubmit, settleSubmit, under `pendingLock`). Owners hold
// sessions by std::shared_ptr so that a sender on another thread keeps the object alive while the
// loop tears the session down; after close() every send fails cleanly. Lock order: `sendLock`,
// then `outputLock` (a leaf); `pendingLock` is a leaf; take nothing else under them but the TLS
// transport's own lock, which its operations take inside (smpp_socket_tls.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/environment.h"
#include "smpp/pdu.h"
#include "smpp/smpp_socket.h"
#include "smpp/smpp_socket_tls.h"
#include "smpp/tcp_connect.h"

inline constexpr int kReadBufferBytes = 1048576;
inline constexpr uint64_t kUnbindGraceUs = 5000000;                // unbind -> teardown
inline constexpr uint64_t kTLSHandshakeBoundUs = 10000000;         // TCP connected -> TLS ready
inline constexpr uint64_t kTCPConnectBoundUs = 10000000;           // socket attached -> TCP connected

enum ConnectState : int { kNotConnected = 0, kConnecting = 1, kConnected = 2 };
enum BindState : int {
  kUnbound = 0,
  kBindSent = 1,
  kBoundTransceiver = 2,
  kBoundTransmitter = 3,
  kBoundReceiver = 4
};
enum BindMode : int { kBindModeReceiver = 0, kBindModeTransmitter = 1, kBindModeTransceiver = 2 };

// Socket, framing buffers and the header of the PDU last extracted.
struct SMPPConnection {
  int bodyCapacity = static_cast<int>(kMaxCommandLength);
  std::unique_ptr<SMPPSocket> socket;  // guarded by the session's sendLock when replaced or reset
  int fd = -1;                         // copy of the descriptor; -1 when none
  bool ownsFd = true;                  // closing the connection closes fd
  std::atomic<bool> closed{false};     // any fatal error, peer close, framing error, close()
  bool peerClosed = false;             // recv returned 0
  std::string host;
  int port = 0;
  bool pduPending = false;  // a header has been seen and its PDU is not complete yet
  uint64_t pduStartedAt = 0;  // us when the first byte still in readBuffer arrived; 0 when it is empty
  uint64_t lastReadAt = 0;    // us of the last read that returned bytes
  uint32_t commandLength = 0;
  uint32_t commandId = 0;
  uint32_t commandStatus = 0;
  uint32_t sequenceNumber = 0;
  uint32_t bodyLength = 0;  // commandLength - 16
  std::vector<uint8_t> body = std::vector<uint8_t>(kMaxCommandLength);
  std::atomic<int> connectState{kNotConnected};
  int readCapacity = kReadBufferBytes;
  std::vector<uint8_t> readBuffer = std::vector<uint8_t>(kReadBufferBytes);
  int readCount = 0;  // bytes held in readBuffer
};

// Where a PDU queued for output ends in the session's output buffer, and where its sender learns
// what became of it (kSendQueued until a flush decides; null when no one waits).
inline constexpr int kSendQueued = 0;
inline constexpr int kSendWritten = 1;
inline constexpr int kSendFailed = -1;
struct QueuedOutput {
  size_t end = 0;
  int* outcome = nullptr;
};

// Time of the last event (microseconds since the epoch) and how many there were.
struct StatPair {
  std::atomic<uint64_t> lastUs{0};
  std::atomic<uint64_t> count{0};
  void record(uint64_t nowUs) {
    lastUs.store(nowUs, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
  }
};

class Session {
 public:
  Session();
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  uint64_t sessionId;  // process-wide; each constructor level takes the next value
  const char* const component = "SMPPSession";

 protected:
  static uint64_t takeSessionId();
};

class SMPPSession : public Session {
 public:
  SMPPSession();
  ~SMPPSession() override;

  // Reads what the socket has and extracts at most one complete PDU; true when one was extracted
  // (the header fields of `connection`, its `body` and `bodyLength` are then valid). Call again
  // until false. A command_length outside 16..66560 marks the connection closed.
  bool readPDU();
  // Wraps a connected (or connecting) descriptor in the plain transport; the session owns it.
  void attachSocket(int fd);
  // Where the connection started on the attached descriptor stands: first the TCP connect, bounded
  // by kTCPConnectBoundUs from attachSocket, then, with `useTLS`, the TLS handshake to
  // connection.host, bounded by kTLSHandshakeBoundUs. kConnected only once the session can bind. On
  // kFailed `error` is the connect errno (ETIMEDOUT past the bound), or 0 for a TLS failure, which
  // has been logged here at WARNING with its reason and host:port.
  ConnectProgress continueConnect(int& error);
  // Input to read without waiting, which polling the descriptor cannot see: a whole PDU left in
  // readBuffer (a read that brought many ends when the loop's read time for the session runs out),
  // or decrypted input inside the transport.
  bool hasBufferedInput() const;
  // readBuffer starts with a whole PDU (or a header whose length no PDU can have).
  bool wholePDUBuffered() const;
  // Closes an owned descriptor, drops the socket, marks the connection closed and not connected.
  // Waits for a send in progress on another thread (at most the send's own retry bound).
  void close();
  // True when the owning loop must tear the session down: dead socket, a PDU begun but not complete
  // `pduReadTimeoutUs` after its first byte, a submit_sm response overdue in `pending` by
  // `pduTimeout`, the close deadline (bind deadline or unbind grace) reached. Sends enquire_link
  // after `enquireLinkInterval` without activity, and unbind when that enquire_link is still
  // unanswered after `pduTimeout`.
  virtual bool timedCheck(bool* rescanFlag);
  // The polite end of a session the owner chose to close: sends unbind and sets unbindWaitUntil to
  // now + waitUs, and stops the session counting as bound. False, with nothing sent, when there is
  // no answer worth waiting for: not bound, socket gone, an unbind already sent (the keep-alive
  // sends one), or part of an incoming PDU held, after which the answer could not be framed.
  bool beginUnbind(uint64_t now, uint64_t waitUs);
  // While unbinding: the unbind_resp came, the socket died or the wait is over.
  bool unbindOver(uint64_t now) const;
  virtual void printStats();
  void logBufferState();
  // PDU trace line; writes nothing unless commandLogEnabled.
  void logCommand(const char* direction, uint32_t commandLength, uint32_t commandId, uint32_t commandStatus,
                  uint32_t sequenceNumber);

  // Defaults to the wall clock; tests replace it to drive timedCheck without sleeping.
  std::function<uint64_t()> clockUs;

  int enquireLinkInterval = 120;  // seconds; 0 disables keep-alive
  int pduTimeout = 60;            // seconds; a submit_sm or enquire_link unanswered this long ends the session
  // A peer that stops in the middle of a PDU still sent bytes, so keep-alive never notices it.
  uint64_t pduReadTimeoutUs = kDefaultPduReadTimeoutUs;

  // The submission window. Every submit_sm written or being written is in `pending` until its
  // response (or the session's end); at most `window` at a time when window > 0.
  // Waits until the window has room or deadlineUs passes (0: no wait beyond what the window
  // allows); then takes a sequence number, files it with the time and returns it. 0 when the
  // window stayed full or the session closed. Senders that wait are served in the order they came:
  // the room an answer makes is handed to the oldest, its number already filed, so it wakes
  // without taking pendingLock again (with the lock to fight for, every wake-up cost a second one).
  // `callerWaits`: a client waits for this submission, so the sender yields for a moment before it
  // sleeps, which usually catches the room without a sleep and a wake-up; senders nobody waits for
  // sleep at once and leave the processor to the rest of the service.
  uint32_t fileSubmit(int window, uint64_t deadlineUs, bool callerWaits = false);
  // Removes one number (its response came, or its send failed); true when it was filed here.
  bool settleSubmit(uint32_t sequenceNumber);
  // Every number still filed, removed: the session has ended and no response will come for them.
  std::vector<uint32_t> takeUnsettledSubmits();
  size_t unsettledSubmitCount();
  // The session stops counting as bound and files no submission again: an unbind went out or came
  // in. Senders waiting for room are told at once, as when the session closes, instead of being
  // handed the room that answers still in flight make: a submit_sm after an unbind is refused, and
  // that refusal would fail its message for good. Any thread.
  void stopSubmits();

  std::mutex pendingLock;
  std::map<uint64_t, uint64_t> pending;  // submit_sm sequence number -> send time (us); guarded by pendingLock
  // One sender waiting for room in the window, on a lock of its own. Shared with the deque, so that
  // whoever hands it its number may still be signalling when the sender returns.
  struct WindowWaiter {
    size_t window = 0;      // the sender's window
    uint32_t sequence = 0;  // set under pendingLock: the number filed for it; 0 when the session closed
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<bool> handed{false};  // set under pendingLock and `lock`: `sequence` is final
  };
  std::deque<std::shared_ptr<WindowWaiter>> windowWaiters;  // guarded by pendingLock; oldest first
  bool submitsStopped = false;                              // guarded by pendingLock; see stopSubmits
  uint32_t readsThisRound = 0;                 // PDUs extracted since the socket was last reported readable
  std::string systemIdLabel;                   // label in trace lines and statistics
  std::atomic<uint64_t> enquireLinkSentAt{0};  // us; 0 = no enquire_link outstanding
  std::atomic<uint64_t> closeDueAt{0};         // us; 0 = no close scheduled (also the bind deadline)
  std::atomic<uint64_t> lastActivityAt{0};     // us of the last PDU that counts as activity
  bool commandLogEnabled = false;
  SMPPConnection connection;
  std::mutex sendLock;  // serialises flushes and close(); held only around one send
  // Batched output (send_pdu.h): senders append whole PDUs, and one flush writes all that gathered.
  std::mutex outputLock;
  std::vector<uint8_t> output;            // PDUs waiting for the next flush; guarded by outputLock
  std::vector<QueuedOutput> outputQueue;  // one entry per PDU in `output`, in order; guarded by outputLock
  std::atomic<uint64_t> outputWrites{0};  // flushes that reached the socket
  // The last flush found the socket full (the SMSC is not reading): a sender that must not sleep
  // keeps away until a flush goes out whole again.
  std::atomic<bool> outputStalled{false};

  StatPair submitSent;          // submit_sm written
  StatPair submitRespReceived;  // submit_sm_resp read
  StatPair deliverReceived;     // deliver_sm read

  std::atomic<int> bindState{kUnbound};
  // Noted by the framing itself, so both clients choose their back-off from the same facts.
  uint64_t boundAtUs = 0;        // us when a bind response said yes; 0 = never bound; loop thread only
  uint32_t bindRespStatus = 0;   // status of the last bind response; loop thread only
  bool bindAwaited = false;      // a bind went out and no response has been read; loop thread only
  bool unbindSent = false;       // an unbind of ours went out; loop thread only
  bool unbindAnswered = false;   // an unbind_resp was read; loop thread only
  uint64_t unbindWaitUntil = 0;  // us; while non-zero the owner waits for the unbind_resp; loop thread only
  int bindMode = kBindModeTransmitter;
  uint8_t interfaceVersion = 0x34;
  std::string systemId;
  std::string password;
  std::string systemType;
  bool useTLS = false;             // set before connecting; the account's useTls
  TLSClientSettings tlsSettings;   // the account's tlsCaFile, tlsCertFile, tlsKeyFile

 protected:
  // Extension point at the end of timedCheck; returns whether to tear down.
  virtual bool timedCheckTail(bool* rescanFlag) = 0;

 private:
  // Files a fresh number in `pending`; caller holds pendingLock.
  uint32_t fileLocked();
  // Hands the room in the window (or, once closed, the news) to the oldest waiting senders; caller
  // holds pendingLock.
  void handOverLocked();
  bool extractPDU();
  void noteLifecycleAnswer(const PDUHeader& header);
  bool isPartialPDUOverdue(uint64_t now);
  void writeTraceLine(const char* direction, const char* event);
  bool startTLS();
  ConnectProgress continueTLSHandshake();

  SMPPSocketTLS* tlsSocket = nullptr;  // connection.socket while TLS is being set up; loop thread only
  uint64_t tlsHandshakeDueAt = 0;      // us
  uint64_t tcpConnectDueAt = 0;        // us; set by attachSocket
};

// The session class the clients instantiate.
class SMPPSessionClient : public SMPPSession {
 public:
  SMPPSessionClient();

  uint64_t slotKey = 0;  // (smscId << 8) + slot index
  int submitWindow = 0;  // most submit_sm outstanding at once; 0 unlimited
  // Submissions pause after the SMSC said it is overloaded (throttled, queue full).
  std::atomic<uint64_t> pausedUntilUs{0};
  std::atomic<uint64_t> throttlePauseUs{0};  // the next pause; doubles up to a cap, 0 after a success

 protected:
  bool timedCheckTail(bool*) override { return false; }
};

// Names used in trace lines for bindState: "TRX", "TX", "RX", else "-".
const char* bindStateName(int bindState);
