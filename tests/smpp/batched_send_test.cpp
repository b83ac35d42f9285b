// Batched output on one session: PDUs queued together leave in one write and arrive whole and in
// order; many threads sending at once never interleave two PDUs on the stream, every sender learns
// its own PDU's fate, and a closed session refuses to queue.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "smpp/send_pdu.h"
#include "smpp/session_pair.h"

namespace {

using BatchedSend = SessionPair;

TEST_F(BatchedSend, QueuedPDUsLeaveInOneWriteWholeAndInOrder) {
  const std::vector<uint8_t> body(30, 0x5A);
  const std::vector<uint32_t> commands{kEnquireLinkResp, kDeliverSMResp, kGenericNack, kSubmitSM};
  for (uint32_t i = 0; i < commands.size(); ++i) {
    ASSERT_TRUE(queuePDU(session, 100 + i, commands[i], 0, body.data(), i * 10, nullptr));
  }
  EXPECT_EQ(session.outputWrites.load(), 0u);  // nothing leaves before the flush
  flushOutput(session);
  EXPECT_EQ(session.outputWrites.load(), 1u);

  for (uint32_t i = 0; i < commands.size(); ++i) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(peerReadPDU(bytes)) << i;
    const PDUHeader header = readHeader(bytes.data());
    EXPECT_EQ(header.commandId, commands[i]);
    EXPECT_EQ(header.sequenceNumber, 100 + i);
    EXPECT_EQ(header.commandLength, kHeaderBytes + i * 10);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + kHeaderBytes, bytes.end()),
              std::vector<uint8_t>(i * 10, 0x5A));
  }
}

TEST_F(BatchedSend, ConcurrentSendersNeverInterleaveAndEachLearnsItsOutcome) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 300;
  // The peer drains as the senders write, checking each PDU's body against its sender's mark.
  std::map<uint8_t, uint32_t> nextSequence;  // per sender: the sequence numbers come in its order
  int received = 0;
  bool intact = true;
  std::thread reader([&] {
    for (int i = 0; i < kThreads * kPerThread; ++i) {
      std::vector<uint8_t> bytes;
      if (!peerReadPDU(bytes)) {
        intact = false;
        return;
      }
      const PDUHeader header = readHeader(bytes.data());
      const uint8_t mark = static_cast<uint8_t>(header.sequenceNumber >> 16);
      for (size_t b = kHeaderBytes; b < bytes.size(); ++b) intact = intact && bytes[b] == mark;
      intact = intact && bytes.size() == kHeaderBytes + 20u + mark;
      intact = intact && (header.sequenceNumber & 0xFFFF) == nextSequence[mark];
      nextSequence[mark] += 1;
      ++received;
    }
  });
  std::atomic<int> succeeded{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      const uint8_t mark = static_cast<uint8_t>(t + 1);
      const std::vector<uint8_t> body(20 + mark, mark);
      for (uint32_t n = 0; n < kPerThread; ++n) {
        const uint32_t sequence = (static_cast<uint32_t>(mark) << 16) | n;
        if (sendPDU(session, sequence, kDeliverSMResp, 0, body.data(), static_cast<uint32_t>(body.size()))) {
          succeeded += 1;
        }
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  reader.join();
  EXPECT_TRUE(intact);
  EXPECT_EQ(received, kThreads * kPerThread);
  EXPECT_EQ(succeeded, kThreads * kPerThread);
  EXPECT_FALSE(session.connection.closed);
  EXPECT_LE(session.outputWrites.load(), static_cast<uint64_t>(kThreads * kPerThread));
}

TEST_F(BatchedSend, ClosedSessionRefusesAndQueuedPDUsFail) {
  int outcome = 99;
  ASSERT_TRUE(queuePDU(session, 1, kEnquireLink, 0, nullptr, 0, &outcome));
  EXPECT_EQ(outcome, kSendQueued);
  session.close();
  flushOutput(session);
  EXPECT_EQ(outcome, kSendFailed);  // queued before the close, never written
  EXPECT_FALSE(queuePDU(session, 2, kEnquireLink, 0, nullptr, 0, nullptr));
  EXPECT_FALSE(sendPDU(session, 3, kEnquireLink, 0, nullptr, 0));
}

}  // namespace
