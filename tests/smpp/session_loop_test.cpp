// The shared session loop against a real TCP peer played by the test: each bind mode binds, a read
// holding several PDUs dispatches them all in one pass with the link PDUs answered by the loop, a
// refused bind waits the reconnect back-off before the next connect, and a stop unbinds before it
// closes. Both clients run on this loop, so each case runs for the transmitter and the receiver.
#include "smpp/session_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "metrics/metrics.h"
#include "smpp/pdu.h"
#include "support/loopback_listener.h"
#include "support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
constexpr uint64_t kMs = 1000;

std::vector<uint8_t> pduBytes(uint32_t commandId, uint32_t status, uint32_t sequence,
                              const std::vector<uint8_t>& body = {}) {
  std::vector<uint8_t> bytes(kHeaderBytes + body.size());
  writeHeader(bytes.data(), PDUHeader{static_cast<uint32_t>(bytes.size()), commandId, status, sequence});
  std::copy(body.begin(), body.end(), bytes.begin() + kHeaderBytes);
  return bytes;
}

// The SMSC end: a listening socket on loopback and the one connection it accepted last.
class Peer {
 public:
  Peer() { listenFd_ = listenOnLoopback(8, port_); }
  ~Peer() {
    dropConnection();
    ::close(listenFd_);
  }
  int port() const { return port_; }

