// The simulator's server loop over a raw socket: framing across reads, refusal of broken frames and
// the stalled session of the control port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "smsc_sim/smsc_server.h"

namespace smsc_sim {
namespace {

class RunningServer {
 public:
  explicit RunningServer(bool withControl = false) {
    ServerOptions options;
    options.smppPort = 0;
    options.controlEnabled = withControl;
    options.rateIntervalMs = 0;
    options.accounts["sys"] = "pw";
    server_ = std::make_unique<SmscServer>(options);
    std::string error;
    EXPECT_TRUE(server_->open(error)) << error;
    thread_ = std::thread([this] { server_->run(); });
  }
  ~RunningServer() {
    server_->stop();
    thread_.join();
  }
  uint16_t port() const { return server_->smppPort(); }
  uint16_t controlPort() const { return server_->controlPort(); }

 private:
  std::unique_ptr<SmscServer> server_;
  std::thread thread_;
};

int connectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Reads one whole PDU, or an empty buffer when the peer closes or nothing comes within 2 s.
Bytes readPdu(int fd) {
  Bytes pdu;
  size_t wanted = kHeaderBytes;
  while (pdu.size() < wanted) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 2000) != 1) return {};
    uint8_t byte;
    if (recv(fd, &byte, 1, 0) != 1) return {};
    pdu.push_back(byte);
    if (pdu.size() == kHeaderBytes) wanted = decodeHeader(pdu.data()).commandLength;
  }
  return pdu;
}

Bytes bindTransmitter(uint32_t sequence, uint32_t commandId = kBindTransmitter) {
  const uint8_t body[] = {'s', 'y', 's', 0, 'p', 'w', 0, 0, 0x34, 0, 0, 0};
  Bytes pdu;
  appendPdu(pdu, commandId, 0, sequence, body, sizeof body);
  return pdu;
}

// One POST to the control port; the status code, or 0 when no answer came.
int controlPost(uint16_t port, const std::string& path, const std::string& body) {
  int fd = connectTo(port);
  const std::string request = "POST " + path +
                              " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string response;
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 2000) != 1) break;
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    response.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return response.size() > 12 ? std::atoi(response.c_str() + 9) : 0;
}

// Bytes that arrive on `fd` until it has been quiet for `quietMs`.
Bytes readUntilQuiet(int fd, int quietMs) {
  Bytes got;
  uint8_t buffer[256];
  pollfd ready{fd, POLLIN, 0};
  while (poll(&ready, 1, quietMs) == 1) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

TEST(SmscSimServer, PdusSplitAcrossReadsAreAnsweredInOrder) {
  RunningServer server;
  int fd = connectTo(server.port());
  Bytes stream = bindTransmitter(1);
  appendPdu(stream, kEnquireLink, 0, 2, nullptr, 0);
  // One byte per write, so the server sees every possible split of a header and a body.
  for (uint8_t byte : stream) {
    ASSERT_EQ(send(fd, &byte, 1, 0), 1);
  }
  Bytes bindResp = readPdu(fd);
  ASSERT_FALSE(bindResp.empty());
  PduHeader header = decodeHeader(bindResp.data());
  EXPECT_EQ(header.commandId, kBindTransmitter | kResponseBit);
  EXPECT_EQ(header.commandStatus, kStatusOk);
  EXPECT_EQ(header.sequenceNumber, 1u);
  Bytes linkResp = readPdu(fd);
  ASSERT_EQ(linkResp.size(), kHeaderBytes);
  EXPECT_EQ(decodeHeader(linkResp.data()).commandId, kEnquireLink | kResponseBit);
  EXPECT_EQ(decodeHeader(linkResp.data()).sequenceNumber, 2u);
  close(fd);
}

TEST(SmscSimServer, ImpossibleLengthsGetGenericNackAndTheLinkCloses) {
  for (uint32_t length : {uint32_t{8}, uint32_t{kMaxPduBytes + 1}}) {
    RunningServer server;
    int fd = connectTo(server.port());
    Bytes pdu;
    appendPdu(pdu, kEnquireLink, 0, 9, nullptr, 0);
    pdu[0] = static_cast<uint8_t>(length >> 24);
    pdu[1] = static_cast<uint8_t>(length >> 16);
    pdu[2] = static_cast<uint8_t>(length >> 8);
    pdu[3] = static_cast<uint8_t>(length);
    ASSERT_EQ(send(fd, pdu.data(), pdu.size(), 0), static_cast<ssize_t>(pdu.size()));
    Bytes nack = readPdu(fd);
    ASSERT_EQ(nack.size(), kHeaderBytes) << length;
    EXPECT_EQ(decodeHeader(nack.data()).commandId, kGenericNack);
    EXPECT_EQ(decodeHeader(nack.data()).commandStatus, kStatusInvalidCommandLength);
    EXPECT_TRUE(readPdu(fd).empty()) << "link still open after length " << length;
    close(fd);
  }
}

// POST /stall sends the first bytes of a longer deliver_sm and nothing after them: not the answer to
// the peer's enquire_link, not an injected MO, whatever part of the PDU was cut.
TEST(SmscSimServer, StalledSessionSendsThePartialPduAndThenNothing) {
  for (size_t cut : {size_t{7}, size_t{16}}) {
    SCOPED_TRACE(cut);
    RunningServer server(true);
    int fd = connectTo(server.port());
    const Bytes bind = bindTransmitter(1, kBindReceiver);
    ASSERT_EQ(send(fd, bind.data(), bind.size(), 0), static_cast<ssize_t>(bind.size()));
    ASSERT_FALSE(readPdu(fd).empty());

    EXPECT_EQ(controlPost(server.controlPort(), "/stall", R"({"system_id":"sys","mode":"transmitter"})"),
              409);
    EXPECT_EQ(controlPost(server.controlPort(), "/stall", R"({"system_id":"sys","bytes":64})"), 400);
    ASSERT_EQ(controlPost(server.controlPort(), "/stall",
                          R"({"system_id":"sys","mode":"receiver","bytes":)" + std::to_string(cut) + "}"),
              200);
    const Bytes partial = readUntilQuiet(fd, 300);
    ASSERT_EQ(partial.size(), cut);
    if (cut >= kHeaderBytes) {
      EXPECT_EQ(decodeHeader(partial.data()).commandId, kDeliverSm);
      EXPECT_EQ(decodeHeader(partial.data()).commandLength, 64u);
    }

    Bytes link;
    appendPdu(link, kEnquireLink, 0, 2, nullptr, 0);
    ASSERT_EQ(send(fd, link.data(), link.size(), 0), static_cast<ssize_t>(link.size()));
    EXPECT_EQ(controlPost(server.controlPort(), "/mo",
                          R"({"system_id":"sys","source_addr":"1","destination_addr":"2","text":"x"})"),
              409);
    EXPECT_TRUE(readUntilQuiet(fd, 300).empty());
    close(fd);
  }
}

}  // namespace
}  // namespace smsc_sim
