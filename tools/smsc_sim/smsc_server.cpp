// The simulator's event loop, its SMPP session handling and its timers.
#include "smsc_sim/smsc_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "log/wall_clock.h"
#include "smsc_sim/deliver_builder.h"
#include "smsc_sim/message_text.h"

namespace smsc_sim {
namespace {

constexpr size_t kReadChunkBytes = 64 * 1024;
constexpr int kMaxEvents = 128;
constexpr int kHousekeepingMs = 20;      // longest sleep, so enquire_link and the rate line stay on time
constexpr uint64_t kHeldFlushMs = 200;   // an incomplete reverse-order group is answered after this

int listenOn(const std::string& host, uint16_t port, uint16_t& boundPort, std::string& error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    error = "not an IPv4 address: " + host;
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 512) != 0) {
    error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  boundPort = ntohs(address.sin_port);
  return fd;
}

std::string hexOf(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
}

nlohmann::json tlvsJson(const std::vector<Tlv>& tlvs) {
  nlohmann::json list = nlohmann::json::array();
  for (const Tlv& tlv : tlvs) list.push_back({{"tag", tlv.tag}, {"value_hex", hexOf(tlv.value)}});
  return list;
}

// Timers and intervals follow a clock that never jumps; the record shows wall-clock times.
uint64_t steadyUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string openSSLReason() {
  char text[256] = "unknown reason";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Server context of the TLS-only SMPP port; null with `error` set when the files are unusable.
SSL_CTX* makeServerContext(const std::string& certFile, const std::string& keyFile, std::string& error) {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    error = "TLS context: " + openSSLReason();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1) {
    error = "--tls-cert " + certFile + ": " + openSSLReason();
  } else if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "--tls-key " + keyFile + ": " + openSSLReason();
  } else if (SSL_CTX_check_private_key(context) != 1) {
    error = "--tls-key " + keyFile + " does not match --tls-cert " + certFile;
  } else {
    return context;
  }
  SSL_CTX_free(context);
  return nullptr;
}

bool wantsReceipt(uint8_t registeredDelivery, const std::string& statWord) {
  switch (registeredDelivery & 0x03) {
    case 0x01: return true;
    case 0x02: return statWord != "DELIVRD";  // receipt on failure only
    default: return false;
  }
}

}  // namespace

SmscServer::SmscServer(ServerOptions options) : options_(std::move(options)), behaviour_(options_.behaviour) {}

SmscServer::~SmscServer() {
  for (auto& [id, session] : sessions_) {
    if (session.tls != nullptr) SSL_free(session.tls);
    if (session.fd >= 0) close(session.fd);
  }
  if (tlsContext_ != nullptr) SSL_CTX_free(tlsContext_);
  for (auto& [fd, connection] : controls_) close(fd);
  for (int fd : {smppListenFd_, controlListenFd_, wakeFd_, epollFd_}) {
    if (fd >= 0) close(fd);
  }
}

bool SmscServer::open(std::string& error) {
  if (!record_.open(options_.recordPath, error)) return false;
  if (options_.tlsCertFile.empty() != options_.tlsKeyFile.empty()) {
    error = "--tls-cert and --tls-key go together";
    return false;
  }
  if (!options_.tlsCertFile.empty()) {
    tlsContext_ = makeServerContext(options_.tlsCertFile, options_.tlsKeyFile, error);
    if (tlsContext_ == nullptr) return false;
  }
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epollFd_ < 0 || wakeFd_ < 0) {
    error = std::string("epoll/eventfd: ") + std::strerror(errno);
    return false;
  }
  smppListenFd_ = listenOn(options_.host, options_.smppPort, smppPort_, error);
  if (smppListenFd_ < 0) return false;
  if (options_.controlEnabled) {
    controlListenFd_ = listenOn(options_.host, options_.controlPort, controlPort_, error);
    if (controlListenFd_ < 0) return false;
  }
  auto add = [this](int fd, uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = epollTag(tag, 0);
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
  };
  add(smppListenFd_, kTagSmppListen);
  add(wakeFd_, kTagWake);
  if (controlListenFd_ >= 0) add(controlListenFd_, kTagControlListen);
  return true;
}

