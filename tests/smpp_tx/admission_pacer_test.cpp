// The pacer on its own, over a backlog the test controls: who waits, who goes, in which order, and
// that nobody waits for ever.
#include "smpp_tx/admission_pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// A backlog that grows by each released request's messages, as the worker queue does once an
// admitted request's messages are queued.
struct Requests {
  std::atomic<size_t> backlog{0};
  std::mutex lock;
  std::vector<int> released;  // guarded by lock

  std::function<void()> request(int name, size_t messages) {
    return [this, name, messages] {
      backlog += messages;
      std::lock_guard<std::mutex> guard(lock);
      released.push_back(name);
    };
  }
  std::vector<int> releasedSoFar() {
    std::lock_guard<std::mutex> guard(lock);
    return released;
  }
};

TEST(AdmissionPacer, RequestsWaitAboveTheLimitAndGoInOrderAsRoomAppears) {
  Requests requests;
  AdmissionPacer pacer([&] { return requests.backlog.load(); }, 3600ULL * 1000000ULL, 1000);
  pacer.setLimit(5);
  requests.backlog = 5;
  EXPECT_TRUE(pacer.mayPass());  // at the limit, not above it
  requests.backlog = 10;
  EXPECT_FALSE(pacer.mayPass());
  for (int name = 1; name <= 4; ++name) pacer.wait(1, requests.request(name, 1));
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(requests.releasedSoFar().empty());
  EXPECT_EQ(pacer.waitingCount(), 4u);

  // Room for two messages: the two oldest go, and the backlog they bring closes the room again.
  requests.backlog = 3;
  ASSERT_TRUE(waitUntil([&] { return requests.releasedSoFar().size() == 2; }, 5000ms, 1ms));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(requests.releasedSoFar(), (std::vector<int>{1, 2}));
  // Within the limit, yet a newcomer does not overtake those still waiting.
  EXPECT_FALSE(pacer.mayPass());

  requests.backlog = 0;
  ASSERT_TRUE(waitUntil([&] { return requests.releasedSoFar().size() == 4; }, 5000ms, 1ms));
  EXPECT_EQ(requests.releasedSoFar(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(pacer.waitingCount(), 0u);
  EXPECT_TRUE(pacer.mayPass());
}

TEST(AdmissionPacer, ABacklogThatNeverShrinksHoldsARequestNoLongerThanTheWaitBound) {
  Requests requests;
  requests.backlog = 1000;
  AdmissionPacer pacer([&] { return requests.backlog.load(); }, 50000, 1000);
  pacer.setLimit(10);
  const auto start = std::chrono::steady_clock::now();
  pacer.wait(1, requests.request(1, 1));
  ASSERT_TRUE(waitUntil([&] { return requests.releasedSoFar().size() == 1; }, 5000ms, 1ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_FALSE(pacer.mayPass());
}

TEST(AdmissionPacer, OffAtLimitZeroAndNothingWaitsOnceStopped) {
  Requests requests;
  requests.backlog = 1000;
  AdmissionPacer pacer([&] { return requests.backlog.load(); }, 3600ULL * 1000000ULL, 1000);
  EXPECT_TRUE(pacer.mayPass());  // the limit starts at 0
  pacer.setLimit(10);
  EXPECT_FALSE(pacer.mayPass());
  pacer.wait(1, requests.request(1, 1));
  pacer.wait(2, requests.request(2, 2));
  // Stopping lets the waiting go on at once, in order, before stop() returns.
  pacer.stop();
  EXPECT_EQ(requests.releasedSoFar(), (std::vector<int>{1, 2}));
  pacer.wait(1, requests.request(3, 1));
  EXPECT_EQ(requests.releasedSoFar(), (std::vector<int>{1, 2, 3}));
}

}  // namespace
