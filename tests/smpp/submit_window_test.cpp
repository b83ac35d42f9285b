// The submission window of a session: who gets room when an answer makes some, and what a sender
// waiting for it learns when its deadline passes or the session ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "log/wall_clock.h"
#include "smpp/smpp_session.h"
#include "support/wait_until.h"

namespace {

using std::chrono::milliseconds;

constexpr uint64_t kLongWaitUs = 20000000;  // far beyond any test; each one ends the wait itself

class SubmitWindow : public testing::Test {
 protected:
  size_t waiting() {
    std::lock_guard<std::mutex> lock(session.pendingLock);
    return session.windowWaiters.size();
  }
  // A sender on its own thread; returns once it is in line.
  // `callerWaits` senders yield for a moment before they sleep; nothing else may differ.
  std::future<uint32_t> waitingSender(int window, uint64_t waitUs = kLongWaitUs, bool callerWaits = false) {
    const size_t before = waiting();
    auto sender = std::async(std::launch::async, [this, window, waitUs, callerWaits] {
      return session.fileSubmit(window, wallClockUs() + waitUs, callerWaits);
    });
    EXPECT_TRUE(waitUntil([&] { return waiting() == before + 1; }, milliseconds(5000)));
    return sender;
  }
  static bool answered(std::future<uint32_t>& sender) {
    return sender.wait_for(milliseconds(0)) == std::future_status::ready;
  }

  SMPPSessionClient session;
};

TEST_F(SubmitWindow, RoomGoesToTheOldestWaiterWithItsNumberAlreadyFiled) {
  for (const bool callerWaits : {false, true}) {
    const uint32_t first = session.fileSubmit(1, 0);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(session.fileSubmit(1, 0), 0u) << "a full window and no time to wait";
    std::future<uint32_t> older = waitingSender(1, kLongWaitUs, callerWaits);
    std::future<uint32_t> newer = waitingSender(1, kLongWaitUs, callerWaits);

    ASSERT_TRUE(session.settleSubmit(first));
    const uint32_t olderNumber = older.get();
    EXPECT_NE(olderNumber, 0u);
    EXPECT_EQ(session.unsettledSubmitCount(), 1u) << "the handed number is filed for it";
    EXPECT_FALSE(answered(newer)) << "one answer made room for one sender";

    ASSERT_TRUE(session.settleSubmit(olderNumber));
    const uint32_t newerNumber = newer.get();
    EXPECT_NE(newerNumber, 0u);
    EXPECT_NE(newerNumber, olderNumber);
    EXPECT_EQ(waiting(), 0u);
    ASSERT_TRUE(session.settleSubmit(newerNumber));
  }
}

TEST_F(SubmitWindow, AWaiterWhoseDeadlinePassesLeavesTheLineEmptyHanded) {
  for (const bool callerWaits : {false, true}) {
    const uint32_t first = session.fileSubmit(1, 0);
    ASSERT_NE(first, 0u);
    // Shorter than the moment a waiting caller yields: the deadline still ends the wait.
    EXPECT_EQ(session.fileSubmit(1, wallClockUs() + 20, callerWaits), 0u);
    EXPECT_EQ(waiting(), 0u);
    std::future<uint32_t> late = waitingSender(1, 50000, callerWaits);
    std::future<uint32_t> patient = waitingSender(1, kLongWaitUs, callerWaits);
    EXPECT_EQ(late.get(), 0u);
    EXPECT_EQ(waiting(), 1u);
    EXPECT_EQ(session.unsettledSubmitCount(), 1u);
    // The room the next answer makes goes to the one still waiting.
    ASSERT_TRUE(session.settleSubmit(first));
    const uint32_t patientNumber = patient.get();
    EXPECT_NE(patientNumber, 0u);
    ASSERT_TRUE(session.settleSubmit(patientNumber));
  }
}

TEST_F(SubmitWindow, EverySenderWaitingLearnsAtOnceThatTheSessionClosed) {
  ASSERT_NE(session.fileSubmit(2, 0), 0u);
  ASSERT_NE(session.fileSubmit(2, 0), 0u);
  std::future<uint32_t> a = waitingSender(2);
  std::future<uint32_t> b = waitingSender(2);
  session.close();
  ASSERT_EQ(a.wait_for(milliseconds(5000)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(milliseconds(5000)), std::future_status::ready);
  EXPECT_EQ(a.get(), 0u);
  EXPECT_EQ(b.get(), 0u);
  EXPECT_EQ(session.fileSubmit(2, 0), 0u);
}

TEST_F(SubmitWindow, ASessionsEndHandsTheWholeWindowToTheWaiters) {
  for (int i = 0; i < 3; ++i) ASSERT_NE(session.fileSubmit(3, 0), 0u);
  std::future<uint32_t> senders[] = {waitingSender(3), waitingSender(3), waitingSender(3), waitingSender(3)};
  EXPECT_EQ(session.takeUnsettledSubmits().size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_NE(senders[i].get(), 0u) << i;
  EXPECT_FALSE(answered(senders[3])) << "the window holds three";
  EXPECT_EQ(session.unsettledSubmitCount(), 3u);
  session.close();
  EXPECT_EQ(senders[3].get(), 0u);
}

TEST_F(SubmitWindow, NoWindowNeverWaits) {
  for (int i = 0; i < 100; ++i) EXPECT_NE(session.fileSubmit(0, 0), 0u);
  EXPECT_EQ(session.unsettledSubmitCount(), 100u);
}

}  // namespace