void SmscServer::stop() {
  uint64_t one = 1;
  ssize_t ignored = write(wakeFd_, &one, sizeof one);
  (void)ignored;
}

void SmscServer::run() {
  running_ = true;
  lastRateLineUs_ = steadyUs();
  epoll_event events[kMaxEvents];
  while (running_) {
    int count = epoll_wait(epollFd_, events, kMaxEvents, waitTimeoutMs());
    for (int i = 0; i < count; ++i) {
      uint64_t tag = events[i].data.u64 >> kTagShift;
      uint64_t value = events[i].data.u64 & kValueMask;
      if (tag == kTagWake) {
        running_ = false;
      } else if (tag == kTagSmppListen) {
        acceptSmpp();
      } else if (tag == kTagControlListen) {
        acceptControl();
      } else if (tag == kTagSession) {
        auto found = sessions_.find(value);
        if (found == sessions_.end() || found->second.fd < 0) continue;
        if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) readSession(found->second);
        if ((events[i].events & EPOLLOUT) && found->second.fd >= 0) writeSession(found->second);
      } else if (tag == kTagControl) {
        auto found = controls_.find(static_cast<int>(value));
        if (found == controls_.end()) continue;
        if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) readControl(found->second);
        found = controls_.find(static_cast<int>(value));
        if (found != controls_.end() && (events[i].events & EPOLLOUT)) writeControl(found->second);
      }
    }
    runDueTimers();
    housekeeping();
    reapSessions();
    record_.flush();
  }
  for (auto& [id, session] : sessions_) closeSession(session, "simulator stopping");
  reapSessions();
  record_.flush();
}

int SmscServer::waitTimeoutMs() const {
  if (timers_.empty()) return kHousekeepingMs;
  uint64_t now = steadyUs();
  uint64_t due = timers_.front().dueUs;
  if (due <= now) return 0;
  return static_cast<int>(std::min<uint64_t>((due - now + 999) / 1000, kHousekeepingMs));
}

void SmscServer::acceptSmpp() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(smppListenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Session& session = sessions_[nextSessionId_];
    session.id = nextSessionId_++;
    session.fd = fd;
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    session.peer = std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
    if (tlsContext_ != nullptr) {
      session.tls = SSL_new(tlsContext_);
      SSL_set_fd(session.tls, fd);
      SSL_set_accept_state(session.tls);
      // `out` may grow and move between a blocked write and its repetition.
      SSL_set_mode(session.tls, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = epollTag(kTagSession, session.id);
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
    ++counters_.connectionsAccepted;
    if (record_.enabled()) {
      record_.write({{"time_us", wallClockUs()}, {"session", session.id}, {"event", "connected"}, {"peer", session.peer}});
    }
  }
}

void SmscServer::readSession(Session& session) {
  if (session.tls != nullptr && !session.tlsReady && !advanceHandshake(session)) return;
  const size_t before = session.in.size();
  size_t used = before;
  ssize_t got = 0;
  // Decrypted bytes left inside OpenSSL would never wake epoll again: take them all now.
  do {
    session.in.resize(used + kReadChunkBytes);
    got = receive(session, session.in.data() + used, kReadChunkBytes);
    if (got > 0) used += static_cast<size_t>(got);
  } while (got > 0 && session.tls != nullptr && SSL_pending(session.tls) > 0);
  session.in.resize(used);
  if (used == before) {
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    closeSession(session, got == 0 ? "peer closed the connection" : "read failed");
    return;
  }
  size_t offset = 0;
  while (session.in.size() - offset >= kHeaderBytes) {
    PduHeader header = decodeHeader(session.in.data() + offset);
    if (header.commandLength < kHeaderBytes || header.commandLength > kMaxPduBytes) {
      // Framing is lost: nothing after this point can be trusted.
      appendPdu(session.out, kGenericNack, kStatusInvalidCommandLength, header.sequenceNumber, nullptr, 0);
      ++counters_.genericNackSent;
      session.closeWhenFlushed = true;
      offset = session.in.size();
      break;
    }
    if (session.in.size() - offset < header.commandLength) break;
    handlePdu(session, header, session.in.data() + offset + kHeaderBytes, header.commandLength - kHeaderBytes);
    offset += header.commandLength;
  }
  session.in.erase(session.in.begin(), session.in.begin() + static_cast<std::ptrdiff_t>(offset));
  writeSession(session);
}

void SmscServer::writeSession(Session& session) {
  if (session.fd < 0) return;
  if (session.silent && session.out.size() > session.outKept) session.out.resize(session.outKept);
  if (session.tls != nullptr && !session.tlsReady && !advanceHandshake(session)) return;
  while (session.outSent < session.out.size()) {
    ssize_t sent = transmit(session, session.out.data() + session.outSent, session.out.size() - session.outSent);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      closeSession(session, "write failed");
      return;
    }
    session.outSent += static_cast<size_t>(sent);
  }
  if (session.outSent == session.out.size()) {
    session.out.clear();
    session.outSent = 0;
    session.outKept = 0;
    if (session.closeWhenFlushed) {
      closeSession(session, "closed after its last answer");
      return;
    }
  }
  setWriteInterest(session.fd, epollTag(kTagSession, session.id), session.wantWrite, !session.out.empty());
}

