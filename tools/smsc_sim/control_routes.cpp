// The control port of the simulator: connection handling and the routes that inject messages,
// change behaviour, act on sessions and report counters. Runs on the server loop thread.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log/wall_clock.h"
#include "smsc_sim/deliver_builder.h"
#include "smsc_sim/smsc_server.h"

namespace smsc_sim {
namespace {

const char* modeName(int mode) {
  static const char* const kNames[] = {"none", "transmitter", "receiver", "transceiver"};
  return kNames[mode];
}

nlohmann::json errorJson(const std::string& text) { return {{"error", text}}; }

bool hexToBytes(const std::string& text, Bytes& out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = nibble(text[i]);
    int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return true;
}

}  // namespace

void SmscServer::acceptControl() {
  for (;;) {
    int fd = accept4(controlListenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    controls_[fd].fd = fd;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = epollTag(kTagControl, static_cast<uint64_t>(fd));
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
  }
}

void SmscServer::closeControl(int fd) {
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  controls_.erase(fd);
}

void SmscServer::readControl(ControlConnection& connection) {
  char buffer[16 * 1024];
  ssize_t got = recv(connection.fd, buffer, sizeof buffer, 0);
  if (got <= 0) {
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    closeControl(connection.fd);
    return;
  }
  if (!connection.out.empty()) return;  // one request per connection; the answer is on its way
  connection.in.append(buffer, static_cast<size_t>(got));
  ControlRequest request;
  ParseResult parsed = parseControlRequest(connection.in, request);
  if (parsed == ParseResult::kIncomplete) return;
  if (parsed == ParseResult::kBad) {
    connection.out = controlResponse(400, errorJson("malformed HTTP request").dump());
  } else {
    auto [status, body] = handleControl(request);
    connection.out = controlResponse(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT;
  event.data.u64 = epollTag(kTagControl, static_cast<uint64_t>(connection.fd));
  epoll_ctl(epollFd_, EPOLL_CTL_MOD, connection.fd, &event);
  writeControl(connection);
}

void SmscServer::writeControl(ControlConnection& connection) {
  while (connection.outSent < connection.out.size()) {
    ssize_t sent = send(connection.fd, connection.out.data() + connection.outSent,
                        connection.out.size() - connection.outSent, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      break;
    }
    connection.outSent += static_cast<size_t>(sent);
  }
  if (!connection.out.empty()) closeControl(connection.fd);
}

std::pair<int, nlohmann::json> SmscServer::handleControl(const ControlRequest& request) {
  nlohmann::json body = nlohmann::json::object();
  if (!request.body.empty()) {
    body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return {400, errorJson("the body must be a JSON object")};
  }
  const std::string& path = request.path;
  if (request.method == "GET") {
    if (path == "/counters") return {200, countersJson()};
    if (path == "/sessions") return {200, sessionsJson()};
    if (path == "/behaviour") return {200, behaviourJson(behaviour_)};
    if (path == "/status") {
      return {200, {{"smpp_port", smppPort_}, {"counters", countersJson()}, {"sessions", sessionsJson()},
                    {"behaviour", behaviourJson(behaviour_)}}};
    }
  } else if (request.method == "POST") {
    if (path == "/behaviour") {
      std::string error;
      if (!applyBehaviour(behaviour_, body, error)) return {400, errorJson(error)};
      return {200, behaviourJson(behaviour_)};
    }
    if (path == "/mo") return injectMo(body);
    if (path == "/unbind") return actOnSessions(body, false);
    if (path == "/drop") return actOnSessions(body, true);
    if (path == "/stall") return stallSession(body);
  }
  return {404, errorJson("no route " + request.method + " " + path)};
}

std::pair<int, nlohmann::json> SmscServer::injectMo(const nlohmann::json& body) {
  MoSpec spec;
  std::string systemId;
  std::string encoding = "gsm";
  std::string udhHex;
  try {
    systemId = body.value("system_id", "");
    spec.sourceAddr = body.value("source_addr", "");
    spec.destinationAddr = body.value("destination_addr", "");
    spec.text = body.value("text", "");
    encoding = body.value("encoding", "gsm");
    udhHex = body.value("udh_hex", "");
  } catch (const nlohmann::json::exception&) {
    return {400, errorJson("system_id, source_addr, destination_addr, text, encoding and udh_hex are strings")};
  }
  if (encoding != "gsm" && encoding != "ucs2") return {400, errorJson("encoding is gsm or ucs2")};
  spec.ucs2 = encoding == "ucs2";
  if (!hexToBytes(udhHex, spec.userDataHeader)) return {400, errorJson("udh_hex is not hexadecimal")};
  std::string error;
  std::optional<ShortMessage> message = buildMo(spec, error);
  if (!message) return {400, errorJson(error)};
  Session* session = pickReceiver(systemId);
  if (session == nullptr) return {409, errorJson("no bound receiver or transceiver session for '" + systemId + "'")};
  uint32_t sequence = sendDeliver(*session, *message, "mo", "");
  ++counters_.moSent;
  uint64_t id = session->id;
  writeSession(*session);
  return {200, {{"session", id}, {"sequence_number", sequence}}};
}

std::pair<int, nlohmann::json> SmscServer::actOnSessions(const nlohmann::json& body, bool drop) {
  const nlohmann::json* wantedId = body.contains("session") ? &body["session"] : nullptr;
  const nlohmann::json* wantedSystem = body.contains("system_id") ? &body["system_id"] : nullptr;
  if ((wantedId && !wantedId->is_number_unsigned()) || (wantedSystem && !wantedSystem->is_string())) {
    return {400, errorJson("session is a number, system_id a string")};
  }
  nlohmann::json acted = nlohmann::json::array();
  for (auto& [id, session] : sessions_) {
    if (session.fd < 0) continue;
    if (wantedId && wantedId->get<uint64_t>() != id) continue;
    if (wantedSystem && wantedSystem->get<std::string>() != session.systemId) continue;
    if (drop) {
      closeSession(session, "dropped on command");
    } else {
      sendRequest(session, kUnbind);
      ++counters_.unbindSent;
      writeSession(session);
    }
    acted.push_back(id);
  }
  return {200, {{"sessions", acted}}};
}

std::pair<int, nlohmann::json> SmscServer::stallSession(const nlohmann::json& body) {
  constexpr uint32_t kAnnouncedLength = 64;  // a deliver_sm whose body never comes
  const nlohmann::json systemId = body.value("system_id", nlohmann::json());
  const nlohmann::json mode = body.value("mode", nlohmann::json("receiver"));
  const nlohmann::json bytes = body.value("bytes", nlohmann::json(kHeaderBytes));
  if (!systemId.is_string() || !mode.is_string() || !bytes.is_number_unsigned()) {
    return {400, errorJson("system_id and mode are strings, bytes a number")};
  }
  const uint64_t count = bytes.get<uint64_t>();
  if (count < 1 || count >= kAnnouncedLength) return {400, errorJson("bytes is from 1 to 63")};
  Session* chosen = nullptr;
  for (auto& [id, session] : sessions_) {
    if (session.fd < 0 || session.silent || session.systemId != systemId.get<std::string>()) continue;
    if (mode.get<std::string>() != modeName(static_cast<int>(session.mode))) continue;
    if (chosen == nullptr || id < chosen->id) chosen = &session;
  }
  if (chosen == nullptr) {
    return {409, errorJson("no bound " + mode.get<std::string>() + " session for '" +
                           systemId.get<std::string>() + "'")};
  }
  Bytes whole;
  const Bytes zeros(kAnnouncedLength - kHeaderBytes, 0);
  appendPdu(whole, kDeliverSm, kStatusOk, chosen->nextSequence++, zeros.data(), zeros.size());
  chosen->out.insert(chosen->out.end(), whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(count));
  chosen->silent = true;
  chosen->outKept = chosen->out.size();
  const uint64_t id = chosen->id;
  writeSession(*chosen);
  return {200, {{"session", id}, {"bytes_sent", count}, {"command_length", kAnnouncedLength}}};
}

nlohmann::json SmscServer::countersJson() const {
  const Counters& c = counters_;
  size_t open = 0;
  for (const auto& [id, session] : sessions_) open += session.fd >= 0 ? 1 : 0;
  size_t waiting = 0;
  for (const auto& [systemId, receipts] : waitingReceipts_) waiting += receipts.size();
  return {
      {"connections_accepted", c.connectionsAccepted}, {"sessions_open", open},
      {"binds_accepted", c.bindsAccepted},             {"binds_refused", c.bindsRefused},
      {"binds_unanswered", c.bindsUnanswered},         {"submit_sm_received", c.submitSmReceived},
      {"submit_sm_resp_sent", c.submitSmRespSent},     {"receipts_sent", c.receiptsSent},
      {"submit_sm_throttled", c.submitSmThrottled},    {"max_outstanding_submits", c.maxOutstandingSubmits},
      {"receipts_waiting", waiting},                   {"mo_sent", c.moSent},
      {"deliver_sm_resp_received", c.deliverSmRespReceived},
      {"enquire_link_received", c.enquireLinkReceived}, {"enquire_link_sent", c.enquireLinkSent},
      {"enquire_link_resp_received", c.enquireLinkRespReceived},
      {"unbind_received", c.unbindReceived},           {"unbind_sent", c.unbindSent},
      {"generic_nack_sent", c.genericNackSent},        {"generic_nack_received", c.genericNackReceived},
  };
}

nlohmann::json SmscServer::sessionsJson() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, session] : sessions_) {
    if (session.fd < 0) continue;
    list.push_back({{"session", id},
                    {"peer", session.peer},
                    {"system_id", session.systemId},
                    {"mode", modeName(static_cast<int>(session.mode))},
                    {"deliver_sm_outstanding", session.outstanding.size()},
                    {"submit_sm_outstanding", session.submitsUnanswered},
                    {"max_submit_sm_outstanding", session.maxSubmitsUnanswered},
                    {"silent", session.silent}});
  }
  return list;
}

}  // namespace smsc_sim
