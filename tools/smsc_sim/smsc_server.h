// The simulated SMSC: one event-driven loop (epoll) serving many SMPP sessions and the HTTP control
// port, with a timer heap for delayed answers and receipts. Everything but stop() runs on the thread
// that calls run(); stop() is safe from any thread and from a signal handler.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "smsc_sim/behaviour.h"
#include "smsc_sim/control_http.h"
#include "smsc_sim/pdu_codec.h"
#include "smsc_sim/pdu_record.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace smsc_sim {

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t smppPort = 2775;     // 0 picks a free port; smppPort() tells which
  bool controlEnabled = true;
  uint16_t controlPort = 0;     // 0 picks a free port; controlPort() tells which
  std::map<std::string, std::string> accounts;  // system_id -> password
  Behaviour behaviour;
  std::string recordPath;       // JSON-lines record of received PDUs; empty for none
  bool gsm7Packed = false;      // the record reads data_coding 0 texts as packed septets
  uint32_t rateIntervalMs = 1000;  // period of the rate line on standard output; 0 for none
  std::string tlsCertFile;      // PEM certificate chain; with tlsKeyFile the SMPP port is TLS only
  std::string tlsKeyFile;       // PEM private key of tlsCertFile
};

struct Counters {
  uint64_t connectionsAccepted = 0;
  uint64_t bindsAccepted = 0;
  uint64_t bindsRefused = 0;
  uint64_t bindsUnanswered = 0;
  uint64_t submitSmReceived = 0;
  uint64_t submitSmRespSent = 0;
  uint64_t submitSmThrottled = 0;       // answered with the throttle status
  uint64_t maxOutstandingSubmits = 0;   // most submit_sm one session had unanswered at once
  uint64_t receiptsSent = 0;
  uint64_t moSent = 0;
  uint64_t deliverSmRespReceived = 0;
  uint64_t enquireLinkReceived = 0;
  uint64_t enquireLinkSent = 0;
  uint64_t enquireLinkRespReceived = 0;
  uint64_t unbindReceived = 0;
  uint64_t unbindSent = 0;
  uint64_t genericNackSent = 0;
  uint64_t genericNackReceived = 0;
};

class SmscServer {
 public:
  explicit SmscServer(ServerOptions options);
  ~SmscServer();
  SmscServer(const SmscServer&) = delete;
  SmscServer& operator=(const SmscServer&) = delete;

  // Binds the listening sockets; false with `error` set when a port is taken or the host is bad.
  bool open(std::string& error);
  uint16_t smppPort() const { return smppPort_; }
  uint16_t controlPort() const { return controlPort_; }

  // Serves until stop(); closes every connection before returning.
  void run();
  void stop();

 private:
  enum class BindMode { kNone, kTransmitter, kReceiver, kTransceiver };

  struct OutstandingDeliver {
    uint64_t sentUs = 0;
    std::string kind;       // "receipt" or "mo"
    std::string messageId;  // receipts: the message they report on
  };

  struct PendingReceipt {
    std::string systemId;
    ShortMessage submitted;
    uint64_t submitTimeUs = 0;
    std::string messageId;
    std::string statWord;
    uint16_t errorCode = 0;
    bool withTlvs = true;
  };

  struct SubmitAnswer {
    uint32_t sequenceNumber = 0;
    uint32_t status = 0;
    std::string messageId;
    std::shared_ptr<PendingReceipt> receipt;  // sent once the answer is on the wire
  };

  struct Session {
    uint64_t id = 0;
    int fd = -1;
    std::string peer;
    BindMode mode = BindMode::kNone;
    std::string systemId;
    Bytes in;
    Bytes out;
    size_t outSent = 0;
    bool wantWrite = false;        // EPOLLOUT registered
    bool closeWhenFlushed = false;
    uint32_t nextSequence = 1;     // of requests the simulator sends
    uint64_t lastEnquireLinkUs = 0;
    std::vector<SubmitAnswer> held;  // answers kept back to be sent in reverse order
    uint64_t heldGeneration = 0;
    std::unordered_map<uint32_t, OutstandingDeliver> outstanding;  // deliver_sm awaiting their resp
    uint64_t submitsUnanswered = 0;     // submit_sm received and not answered yet
    uint64_t maxSubmitsUnanswered = 0;  // the most at any moment
    uint64_t rateSecond = 0;            // second (since the epoch) that submitsThisSecond counts
    uint64_t submitsThisSecond = 0;
    uint64_t submitsSeen = 0;           // for spreading throttleFraction evenly
    // After a partial PDU (POST /stall) nothing may follow it, or the peer would read it as the rest.
    bool silent = false;
    size_t outKept = 0;  // while silent: bytes of `out` still allowed to go (the partial PDU)
    SSL* tls = nullptr;            // TLS port only; freed by closeSession
    bool tlsReady = false;         // handshake finished
  };

