// Framing, sending and keep-alive of a session over a real socket pair.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "smpp/send_pdu.h"
#include "smpp/sequence_number.h"
#include "smpp/session_pair.h"
#include "smpp/smpp_session.h"
#include "smpp/tcp_connect.h"
#include "support/loopback_listener.h"

namespace {

// The 16-byte enquire_link has no body; the 20-byte submit_sm_resp filled with 'x' carries 20 - 16
// = 4 body bytes. The test also expects a zero in the byte right after those four.
TEST_F(SessionPair, TwoPDUsInOneSegment) {
  std::vector<uint8_t> both = pdu(16, kEnquireLink, 7);
  const std::vector<uint8_t> second = pdu(20, kSubmitSMResp, 8, 'x');
  both.insert(both.end(), second.begin(), second.end());
  peerWrite(both);
  ASSERT_TRUE(readWithin());
  EXPECT_EQ(session.connection.commandId, kEnquireLink);
  EXPECT_EQ(session.connection.sequenceNumber, 7u);
  EXPECT_EQ(session.connection.bodyLength, 0u);
  ASSERT_TRUE(session.readPDU());  // already buffered: no socket read needed
  EXPECT_EQ(session.connection.commandId, kSubmitSMResp);
  EXPECT_EQ(session.connection.bodyLength, 4u);
  EXPECT_EQ(session.connection.body[3], 'x');
  EXPECT_EQ(session.connection.body[4], 0);
  // Both PDUs are out and the peer wrote nothing more, so a third call finds neither buffered
  // bytes nor socket data. It returns false rather than waiting.
  EXPECT_FALSE(session.readPDU());
}

// The cuts fall inside the header (5), exactly at its end (16) and one byte short of the whole
// (39). Each leaves a partial PDU, and the 24-byte body is 40 minus the 16-byte header.
TEST_F(SessionPair, PDUSplitAcrossSegments) {
  const std::vector<uint8_t> whole = pdu(40, kDeliverSM, 9, 'd');
  for (size_t cut : {size_t{5}, size_t{16}, size_t{39}}) {
    peerWrite(std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
    // Three repeated calls on a partial PDU must each return false at once. If readPDU blocked
    // here, the test would hang.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(session.readPDU());
    peerWrite(std::vector<uint8_t>(whole.begin() + cut, whole.end()));
    ASSERT_TRUE(readWithin()) << cut;
    EXPECT_EQ(session.connection.sequenceNumber, 9u);
    EXPECT_EQ(session.connection.bodyLength, 24u);
    EXPECT_FALSE(session.connection.pduPending);
  }
}

TEST_F(SessionPair, MoreWaitingThanTheReadBufferHoldsIsReadInTurn) {
  // An SMSC that sends a burst larger than the read buffer while nothing is buffered yet: the
  // session must take what fits instead of waiting for room that only a read would make.
  int bytes = 4 << 20;
  if (setsockopt(peer, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    GTEST_SKIP() << "a socket buffer above the read buffer needs CAP_NET_ADMIN";
  }
  // The PDU size does not divide into the buffer capacity. For example, a capacity of 600000 bytes
  // gives 600000 / 60000 + 8 = 18 PDUs, at least eight more than one buffer holds.
  constexpr uint32_t kLength = 60000;
  const uint32_t count = static_cast<uint32_t>(session.connection.readCapacity / kLength) + 8;
  std::vector<uint8_t> burst;
  for (uint32_t sequence = 1; sequence <= count; ++sequence) {
    const std::vector<uint8_t> one = pdu(kLength, kDeliverSM, sequence);
    burst.insert(burst.end(), one.begin(), one.end());
  }
  // peerWrite blocks until everything is written, and the session reads only after it returns. The
  // enlarged send buffer is what lets the whole burst sit in the kernel first.
  peerWrite(burst);
  // PDUs must come out in the order they were sent, one per extraction, across every refill of the
  // read buffer.
  for (uint32_t sequence = 1; sequence <= count; ++sequence) {
    ASSERT_TRUE(readWithin()) << "PDU " << sequence << " of " << count;
    EXPECT_EQ(session.connection.sequenceNumber, sequence);
  }
}

TEST_F(SessionPair, LargestLengthAcceptedAndOneMoreCloses) {
  // A PDU of the maximum length may not fit the socket buffer. A separate writer thread lets the
  // blocking write finish while readWithin drains the other end.
  std::thread writer([&] { peerWrite(pdu(kMaxCommandLength, kDeliverSM, 1)); });
  EXPECT_TRUE(readWithin());
  writer.join();
  EXPECT_EQ(session.connection.bodyLength, kMaxCommandLength - kHeaderBytes);
  EXPECT_FALSE(session.connection.closed);

  // This header-only PDU carries command id 0. It is valid framing and sits in front of the
  // oversized one.
  peerWrite(pdu(16, 0, 0));  // only the header is needed to refuse it
  std::vector<uint8_t> header(16);
  // A length one byte over the maximum is sent with no body at all, so the refusal has to rest on
  // the header alone.
  writeHeader(header.data(), PDUHeader{kMaxCommandLength + 1, kDeliverSM, 0, 2});
  peerWrite(header);
  EXPECT_TRUE(readWithin());  // the valid 16-byte PDU in front still comes out
  EXPECT_FALSE(readWithin());
  EXPECT_TRUE(session.connection.closed);
}

// Every length below the 16-byte header is impossible, including zero, so each one must close the
// session.
TEST_F(SessionPair, LengthBelowHeaderIsAFramingError) {
  for (uint32_t length : {0u, 1u, 15u}) {
    std::vector<uint8_t> header(16);
    writeHeader(header.data(), PDUHeader{length, kEnquireLink, 0, 3});
    // Clearing closed and readCount drops the previous case's held header bytes and state. Each
    // length is then judged on its own over the same socket.
    session.connection.closed = false;
    session.connection.readCount = 0;
    peerWrite(header);
    EXPECT_FALSE(readWithin()) << length;
    EXPECT_TRUE(session.connection.closed) << length;
  }
}

TEST_F(SessionPair, PeerCloseIsNoticed) {
  ::close(peer);
  // Marking the peer as already closed keeps TearDown from closing it a second time.
  peer = -1;
  EXPECT_FALSE(readWithin());
  EXPECT_TRUE(session.connection.closed);
  // peerClosed tells an orderly close by the other end apart from a session that closed itself.
  EXPECT_TRUE(session.connection.peerClosed);
}

// The odd sequence number shows the response echoes the request's number rather than taking a
// fresh one.
TEST_F(SessionPair, EnquireLinkAnsweredWithItsSequenceNumber) {
  peerWrite(pdu(16, kEnquireLink, 0x1234));
  ASSERT_TRUE(readWithin());
  ASSERT_TRUE(sendEmptyResponse(session, kEnquireLinkResp, session.connection.sequenceNumber));
  std::vector<uint8_t> answer(16);
  ASSERT_TRUE(peerReadExact(answer.data(), 16));
  const PDUHeader h = readHeader(answer.data());
  EXPECT_EQ(h.commandLength, 16u);
  EXPECT_EQ(h.commandId, kEnquireLinkResp);
  EXPECT_EQ(h.commandStatus, 0u);
  EXPECT_EQ(h.sequenceNumber, 0x1234u);
}

TEST_F(SessionPair, SendOnAFullSocketGivesUpAndLeavesTheSessionOpen) {
  int small = 4096;
  // With a 4 KiB send buffer filled by non-blocking sends until they fail, no further byte fits
  // until the peer reads, and the test peer never does.
  setsockopt(session.connection.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<uint8_t> filler(4096, 0);
  while (send(session.connection.fd, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sendLinkRequest(session, kEnquireLink));
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Between 50 ms and 1 s, the send gave up after a bounded wait instead of failing at once or
  // blocking. The session also stays open.
  EXPECT_GE(elapsedMs, 50);
  EXPECT_LT(elapsedMs, 1000);
  EXPECT_FALSE(session.connection.closed);
}

TEST_F(SessionPair, ClosedSessionWritesNothing) {
  session.close();
  EXPECT_EQ(session.connection.fd, -1);
  EXPECT_EQ(session.connection.connectState, kNotConnected);
  EXPECT_FALSE(sendLinkRequest(session, kEnquireLink));
  // The sequence starts at 99 so the test can see it reset to 0 when the encode fails.
  uint32_t sequence = 99;
  SubmitSMParams params;
  bool windowClosed = false;
  EXPECT_FALSE(encodeSubmitSM(session, params, sequence, nullptr, 0, &windowClosed));
  EXPECT_TRUE(windowClosed);  // no number is even taken on a closed session
  EXPECT_EQ(session.unsettledSubmitCount(), 0u);
  // The closed session leaves the sequence at 0, registers no submit and reports the window as
  // closed.
  EXPECT_EQ(sequence, 0u);
}

TEST_F(SessionPair, SubmitRegisteredBeforeAnyByteIsWritten) {
  SubmitSMParams params;
  params.destination_addr = "491";
  params.short_message = {'h', 'i'};
  uint32_t hookSequence = 0;
  int availableInHook = -1;
  bool registeredInHook = false;
  uint32_t sequence = 0;
  // Inside the hook, the pending map must already hold the number and the peer must have nothing
  // readable. This shows registration comes before the write, so a quick response finds its entry.
  ASSERT_TRUE(encodeSubmitSM(session, params, sequence, [&](uint32_t s) {
    hookSequence = s;
    registeredInHook = session.pending.count(s) == 1;
    pollfd p{peer, POLLIN, 0};
    availableInHook = poll(&p, 1, 0);
  }));
  EXPECT_EQ(hookSequence, sequence);
  EXPECT_TRUE(registeredInHook);
  EXPECT_EQ(availableInHook, 0);
  PDUHeader h;
  ASSERT_TRUE(peerReadHeader(h));
  EXPECT_EQ(h.commandId, kSubmitSM);
  EXPECT_EQ(h.sequenceNumber, sequence);
  EXPECT_EQ(session.submitSent.count, 1u);
}

TEST_F(SessionPair, OversizedSubmitIsRefusedBeforeEncoding) {
  SubmitSMParams params;
  // A source address of kMaxCommandLength characters alone pushes the encoded PDU past the
  // maximum.
  params.source_addr.assign(kMaxCommandLength, 's');
  bool hookCalled = false;
  uint32_t sequence = 5;
  EXPECT_FALSE(encodeSubmitSM(session, params, sequence, [&](uint32_t) { hookCalled = true; }));
  // The refusal comes before a number is taken or the hook runs. The session stays open and
  // nothing reaches the peer within 50 ms.
  EXPECT_EQ(sequence, 0u);
  EXPECT_FALSE(hookCalled);
  EXPECT_FALSE(session.connection.closed);
  pollfd p{peer, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 50), 0);
}

TEST(SequenceNumbers, UniqueAcrossSessionsAndWrapInsideTheValidRange) {
  // Numbers run up to kMaxSequenceNumber and then wrap to 1, never 0.
  setNextSequenceNumber(kMaxSequenceNumber - 1);
  EXPECT_EQ(takeSequenceNumber(), kMaxSequenceNumber - 1);
  EXPECT_EQ(takeSequenceNumber(), kMaxSequenceNumber);
  EXPECT_EQ(takeSequenceNumber(), 1u);

  // Four threads each take 10000 numbers at once. After sorting, adjacent_find finds no equal
  // neighbours only if all 40000 are distinct.
  std::vector<uint32_t> taken(4 * 10000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) taken[t * 10000 + i] = takeSequenceNumber();
    });
  }
  for (auto& thread : threads) thread.join();
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
}

TEST(SessionIds, EachSessionTakesThreeNumbers) {
  SMPPSessionClient first;
  SMPPSessionClient second;
  // Two sessions built one after the other have ids three apart, and the first id leaves remainder
  // 2 when divided by 3.
  EXPECT_EQ(second.sessionId - first.sessionId, 3u);
  EXPECT_EQ(first.sessionId % 3, 2u);
}

// A connect the peer never answers (its SYNs dropped: here by a listener whose accept queue is
// full) fails at its bound, instead of holding the slot through the kernel's two minutes of retries.
TEST(SessionConnect, AConnectNeverAnsweredFailsAtItsBound) {
  int port = 0;
  // The backlog of 0 lets only a few connections queue. Since nobody accepts, the first connects
  // complete and a later one stays pending.
  const int listener = listenOnLoopback(0, port);
  ASSERT_NE(listener, -1);
  // Connect until one stays pending: the first ones fill the queue nobody accepts from.
  std::vector<int> fillers;
  int pendingFd = -1;
  for (int i = 0; i < 8 && pendingFd == -1; ++i) {
    int error = 0;
    const int fd = startConnect("127.0.0.1", port, error);
    ASSERT_NE(fd, -1) << error;
    pollfd p{fd, POLLOUT, 0};
    // A connect that is still not writable after 300 ms counts as the pending one. Earlier ones
    // that became writable are kept open so the queue stays full.
    if (poll(&p, 1, 300) == 0) {
      pendingFd = fd;
    } else {
      fillers.push_back(fd);
    }
  }
  ASSERT_NE(pendingFd, -1);

  SMPPSessionClient session;
  // The fake clock starts at an arbitrary large microsecond reading and moves only when the test
  // adds to nowUs.
  uint64_t nowUs = 1000000000000000ULL;
  session.clockUs = [&] { return nowUs; };
  session.connection.host = "127.0.0.1";
  session.connection.port = port;
  session.attachSocket(pendingFd);
  int error = 0;
  // One microsecond before kTCPConnectBoundUs the connect is still pending. At exactly the bound
  // it fails with ETIMEDOUT.
  nowUs += kTCPConnectBoundUs - 1;
  EXPECT_EQ(session.continueConnect(error), ConnectProgress::kPending);
  nowUs += 1;
  EXPECT_EQ(session.continueConnect(error), ConnectProgress::kFailed);
  EXPECT_EQ(error, ETIMEDOUT);
  session.close();
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

class KeepAlive : public SessionPair {
 protected:
  // The fake clock, a 60 s interval and activity stamped at the start let every keep-alive
  // deadline be hit to the microsecond.
  void SetUp() override {
    SessionPair::SetUp();
    session.clockUs = [this] { return nowUs; };
    session.enquireLinkInterval = 60;
    session.lastActivityAt = kStartUs;
  }
  bool peerHasData() {
    pollfd p{peer, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  static constexpr uint64_t kStartUs = 1000000000000000ULL;
  static constexpr uint64_t kSecondUs = 1000000;
  uint64_t nowUs = kStartUs;
};

TEST_F(KeepAlive, EnquireLinkThenUnbindThenTeardown) {
  // At exactly 60 s of silence nothing is sent. The enquire_link goes out only once the silence is
  // strictly longer.
  nowUs = kStartUs + 60 * kSecondUs;
  EXPECT_FALSE(session.timedCheck(nullptr));
  EXPECT_FALSE(peerHasData());

  nowUs += 1;
  EXPECT_FALSE(session.timedCheck(nullptr));
  PDUHeader h;
  ASSERT_TRUE(peerReadHeader(h));
  EXPECT_EQ(h.commandId, kEnquireLink);
  EXPECT_EQ(session.enquireLinkSentAt, nowUs);
  EXPECT_FALSE(session.timedCheck(nullptr));  // one outstanding enquire_link at a time
  EXPECT_FALSE(peerHasData());

  const uint64_t sentAt = nowUs;
  // With no answer to the enquire_link, the next step comes only after another 60 s strictly
  // passes. That step is an unbind that sets a close deadline 5 s ahead.
  nowUs = sentAt + 60 * kSecondUs;
  EXPECT_FALSE(session.timedCheck(nullptr));
  EXPECT_FALSE(peerHasData());
  nowUs += 1;
  EXPECT_FALSE(session.timedCheck(nullptr));
  ASSERT_TRUE(peerReadHeader(h));
  EXPECT_EQ(h.commandId, kUnbind);
  EXPECT_EQ(session.closeDueAt, nowUs + 5 * kSecondUs);

  const uint64_t unbindAt = nowUs;
  nowUs = unbindAt + 5 * kSecondUs - 1;
  EXPECT_FALSE(session.timedCheck(nullptr));
  EXPECT_FALSE(peerHasData());  // no second unbind
  nowUs = unbindAt + 5 * kSecondUs;
  // Reaching closeDueAt exactly makes timedCheck return true, which is the signal to tear the
  // session down.
  EXPECT_TRUE(session.timedCheck(nullptr));
}

TEST_F(KeepAlive, AnsweredEnquireLinkKeepsTheSession) {
  nowUs = kStartUs + 61 * kSecondUs;
  session.timedCheck(nullptr);
  PDUHeader h;
  ASSERT_TRUE(peerReadHeader(h));
  // What the loops do on enquire_link_resp.
  session.enquireLinkSentAt = 0;
  session.lastActivityAt = nowUs;
  nowUs += 100 * kSecondUs;
  EXPECT_FALSE(session.timedCheck(nullptr));
  ASSERT_TRUE(peerReadHeader(h));
  EXPECT_EQ(h.commandId, kEnquireLink);  // a new keep-alive, not an unbind
}

TEST_F(KeepAlive, IntervalZeroNeverSends) {
  // An interval of 0 turns keep-alive off, even after 100000 s of silence.
  session.enquireLinkInterval = 0;
  nowUs = kStartUs + 100000 * kSecondUs;
  EXPECT_FALSE(session.timedCheck(nullptr));
  EXPECT_FALSE(peerHasData());
}

// A submit_sm unanswered for pduTimeout ends the session; a pduTimeout longer than the clock's
// reading (years: "never") must not wrap into "long overdue".
TEST_F(KeepAlive, UnansweredSubmitEndsTheSessionAfterItsTimeoutAndAVeryLongTimeoutNever) {
  const struct {
    int pduTimeoutS;
    uint64_t waitedS;
    bool ends;
  } cases[] = {
      {2147483647, 100000, false}, {2000000000, 61, false}, {60, 60, false}, {60, 61, true}};  // last ends it
  session.enquireLinkInterval = 0;
  {
    std::lock_guard<std::mutex> lock(session.pendingLock);
    session.pending[7] = kStartUs;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pduTimeoutS) + " s timeout, " + std::to_string(c.waitedS) + " s waited");
    session.pduTimeout = c.pduTimeoutS;
    nowUs = kStartUs + c.waitedS * kSecondUs;
    EXPECT_EQ(session.timedCheck(nullptr), c.ends);
  }
}

// After the sequence counter wraps, the highest number in flight is the oldest submission.
TEST_F(KeepAlive, AnUnansweredSubmitFromBeforeTheNumberWrapEndsTheSession) {
  session.enquireLinkInterval = 0;
  session.pduTimeout = 60;
  {
    std::lock_guard<std::mutex> lock(session.pendingLock);
    // The lowest-numbered entry is only 2 s old at the end. Only the entry sent before the wrap,
    // keyed kMaxSequenceNumber, can trip at 61 s.
    session.pending[kMaxSequenceNumber] = kStartUs;
    session.pending[1] = kStartUs + 59 * kSecondUs;
  }
  nowUs = kStartUs + 60 * kSecondUs;
  EXPECT_FALSE(session.timedCheck(nullptr));
  nowUs += kSecondUs;
  EXPECT_TRUE(session.timedCheck(nullptr));
}

TEST_F(KeepAlive, BindDeadlineAndDeadSocket) {
  // A pending close deadline, such as the one set while waiting for a bind response, trips when
  // the clock reaches it exactly.
  session.closeDueAt = kStartUs + 30 * kSecondUs;
  nowUs = kStartUs + 30 * kSecondUs - 1;
  EXPECT_FALSE(session.timedCheck(nullptr));
  nowUs += 1;
  EXPECT_TRUE(session.timedCheck(nullptr));

  session.closeDueAt = 0;
  // A connection already marked closed ends the session at the next check whatever the time, and
  // its descriptor is released to -1.
  session.connection.closed = true;
  EXPECT_TRUE(session.timedCheck(nullptr));
  EXPECT_EQ(session.connection.fd, -1);
}

// A PDU must be complete within the bound after its first byte; the test clock drives the bound.
class PartialPDU : public SessionPair {
 protected:
  void SetUp() override {
    SessionPair::SetUp();
    session.clockUs = [this] { return nowUs; };
    // kBoundUs is 30 s in microseconds. It limits how long a partial PDU may sit in the buffer.
    session.pduReadTimeoutUs = kBoundUs;
  }
  // Waits until the peer's bytes are readable, then reads and extracts all there is; PDUs extracted.
  int readAvailable() {
    pollfd p{session.connection.fd, POLLIN, 0};
    // Returns -1 when nothing became readable within 2 s. Otherwise it drains every complete PDU
    // now buffered.
    if (poll(&p, 1, 2000) != 1) return -1;
    int extracted = 0;
    while (session.readPDU()) ++extracted;
    return extracted;
  }
  void send(const std::vector<uint8_t>& whole, size_t from, size_t to) {
    peerWrite(std::vector<uint8_t>(whole.begin() + from, whole.begin() + to));
  }
  static constexpr uint64_t kBoundUs = 30000000;
  uint64_t nowUs = 1000000000000000ULL;
};

TEST_F(PartialPDU, HeldBytesEndTheSessionAtTheBoundAndACompletedPDUClearsThem) {
  const std::vector<uint8_t> whole = pdu(40, kDeliverSM, 21, 'd');
  // From one byte, through a header that is itself incomplete, to all but the last byte.
  for (size_t cut : {size_t{1}, size_t{7}, size_t{16}, size_t{39}}) {
    SCOPED_TRACE(cut);
    const uint64_t firstByteAt = nowUs;
    send(whole, 0, cut);
    ASSERT_EQ(readAvailable(), 0);
    // readCount counts the bytes held for the incomplete PDU, which equals the cut.
    ASSERT_EQ(session.connection.readCount, static_cast<int>(cut));
    nowUs = firstByteAt + kBoundUs - 1;
    // The bound runs from the first byte: one microsecond short keeps the session, and the exact
    // bound ends it.
    EXPECT_FALSE(session.timedCheck(nullptr));
    nowUs = firstByteAt + kBoundUs;
    EXPECT_TRUE(session.timedCheck(nullptr));

    send(whole, cut, whole.size());
    ASSERT_EQ(readAvailable(), 1);
    EXPECT_EQ(session.connection.sequenceNumber, 21u);
    nowUs += 10 * kBoundUs;
    EXPECT_FALSE(session.timedCheck(nullptr)) << "nothing is held after the PDU came out";
  }
}

TEST_F(PartialPDU, BoundRunsFromTheFirstByteNotFromTheCompleteHeader) {
  const std::vector<uint8_t> whole = pdu(40, kDeliverSM, 22);
  const uint64_t firstByteAt = nowUs;
  send(whole, 0, 7);
  ASSERT_EQ(readAvailable(), 0);
  // The header completes 1 s before the bound, yet the deadline still runs from the seventh-byte
  // chunk's first byte.
  nowUs = firstByteAt + kBoundUs - 1000000;
  send(whole, 7, 16);
  ASSERT_EQ(readAvailable(), 0);
  EXPECT_FALSE(session.timedCheck(nullptr));
  nowUs = firstByteAt + kBoundUs;
  EXPECT_TRUE(session.timedCheck(nullptr));
}

TEST_F(PartialPDU, PDUCompletedJustBeforeTheBoundIsKept) {
  const std::vector<uint8_t> whole = pdu(40, kDeliverSM, 23);
  const uint64_t firstByteAt = nowUs;
  send(whole, 0, 16);
  ASSERT_EQ(readAvailable(), 0);
  nowUs = firstByteAt + kBoundUs - 1;
  send(whole, 16, whole.size());
  ASSERT_EQ(readAvailable(), 1);
  EXPECT_FALSE(session.timedCheck(nullptr));
  // Once the PDU completes just in time, nothing is held. Even twice the bound later, the session
  // is neither ended nor closed.
  nowUs = firstByteAt + 2 * kBoundUs;
  EXPECT_FALSE(session.timedCheck(nullptr));
  EXPECT_FALSE(session.connection.closed);
}

// Chunks that never line up with PDU boundaries, so the buffer is never empty between PDUs: the
// bound must restart with each PDU, not with an empty buffer.
TEST_F(PartialPDU, SlowButSteadyStreamNeverTrips) {
  std::vector<uint8_t> stream;
  for (uint32_t sequence = 1; sequence <= 10; ++sequence) {
    const std::vector<uint8_t> one = pdu(40, kDeliverSM, sequence);
    stream.insert(stream.end(), one.begin(), one.end());
  }
  int extracted = 0;
  // Forty-byte PDUs in 30-byte chunks mean each PDU ends at most one 20 s step after it starts, so
  // it stays under 30 s. The buffer empties only every 120 bytes, four steps or 80 s, which would
  // trip a bound restarted only on an empty buffer.
  for (size_t from = 0; from < stream.size(); from += 30) {
    send(stream, from, std::min(from + 30, stream.size()));
    const int got = readAvailable();
    ASSERT_GE(got, 0);
    extracted += got;
    nowUs += kBoundUs * 2 / 3;  // each PDU spans at most two chunks
    EXPECT_FALSE(session.timedCheck(nullptr)) << "after byte " << from;
  }
  EXPECT_EQ(extracted, 10);
  // All 400 bytes were consumed, so no partial PDU is left held.
  EXPECT_EQ(session.connection.readCount, 0);
}

}  // namespace