void SmscServer::setWriteInterest(int fd, uint64_t tag, bool& wantWrite, bool want) {
  if (wantWrite == want) return;
  epoll_event event{};
  event.events = want ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
  event.data.u64 = tag;
  epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event);
  wantWrite = want;
}

ssize_t SmscServer::receive(Session& session, uint8_t* buffer, size_t length) {
  if (session.tls == nullptr) return recv(session.fd, buffer, length, 0);
  ERR_clear_error();
  errno = 0;
  const int got = SSL_read(session.tls, buffer, static_cast<int>(length));
  if (got > 0) return got;
  switch (SSL_get_error(session.tls, got)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    default:
      // Dropped without close_notify reads as a close, like a plain connection's end.
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return 0;
      errno = EIO;
      return -1;
  }
}

ssize_t SmscServer::transmit(Session& session, const uint8_t* buffer, size_t length) {
  if (session.tls == nullptr) return send(session.fd, buffer, length, MSG_NOSIGNAL);
  ERR_clear_error();
  const int sent = SSL_write(session.tls, buffer, static_cast<int>(length));
  if (sent > 0) return sent;
  const int kind = SSL_get_error(session.tls, sent);
  errno = kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE ? EAGAIN : EPIPE;
  return -1;
}

bool SmscServer::advanceHandshake(Session& session) {
  ERR_clear_error();
  const int result = SSL_do_handshake(session.tls);
  if (result == 1) {
    session.tlsReady = true;
    return true;
  }
  const int kind = SSL_get_error(session.tls, result);
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
    setWriteInterest(session.fd, epollTag(kTagSession, session.id), session.wantWrite, kind == SSL_ERROR_WANT_WRITE);
    return false;
  }
  const std::string reason = "TLS handshake failed: " + openSSLReason();
  closeSession(session, reason.c_str());
  return false;
}

void SmscServer::closeSession(Session& session, const char* reason) {
  if (session.fd < 0) return;
  if (session.tls != nullptr) {
    if (session.tlsReady) SSL_shutdown(session.tls);  // best effort close_notify, never waited for
    SSL_free(session.tls);
    session.tls = nullptr;
  }
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, session.fd, nullptr);
  close(session.fd);
  session.fd = -1;
  session.mode = BindMode::kNone;
  closedSessions_.push_back(session.id);
  if (record_.enabled()) {
    record_.write({{"time_us", wallClockUs()}, {"session", session.id}, {"event", "closed"}, {"reason", reason}});
  }
}

void SmscServer::reapSessions() {
  for (uint64_t id : closedSessions_) sessions_.erase(id);
  closedSessions_.clear();
}

