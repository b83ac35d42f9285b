// The simulator's server loop over a raw socket: framing across reads and refusal of broken frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "smsc_sim/smsc_server.h"

namespace smsc_sim {
namespace {

class RunningServer {
 public:
  RunningServer() {
    ServerOptions options;
    options.smppPort = 0;
    options.controlEnabled = false;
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

Bytes bindTransmitter(uint32_t sequence) {
  const uint8_t body[] = {'s', 'y', 's', 0, 'p', 'w', 0, 0, 0x34, 0, 0, 0};
  Bytes pdu;
  appendPdu(pdu, kBindTransmitter, 0, sequence, body, sizeof body);
  return pdu;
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

}  // namespace
}  // namespace smsc_sim