  // True when this submission is over the rate or falls in the throttled share.
  bool throttles(Session& session);

  struct ControlConnection {
    int fd = -1;
    std::string in;
    std::string out;
    size_t outSent = 0;
  };

  struct Timer {
    uint64_t dueUs = 0;
    uint64_t order = 0;  // keeps timers of the same instant in the order they were set
    std::function<void()> action;
  };

  // What an epoll event is about: a tag in the top bits, a session id or descriptor below.
  static constexpr uint64_t kTagShift = 60;
  static constexpr uint64_t kTagSmppListen = 1;
  static constexpr uint64_t kTagControlListen = 2;
  static constexpr uint64_t kTagWake = 3;
  static constexpr uint64_t kTagSession = 4;
  static constexpr uint64_t kTagControl = 5;
  static constexpr uint64_t kValueMask = (uint64_t{1} << kTagShift) - 1;
  static uint64_t epollTag(uint64_t tag, uint64_t value) { return (tag << kTagShift) | value; }

  // Loop phases.
  void acceptSmpp();
  void acceptControl();
  void readSession(Session& session);
  void writeSession(Session& session);
  void readControl(ControlConnection& connection);
  void writeControl(ControlConnection& connection);
  void runDueTimers();
  void housekeeping();
  int waitTimeoutMs() const;

  // SMPP handling.
  void handlePdu(Session& session, const PduHeader& header, const uint8_t* body, size_t bodyLength);
  void handleBind(Session& session, const PduHeader& header, const uint8_t* body, size_t bodyLength);
  void handleSubmit(Session& session, const PduHeader& header, const uint8_t* body, size_t bodyLength);
  void handleDeliverResp(Session& session, const PduHeader& header);
  void emitSubmitAnswer(Session& session, SubmitAnswer answer);
  void writeSubmitAnswer(Session& session, const SubmitAnswer& answer);
  void releaseHeld(Session& session);
  void deliverReceipt(const std::shared_ptr<PendingReceipt>& receipt);
  uint32_t sendDeliver(Session& session, const ShortMessage& message, const std::string& kind,
                       const std::string& messageId);
  void sendRequest(Session& session, uint32_t commandId);
  Session* pickReceiver(const std::string& systemId);
  // Closes the socket at once but keeps the object until reapSessions(), so that callers further up
  // the stack may still hold a reference to it. A closed session has fd -1.
  void closeSession(Session& session, const char* reason);
  void reapSessions();
  void closeControl(int fd);
  void setWriteInterest(int fd, uint64_t tag, bool& wantWrite, bool want);
  // The session's byte stream, plain or through TLS: recv/send results, -1 with errno EAGAIN when
  // it would block. advanceHandshake steps a TLS handshake; false when the session was closed.
  ssize_t receive(Session& session, uint8_t* buffer, size_t length);
  ssize_t transmit(Session& session, const uint8_t* buffer, size_t length);
  bool advanceHandshake(Session& session);

  // Control routes.
  std::pair<int, nlohmann::json> handleControl(const ControlRequest& request);
  std::pair<int, nlohmann::json> injectMo(const nlohmann::json& body);
  std::pair<int, nlohmann::json> actOnSessions(const nlohmann::json& body, bool drop);
  std::pair<int, nlohmann::json> stallSession(const nlohmann::json& body);
  nlohmann::json countersJson() const;
  nlohmann::json sessionsJson() const;

  void record(const Session& session, const PduHeader& header, nlohmann::json fields);
  void schedule(uint64_t delayMs, std::function<void()> action);
  std::string nextMessageId();

  ServerOptions options_;
  Behaviour& behaviour_;  // options_.behaviour, changed by the control port
  int epollFd_ = -1;
  int smppListenFd_ = -1;
  int controlListenFd_ = -1;
  int wakeFd_ = -1;       // eventfd written by stop()
  SSL_CTX* tlsContext_ = nullptr;  // set when the SMPP port serves TLS
  uint16_t smppPort_ = 0;
  uint16_t controlPort_ = 0;
  bool running_ = false;
  uint64_t nextSessionId_ = 1;
  uint64_t nextMessageNumber_ = 1;
  uint64_t timerOrder_ = 0;
  uint64_t receiverTurn_ = 0;  // round robin over receiver sessions
  std::unordered_map<uint64_t, Session> sessions_;
  std::vector<uint64_t> closedSessions_;  // closed, to be erased by reapSessions()
  std::unordered_map<int, ControlConnection> controls_;
  std::vector<Timer> timers_;  // a min-heap on (dueUs, order)
  std::map<std::string, std::deque<std::shared_ptr<PendingReceipt>>> waitingReceipts_;  // by system_id
  Counters counters_;
  Counters lastRateCounters_;
  uint64_t lastRateLineUs_ = 0;
  PduRecord record_;
};

}  // namespace smsc_sim