void SmscServer::record(const Session& session, const PduHeader& header, nlohmann::json fields) {
  if (!record_.enabled()) return;
  fields["time_us"] = wallClockUs();
  fields["session"] = session.id;
  fields["system_id"] = session.systemId;
  fields["command"] = commandName(header.commandId);
  fields["command_id"] = header.commandId;
  fields["command_status"] = header.commandStatus;
  fields["sequence_number"] = header.sequenceNumber;
  record_.write(fields);
}

void SmscServer::handlePdu(Session& session, const PduHeader& header, const uint8_t* body, size_t bodyLength) {
  switch (header.commandId) {
    case kBindReceiver:
    case kBindTransmitter:
    case kBindTransceiver:
      handleBind(session, header, body, bodyLength);
      return;
    case kSubmitSm:
      handleSubmit(session, header, body, bodyLength);
      return;
    case kDeliverSm | kResponseBit:
      handleDeliverResp(session, header);
      return;
    case kEnquireLink:
      ++counters_.enquireLinkReceived;
      record(session, header, nlohmann::json::object());
      appendPdu(session.out, kEnquireLink | kResponseBit, kStatusOk, header.sequenceNumber, nullptr, 0);
      return;
    case kEnquireLink | kResponseBit:
      ++counters_.enquireLinkRespReceived;
      record(session, header, nlohmann::json::object());
      return;
    case kUnbind:
      ++counters_.unbindReceived;
      record(session, header, nlohmann::json::object());
      appendPdu(session.out, kUnbind | kResponseBit, kStatusOk, header.sequenceNumber, nullptr, 0);
      session.mode = BindMode::kNone;
      session.closeWhenFlushed = true;
      return;
    case kUnbind | kResponseBit:
      record(session, header, nlohmann::json::object());
      session.closeWhenFlushed = true;
      return;
    case kGenericNack:
      ++counters_.genericNackReceived;
      record(session, header, nlohmann::json::object());
      return;
    default:
      record(session, header, nlohmann::json::object());
      // Unknown responses are dropped; an unknown request must get an answer or its sender waits.
      if ((header.commandId & kResponseBit) == 0) {
        appendPdu(session.out, kGenericNack, kStatusInvalidCommandId, header.sequenceNumber, nullptr, 0);
        ++counters_.genericNackSent;
      }
      return;
  }
}

void SmscServer::handleBind(Session& session, const PduHeader& header, const uint8_t* body, size_t bodyLength) {
  BindRequest bind;
  if (!decodeBind(body, bodyLength, bind)) {
    record(session, header, {{"malformed", true}});
    appendPdu(session.out, kGenericNack, kStatusInvalidCommandLength, header.sequenceNumber, nullptr, 0);
    ++counters_.genericNackSent;
    return;
  }
  uint32_t status = kStatusOk;
  if (session.mode != BindMode::kNone) {
    status = kStatusAlreadyBound;
  } else if (behaviour_.bindStatus != 0) {
    status = behaviour_.bindStatus;
  } else if (!behaviour_.anyAccount) {
    auto account = options_.accounts.find(bind.systemId);
    if (account == options_.accounts.end()) {
      status = kStatusInvalidSystemId;
    } else if (account->second != bind.password) {
      status = kStatusInvalidPassword;
    }
  }
  bool answered = behaviour_.bindAnswer;
  record(session, header,
         {{"bind_system_id", bind.systemId}, {"system_type", bind.systemType},
          {"interface_version", bind.interfaceVersion}, {"answered", answered}, {"answer_status", status}});
  if (!answered) {
    ++counters_.bindsUnanswered;
    return;
  }
  appendStringResponse(session.out, header.commandId | kResponseBit, status, header.sequenceNumber, "smsc_sim");
  if (status != kStatusOk) {
    ++counters_.bindsRefused;
    return;
  }
  ++counters_.bindsAccepted;
  session.systemId = bind.systemId;
  session.mode = header.commandId == kBindTransmitter ? BindMode::kTransmitter
                 : header.commandId == kBindReceiver  ? BindMode::kReceiver
                                                      : BindMode::kTransceiver;
  session.lastEnquireLinkUs = steadyUs();
  if (session.mode == BindMode::kTransmitter) return;
  auto waiting = waitingReceipts_.find(session.systemId);
  if (waiting == waitingReceipts_.end()) return;
  std::deque<std::shared_ptr<PendingReceipt>> receipts = std::move(waiting->second);
  waitingReceipts_.erase(waiting);
  for (const auto& receipt : receipts) deliverReceipt(receipt);
}