  bool accept(milliseconds bound) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
    dropConnection();
    fd_ = ::accept(listenFd_, nullptr, nullptr);
    return fd_ != -1;
  }
  void dropConnection() {
    if (fd_ != -1) ::close(fd_);
    fd_ = -1;
  }
  void write(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // One whole PDU's header; false on timeout or close.
  bool readHeader(PDUHeader& header, milliseconds bound = milliseconds(3000)) {
    uint8_t head[kHeaderBytes];
    if (!readExact(head, kHeaderBytes, bound)) return false;
    header = ::readHeader(head);
    std::vector<uint8_t> body(header.commandLength > kHeaderBytes ? header.commandLength - kHeaderBytes : 0);
    return readExact(body.data(), body.size(), bound);
  }
  // True when the client closed the connection within the bound.
  bool closedWithin(milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
    uint8_t byte = 0;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  bool readExact(uint8_t* out, size_t length, milliseconds bound) {
    size_t done = 0;
    while (done < length) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
      const ssize_t n = ::recv(fd_, out + done, length - done, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  int listenFd_ = -1;
  int fd_ = -1;
  int port_ = 0;
};

// The value of one series in the process's exposition; 0 before it exists.
double seriesValue(const std::string& series) {
  const std::string text = MetricsRegistry::instance().render();
  const size_t at = text.find("\n" + series + " ");
  return at == std::string::npos ? 0 : std::stod(text.substr(at + series.size() + 2));
}

// The client side of the test: records what the loop hands over.
class RecordingHooks : public SessionLoopHooks {
 public:
  PDUOutcome handlePDU(const SessionPtr& session, uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    handed.push_back(session->connection.commandId);
    readsInPass.push_back(session->readsThisRound);
    return session->connection.commandId == kDeliverSM || session->connection.commandId == kSubmitSMResp
               ? PDUOutcome::kHandled
               : PDUOutcome::kNotHandled;
  }
  void onBound(const SessionPtr&) override { bound += 1; }
  void onSessionEnded(SMPPSessionClient&) override { ended += 1; }
  void logStatsLine(size_t, size_t) override {}

  std::vector<uint32_t> handedCopy() {
    std::lock_guard<std::mutex> lock(mutex);
    return handed;
  }

  std::mutex mutex;
  std::vector<uint32_t> handed;       // guarded by mutex
  std::vector<uint32_t> readsInPass;  // guarded by mutex
  std::atomic<int> bound{0};
  std::atomic<int> ended{0};
};

struct ModeCase {
  int bindMode;
  uint32_t bindCommand;
  uint32_t bindResp;
};

const ModeCase kModes[] = {
    {kBindModeTransmitter, kBindTransmitter, kBindTransmitterResp},
    {kBindModeReceiver, kBindReceiver, kBindReceiverResp},
};

class SessionLoopTest : public ::testing::TestWithParam<ModeCase> {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { stopLoop(); }

  void startLoop(SessionLoopTiming timing) {
    loop_ = std::make_unique<SMPPSessionLoop>(this, "SessionLoopTest", hooks_, SessionLoopWords{},
                                              GetParam().bindMode, std::move(timing), stopFlag_);
    SMSCAccount account;
    account.smscId = 7;
    account.systemId = "acme";
    account.password = "pw";
    account.host = "127.0.0.1";
    account.port = peer_.port();
    account.enquireLinkInterval = 0;
    loop_->addAccount(account, account, 1, {"127.0.0.1"}, "addAccount", "test");
    thread_ = std::thread([this] { loop_->run(); });
  }
  void stopLoop() {
    stopFlag_ = true;
    if (loop_) loop_->wake();
    if (thread_.joinable()) thread_.join();
  }
  static SessionLoopTiming shortTiming() {
    SessionLoopTiming timing;
    timing.reconnect.baseUs = 400 * kMs;
    timing.reconnect.capUs = 400 * kMs;
    timing.jitter = [](uint64_t, uint64_t high) { return high; };
    timing.connectSpacingUs = 10 * kMs;
    timing.unbindWaitUs = 300 * kMs;  // a peer that never answers the unbind at teardown
    return timing;
  }
  // Accepts the loop's connection and answers its bind with `status`.
  void acceptAndAnswerBind(uint32_t status) {
    ASSERT_TRUE(peer_.accept(milliseconds(3000)));
    PDUHeader bindHeader{};
    ASSERT_TRUE(peer_.readHeader(bindHeader));
    EXPECT_EQ(bindHeader.commandId, GetParam().bindCommand);
    peer_.write(pduBytes(GetParam().bindResp, status, bindHeader.sequenceNumber, {'S', 0}));
  }

  Peer peer_;
  RecordingHooks hooks_;
  std::atomic<bool> stopFlag_{false};
  std::unique_ptr<SMPPSessionLoop> loop_;
  std::thread thread_;
};

TEST_P(SessionLoopTest, ReadHoldingSeveralPDUsDispatchesThemAllInOnePass) {
  startLoop(shortTiming());
  acceptAndAnswerBind(kStatusOk);
  ASSERT_TRUE(waitUntil([&] { return hooks_.bound == 1; }, milliseconds(3000)));

  // One write: the loop reads it in one go and must hand out every PDU in it, answering the link
  // ones itself and refusing the request no one serves.
  std::vector<uint8_t> burst;
  for (const auto& pdu :
       {pduBytes(kEnquireLink, 0, 11), pduBytes(kDeliverSM, 0, 12, std::vector<uint8_t>(40, 0)),
        pduBytes(kSubmitSMResp, 0, 13, {'i', 'd', 0}), pduBytes(0x00000003, 0, 14)}) {
    burst.insert(burst.end(), pdu.begin(), pdu.end());
  }
  peer_.write(burst);

  PDUHeader answer{};
  ASSERT_TRUE(peer_.readHeader(answer));
  EXPECT_EQ(answer.commandId, kEnquireLinkResp);
  EXPECT_EQ(answer.sequenceNumber, 11u);
  ASSERT_TRUE(peer_.readHeader(answer));
  EXPECT_EQ(answer.commandId, kGenericNack);
  EXPECT_EQ(answer.commandStatus, kStatusInvalidCommandId);
  EXPECT_EQ(answer.sequenceNumber, 14u);

  ASSERT_TRUE(waitUntil([&] { return hooks_.handedCopy().size() == 3; }, milliseconds(3000)));
  std::lock_guard<std::mutex> lock(hooks_.mutex);
  EXPECT_EQ(hooks_.handed, (std::vector<uint32_t>{kDeliverSM, kSubmitSMResp, 0x00000003}));
  // The enquire_link was the first of the pass; the last PDU was the fourth of the same pass.
  EXPECT_EQ(hooks_.readsInPass, (std::vector<uint32_t>{2, 3, 4}));
}

TEST_P(SessionLoopTest, RefusedBindWaitsTheBackOffBeforeTheNextConnect) {
  startLoop(shortTiming());
  acceptAndAnswerBind(kStatusBindFailed);
  const auto refusedAt = Clock::now();
  ASSERT_TRUE(peer_.closedWithin(milliseconds(3000)));
  EXPECT_TRUE(waitUntil([&] { return hooks_.ended == 1; }, milliseconds(3000)));
  EXPECT_EQ(hooks_.bound, 0);

  // The first failure waits the base (jitter fixed at its high end), never the connect spacing.
  ASSERT_TRUE(peer_.accept(milliseconds(5000)));
  EXPECT_GE(Clock::now() - refusedAt, milliseconds(390));
}

// An SMSC that closes before answering the bind: the bind counts as failed (unanswered), for the
// account and side, and the slot waits its back-off like after a refusal.
TEST_P(SessionLoopTest, BindLeftUnansweredIsCountedAsSuch) {
  const std::string side = GetParam().bindMode == kBindModeReceiver ? "receiver" : "transmitter";
  const std::string prefix = "relvane_smpp_binds_total{account=\"acme\",side=\"" + side + "\",result=";
  const double unansweredBefore = seriesValue(prefix + "\"unanswered\"}");
  const double refusedBefore = seriesValue(prefix + "\"refused\"}");
  startLoop(shortTiming());
  ASSERT_TRUE(peer_.accept(milliseconds(3000)));
  PDUHeader bindHeader{};
  ASSERT_TRUE(peer_.readHeader(bindHeader));
  peer_.dropConnection();
  ASSERT_TRUE(waitUntil([&] { return hooks_.ended == 1; }, milliseconds(3000)));
  EXPECT_EQ(seriesValue(prefix + "\"unanswered\"}"), unansweredBefore + 1);

  // The next bind is refused: counted as refused, not as unanswered too.
  acceptAndAnswerBind(kStatusBindFailed);
  ASSERT_TRUE(waitUntil([&] { return hooks_.ended == 2; }, milliseconds(3000)));
  EXPECT_EQ(seriesValue(prefix + "\"refused\"}"), refusedBefore + 1);
  EXPECT_EQ(seriesValue(prefix + "\"unanswered\"}"), unansweredBefore + 1);
}

TEST_P(SessionLoopTest, StopUnbindsBeforeClosing) {
  SessionLoopTiming timing = shortTiming();
  timing.unbindWaitUs = 3000 * kMs;
  startLoop(timing);
  acceptAndAnswerBind(kStatusOk);
  ASSERT_TRUE(waitUntil([&] { return hooks_.bound == 1; }, milliseconds(3000)));

  std::thread stopper([this] { stopLoop(); });
  PDUHeader unbind{};
  ASSERT_TRUE(peer_.readHeader(unbind));
  EXPECT_EQ(unbind.commandId, kUnbind);
  peer_.write(pduBytes(kUnbindResp, 0, unbind.sequenceNumber));
  EXPECT_TRUE(peer_.closedWithin(milliseconds(2000)));  // on the answer, not after unbindWaitUs
  stopper.join();
  EXPECT_EQ(hooks_.ended, 1);
}

// The metrics' view of the loop: slots and sessions per system_id, accounts sharing one added up,
// and "bound" as the caller's predicate decides. The other accounts point at a closed port, so
// only their slots are certain.
TEST_P(SessionLoopTest, SessionsAreCountedPerSystemId) {
  startLoop(shortTiming());
  SMSCAccount nowhere;
  nowhere.password = "pw";
  nowhere.host = "127.0.0.1";
  nowhere.port = 1;
  nowhere.enquireLinkInterval = 0;
  nowhere.smscId = 8;
  nowhere.systemId = "acme";  // a second account of the same system_id
  loop_->addAccount(nowhere, nowhere, 2, {"127.0.0.1"}, "addAccount", "test");
  nowhere.smscId = 9;
  nowhere.systemId = "zeta";
  loop_->addAccount(nowhere, nowhere, 3, {"127.0.0.1"}, "addAccount", "test");
  acceptAndAnswerBind(kStatusOk);
  ASSERT_TRUE(waitUntil([&] { return hooks_.bound == 1; }, milliseconds(3000)));

  const auto isBound = [](const SMPPSessionClient& session) { return session.bindState != kUnbound; };
  std::vector<AccountSessionCount> counts;
  // The refused connects of the other accounts come and go; the bound one stays.
  ASSERT_TRUE(waitUntil(
      [&] {
        counts = loop_->countSessionsByAccount(isBound);
        return counts.size() == 2 && counts[0].bound == 1;
      },
      milliseconds(3000)));
  EXPECT_EQ(counts[0].systemId, "acme");
  EXPECT_EQ(counts[0].slots, 3u);
  EXPECT_GE(counts[0].open, 1u);
  EXPECT_EQ(counts[1].systemId, "zeta");
  EXPECT_EQ(counts[1].slots, 3u);
  EXPECT_EQ(counts[1].bound, 0u);

  counts = loop_->countSessionsByAccount([](const SMPPSessionClient&) { return false; });
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].bound, 0u) << "the predicate alone decides what is bound";
  EXPECT_GE(counts[0].open, 1u);
}

INSTANTIATE_TEST_SUITE_P(BindModes, SessionLoopTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           return info.param.bindMode == kBindModeReceiver ? std::string("Receiver")
                                                                           : std::string("Transmitter");
                         });

}  // namespace
