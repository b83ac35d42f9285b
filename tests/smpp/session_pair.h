// Test fixture: a session on one end of a connected socket pair, the test playing the peer.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "smpp/pdu.h"
#include "smpp/smpp_session.h"

inline std::vector<uint8_t> pdu(uint32_t length, uint32_t commandId, uint32_t sequence, uint8_t fill = 0xAB) {
  std::vector<uint8_t> bytes(length >= kHeaderBytes ? length : kHeaderBytes, fill);
  writeHeader(bytes.data(), PDUHeader{length, commandId, 0, sequence});
  return bytes;
}

// Fixture: a session on one end of a socket pair; the test plays the peer.
class SessionPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    session.attachSocket(fds[0]);
    session.connection.connectState = kConnected;
    peer = fds[1];
  }
  void TearDown() override {
    if (peer != -1) ::close(peer);
  }

  void peerWrite(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(peer, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }

  // readPDU until a PDU comes out, the connection closes or 2 s pass.
  bool readWithin() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      if (session.readPDU()) return true;
      if (session.connection.closed) return false;
      pollfd p{session.connection.fd, POLLIN, 0};
      poll(&p, 1, 10);
    }
    return false;
  }

  // Reads one whole PDU from the peer end; false after 2 s.
  bool peerReadPDU(std::vector<uint8_t>& bytes) {
    bytes.assign(kHeaderBytes, 0);
    if (!peerReadExact(bytes.data(), kHeaderBytes)) return false;
    const PDUHeader header = readHeader(bytes.data());
    if (header.commandLength < kHeaderBytes) return false;
    bytes.resize(header.commandLength);
    return peerReadExact(bytes.data() + kHeaderBytes, header.commandLength - kHeaderBytes);
  }

  bool peerReadHeader(PDUHeader& header) {
    std::vector<uint8_t> bytes;
    if (!peerReadPDU(bytes)) return false;
    header = readHeader(bytes.data());
    return true;
  }

  bool peerReadExact(uint8_t* out, size_t length) {
    size_t done = 0;
    while (done < length) {
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return false;
      const ssize_t n = ::read(peer, out + done, length - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  SMPPSessionClient session;
  int peer = -1;
};