std::string SmscServer::nextMessageId() {
  char text[24];
  std::snprintf(text, sizeof text, "%010llX", static_cast<unsigned long long>(nextMessageNumber_++));
  return text;
}

void SmscServer::handleSubmit(Session& session, const PduHeader& header, const uint8_t* body, size_t bodyLength) {
  ShortMessage submitted;
  if (!decodeShortMessage(body, bodyLength, submitted)) {
    record(session, header, {{"malformed", true}});
    appendPdu(session.out, kGenericNack, kStatusInvalidCommandLength, header.sequenceNumber, nullptr, 0);
    ++counters_.genericNackSent;
    return;
  }
  ++counters_.submitSmReceived;
  ++session.submitsUnanswered;
  session.maxSubmitsUnanswered = std::max(session.maxSubmitsUnanswered, session.submitsUnanswered);
  counters_.maxOutstandingSubmits = std::max(counters_.maxOutstandingSubmits, session.submitsUnanswered);
  SubmitAnswer answer;
  answer.sequenceNumber = header.sequenceNumber;
  if (session.mode != BindMode::kTransmitter && session.mode != BindMode::kTransceiver) {
    answer.status = kStatusInvalidBindStatus;
  } else if (throttles(session)) {
    answer.status = behaviour_.throttleStatus;
    ++counters_.submitSmThrottled;
  } else {
    answer.status = behaviour_.submitStatus;
  }
  if (answer.status == kStatusOk) answer.messageId = nextMessageId();
  bool answered = behaviour_.submitAnswer;
  if (record_.enabled()) {
    nlohmann::json fields = {
        {"source_addr", submitted.sourceAddr},
        {"destination_addr", submitted.destinationAddr},
        {"esm_class", submitted.esmClass},
        {"data_coding", submitted.dataCoding},
        {"registered_delivery", submitted.registeredDelivery},
        {"short_message", std::string(submitted.shortMessage.begin(), submitted.shortMessage.end())},
        {"short_message_hex", hexOf(submitted.shortMessage)},
        {"tlvs", tlvsJson(submitted.tlvs)},
        {"answered", answered},
        {"answer_status", answer.status},
        {"message_id", answer.messageId}};
    if (submitted.dataCoding == 0) {
      // null: the bytes are not GSM 7-bit text (of the kind --gsm7-packed says).
      std::string text;
      fields["text_gsm7"] = gsm7TextOf(submitted.shortMessage, submitted.esmClass, options_.gsm7Packed, text)
                                ? nlohmann::json(text)
                                : nlohmann::json(nullptr);
    }
    record(session, header, std::move(fields));
  }
  if (!answered) return;
  if (answer.status == kStatusOk && wantsReceipt(submitted.registeredDelivery, behaviour_.dlrState)) {
    auto receipt = std::make_shared<PendingReceipt>();
    receipt->systemId = session.systemId;
    receipt->submitted = std::move(submitted);
    receipt->submitTimeUs = wallClockUs();
    receipt->messageId = answer.messageId;
    receipt->statWord = behaviour_.dlrState;
    receipt->errorCode = behaviour_.dlrErr;
    receipt->withTlvs = behaviour_.dlrTlvs;
    answer.receipt = std::move(receipt);
  }
  if (behaviour_.submitDelayMs == 0) {
    emitSubmitAnswer(session, std::move(answer));
    return;
  }
  uint64_t id = session.id;
  auto shared = std::make_shared<SubmitAnswer>(std::move(answer));
  schedule(behaviour_.submitDelayMs, [this, id, shared] {
    auto found = sessions_.find(id);
    if (found == sessions_.end() || found->second.fd < 0) return;
    emitSubmitAnswer(found->second, std::move(*shared));
    writeSession(found->second);
  });
}

bool SmscServer::throttles(Session& session) {
  const uint64_t second = wallClockUs() / 1000000;
  if (second != session.rateSecond) {
    session.rateSecond = second;
    session.submitsThisSecond = 0;
  }
  ++session.submitsThisSecond;
  ++session.submitsSeen;
  if (behaviour_.throttleAbovePerS > 0 && session.submitsThisSecond > behaviour_.throttleAbovePerS) return true;
  // Evenly spread: the n-th submission is throttled when it carries the running share past a whole one.
  const double share = behaviour_.throttleFraction;
  return share > 0 && static_cast<uint64_t>(static_cast<double>(session.submitsSeen) * share) >
                          static_cast<uint64_t>(static_cast<double>(session.submitsSeen - 1) * share);
}

void SmscServer::emitSubmitAnswer(Session& session, SubmitAnswer answer) {
  if (behaviour_.submitReverseWindow <= 1) {
    writeSubmitAnswer(session, answer);
    return;
  }
  session.held.push_back(std::move(answer));
  if (session.held.size() >= behaviour_.submitReverseWindow) {
    releaseHeld(session);
    return;
  }
  if (session.held.size() == 1) {
    uint64_t id = session.id;
    uint64_t generation = session.heldGeneration;
    schedule(kHeldFlushMs, [this, id, generation] {
      auto found = sessions_.find(id);
      if (found == sessions_.end() || found->second.fd < 0 || found->second.heldGeneration != generation) return;
      releaseHeld(found->second);
      writeSession(found->second);
    });
  }
}

void SmscServer::releaseHeld(Session& session) {
  std::vector<SubmitAnswer> held = std::move(session.held);
  session.held.clear();
  ++session.heldGeneration;
  for (auto answer = held.rbegin(); answer != held.rend(); ++answer) writeSubmitAnswer(session, *answer);
}

void SmscServer::writeSubmitAnswer(Session& session, const SubmitAnswer& answer) {
  appendStringResponse(session.out, kSubmitSm | kResponseBit, answer.status, answer.sequenceNumber, answer.messageId);
  ++counters_.submitSmRespSent;
  if (session.submitsUnanswered > 0) --session.submitsUnanswered;
  if (!answer.receipt) return;
  if (behaviour_.dlrDelayMs == 0) {
    deliverReceipt(answer.receipt);
    return;
  }
  std::shared_ptr<PendingReceipt> receipt = answer.receipt;
  schedule(behaviour_.dlrDelayMs, [this, receipt] { deliverReceipt(receipt); });
}

SmscServer::Session* SmscServer::pickReceiver(const std::string& systemId) {
  std::vector<Session*> candidates;
  for (auto& [id, session] : sessions_) {
    bool receives = session.mode == BindMode::kReceiver || session.mode == BindMode::kTransceiver;
    if (receives && session.fd >= 0 && !session.closeWhenFlushed && !session.silent &&
        (systemId.empty() || session.systemId == systemId)) {
      candidates.push_back(&session);
    }
  }
  if (candidates.empty()) return nullptr;
  std::sort(candidates.begin(), candidates.end(), [](Session* a, Session* b) { return a->id < b->id; });
  return candidates[receiverTurn_++ % candidates.size()];
}

void SmscServer::deliverReceipt(const std::shared_ptr<PendingReceipt>& receipt) {
  Session* session = pickReceiver(receipt->systemId);
  if (session == nullptr) {
    // Kept until a receiver of the account binds, as an SMSC keeps undelivered receipts.
    waitingReceipts_[receipt->systemId].push_back(receipt);
    return;
  }
  ReceiptSpec spec;
  spec.messageId = receipt->messageId;
  spec.submitTimeUs = receipt->submitTimeUs;
  spec.doneTimeUs = wallClockUs();
  spec.statWord = receipt->statWord;
  spec.errorCode = receipt->errorCode;
  spec.withTlvs = receipt->withTlvs;
  sendDeliver(*session, buildReceipt(receipt->submitted, spec), "receipt", receipt->messageId);
  ++counters_.receiptsSent;
  writeSession(*session);
}

uint32_t SmscServer::sendDeliver(Session& session, const ShortMessage& message, const std::string& kind,
                                 const std::string& messageId) {
  Bytes body;
  encodeShortMessage(message, body);
  uint32_t sequence = session.nextSequence++;
  appendPdu(session.out, kDeliverSm, kStatusOk, sequence, body.data(), body.size());
  session.outstanding[sequence] = OutstandingDeliver{steadyUs(), kind, messageId};
  return sequence;
}

void SmscServer::sendRequest(Session& session, uint32_t commandId) {
  appendPdu(session.out, commandId, kStatusOk, session.nextSequence++, nullptr, 0);
}

void SmscServer::handleDeliverResp(Session& session, const PduHeader& header) {
  ++counters_.deliverSmRespReceived;
  nlohmann::json fields = nlohmann::json::object();
  auto found = session.outstanding.find(header.sequenceNumber);
  if (found != session.outstanding.end()) {
    fields["kind"] = found->second.kind;
    fields["message_id"] = found->second.messageId;
    fields["latency_us"] = steadyUs() - found->second.sentUs;
    session.outstanding.erase(found);
  } else {
    fields["kind"] = "unexpected";
  }
  record(session, header, std::move(fields));
}

void SmscServer::schedule(uint64_t delayMs, std::function<void()> action) {
  timers_.push_back(Timer{steadyUs() + delayMs * 1000, timerOrder_++, std::move(action)});
  std::push_heap(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
    return a.dueUs != b.dueUs ? a.dueUs > b.dueUs : a.order > b.order;
  });
}

void SmscServer::runDueTimers() {
  auto later = [](const Timer& a, const Timer& b) { return a.dueUs != b.dueUs ? a.dueUs > b.dueUs : a.order > b.order; };
  uint64_t now = steadyUs();
  while (!timers_.empty() && timers_.front().dueUs <= now) {
    std::pop_heap(timers_.begin(), timers_.end(), later);
    std::function<void()> action = std::move(timers_.back().action);
    timers_.pop_back();
    action();
  }
}

void SmscServer::housekeeping() {
  uint64_t now = steadyUs();
  uint64_t intervalUs = uint64_t{behaviour_.enquireLinkIntervalMs} * 1000;
  if (intervalUs > 0) {
    std::vector<uint64_t> due;
    for (auto& [id, session] : sessions_) {
      if (session.fd >= 0 && session.mode != BindMode::kNone && !session.silent &&
          now - session.lastEnquireLinkUs >= intervalUs) {
        due.push_back(id);
      }
    }
    for (uint64_t id : due) {
      Session& session = sessions_.at(id);
      session.lastEnquireLinkUs = now;
      sendRequest(session, kEnquireLink);
      ++counters_.enquireLinkSent;
      writeSession(session);
    }
  }
  if (options_.rateIntervalMs == 0 || now - lastRateLineUs_ < uint64_t{options_.rateIntervalMs} * 1000) return;
  double seconds = static_cast<double>(now - lastRateLineUs_) / 1e6;
  auto rate = [seconds](uint64_t current, uint64_t previous) {
    return static_cast<unsigned long long>(static_cast<double>(current - previous) / seconds + 0.5);
  };
  std::printf("smsc_sim rate: sessions=%zu submit_sm/s=%llu deliver_sm/s=%llu deliver_sm_resp/s=%llu "
              "total submit_sm=%llu receipts=%llu mo=%llu\n",
              sessions_.size(), rate(counters_.submitSmReceived, lastRateCounters_.submitSmReceived),
              rate(counters_.receiptsSent + counters_.moSent, lastRateCounters_.receiptsSent + lastRateCounters_.moSent),
              rate(counters_.deliverSmRespReceived, lastRateCounters_.deliverSmRespReceived),
              static_cast<unsigned long long>(counters_.submitSmReceived),
              static_cast<unsigned long long>(counters_.receiptsSent), static_cast<unsigned long long>(counters_.moSent));
  std::fflush(stdout);
  lastRateCounters_ = counters_;
  lastRateLineUs_ = now;
}

}  // namespace smsc_sim
