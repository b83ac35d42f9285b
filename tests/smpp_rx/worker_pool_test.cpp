/*
 * Tests the pool's scaling decisions by calling checkAndScaleWorkers directly and reading stats.
 * PoolFixture parks every initial worker on a Gate, so tasks queued afterwards stay queued and the
 * queue length is exactly what the test put there. A check with more queued tasks than the
 * threshold adds two workers, and one with fewer than half the threshold removes one. Concurrent
 * checks agree on a single decision, and the minimum and maximum clamp the target. Each Gate must
 * be released before its pool is destroyed, or the pool's join would wait on blocked tasks.
 */
#include "smpp_rx/worker_pool.h"

#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// 3600 × 1000000 µs is one hour, far longer than any test here runs.
constexpr uint64_t kNeverAgainUs = 3600ULL * 1000000ULL;  // one check per test, then none

// Holds the workers inside their tasks so the queue length stays where the test put it.
class Gate {
 public:
  // The task counts itself in waiting before blocking and notifies, so waitForWaiting can tell
  // when every worker is parked.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  // Returns false if fewer than count tasks arrive within five seconds.
  bool waitForWaiting(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return waiting >= count; });
  }
  // The gate stays open, so any later wait() returns at once.
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool open = false;
};

bool eventually(const std::function<bool()>& condition) { return waitUntil(condition, 5000ms, 2ms); }

struct PoolFixture {
  // The constructor waits until all kInitialWorkers gate tasks are blocked, so no worker is free
  // to take the tasks that tests queue later.
  PoolFixture() : pool(nullptr, "WorkerPoolTest", WorkerPoolNames{}, {2, 16, 10, kNeverAgainUs}) {
    pool.start();
    for (int i = 0; i < AutoScalingWorkerPool::kInitialWorkers; ++i) pool.push([this] { gate.wait(); });
    EXPECT_TRUE(gate.waitForWaiting(AutoScalingWorkerPool::kInitialWorkers));
  }
  // The destructor body runs before members are destroyed, so the gate opens before the pool is
  // joined.
  ~PoolFixture() { gate.release(); }
  void queueIdleTasks(int count) {
    for (int i = 0; i < count; ++i) pool.push([this] { done.fetch_add(1); });
  }

  Gate gate;
  std::atomic<int> done{0};
  AutoScalingWorkerPool pool;  // declared last: destroyed (joined) before the gate
};

TEST(WorkerPoolTest, ScalingDecisionFollowsQueueLength) {
  struct Case {
    int queued;
    int target;
    int started;
  };
  // Threshold 10: above it two more workers; below half of it one fewer; in between nothing.
  const Case cases[] = {{11, 6, 6}, {10, 4, 4}, {5, 4, 4}, {4, 3, 4}, {0, 3, 4}};
  for (const Case& c : cases) {
    PoolFixture fixture;
    fixture.queueIdleTasks(c.queued);
    fixture.pool.checkAndScaleWorkers();
    WorkerPoolStats stats = fixture.pool.stats();
    EXPECT_EQ(stats.targetWorkers, c.target) << c.queued;
    EXPECT_EQ(stats.startedWorkers, c.started) << c.queued;
  }
}

TEST(WorkerPoolTest, SurplusWorkerLeavesAfterItsNextTask) {
  PoolFixture fixture;
  fixture.queueIdleTasks(4);
  fixture.pool.checkAndScaleWorkers();
  EXPECT_EQ(fixture.pool.stats().startedWorkers, 4);
  fixture.gate.release();
  EXPECT_TRUE(eventually([&] { return fixture.done.load() == 4; }));
  EXPECT_TRUE(eventually([&] { return fixture.pool.stats().startedWorkers == 3; }));
  // The rest keep serving.
  fixture.queueIdleTasks(3);
  EXPECT_TRUE(eventually([&] { return fixture.done.load() == 7; }));
}

TEST(WorkerPoolTest, ConcurrentChecksMakeOneDecision) {
  PoolFixture fixture;
  fixture.queueIdleTasks(40);
  std::vector<std::thread> checkers;
  // Forty queued tasks and eight racing checks still give a target of 6, a single +2 step rather
  // than eight.
  for (int i = 0; i < 8; ++i) checkers.emplace_back([&] { fixture.pool.checkAndScaleWorkers(); });
  for (std::thread& t : checkers) t.join();
  WorkerPoolStats stats = fixture.pool.stats();
  EXPECT_EQ(stats.targetWorkers, 6);
  EXPECT_EQ(stats.startedWorkers, 6);
}

TEST(WorkerPoolTest, GrowthStopsAtMaximumAndShrinkStopsAtMinimum) {
  AutoScalingWorkerPool pool(nullptr, "WorkerPoolTest", WorkerPoolNames{}, {2, 5, 10, 0});
  pool.start();
  Gate gate;
  for (int i = 0; i < 4; ++i) pool.push([&] { gate.wait(); });
  ASSERT_TRUE(gate.waitForWaiting(4));
  // Every task waits, so the workers started by the checks cannot drain the queue meanwhile.
  for (int i = 0; i < 20; ++i) pool.push([&] { gate.wait(); });
  // The second check grows no further, because the target is clamped at the maximum of 5.
  pool.checkAndScaleWorkers();
  pool.checkAndScaleWorkers();
  EXPECT_EQ(pool.stats().targetWorkers, 5);
  gate.release();
  EXPECT_TRUE(eventually([&] { return pool.stats().queueSize == 0; }));
  // With an empty queue, each check lowers the target by one until it stops at the minimum of 2.
  for (int i = 0; i < 10; ++i) pool.checkAndScaleWorkers();
  EXPECT_EQ(pool.stats().targetWorkers, 2);
}

TEST(WorkerPoolTest, ConfigureRaisesToInitialAtOnce) {
  AutoScalingWorkerPool pool(nullptr, "WorkerPoolTest", WorkerPoolNames{});
  pool.start();
  EXPECT_EQ(pool.stats().startedWorkers, 4);
  pool.configure({1, 8, 3, 2500000}, 7);
  WorkerPoolStats stats = pool.stats();
  EXPECT_EQ(stats.startedWorkers, 7);
  EXPECT_EQ(stats.targetWorkers, 7);
  EXPECT_EQ(stats.minWorkers, 1);
  EXPECT_EQ(stats.maxWorkers, 8);
}

TEST(WorkerPoolTest, ThrowingTaskDoesNotEndTheWorker) {
  // With only one worker, the second task could not run if the throw had ended that worker.
  AutoScalingWorkerPool pool(nullptr, "WorkerPoolTest", WorkerPoolNames{}, {1, 1, 10, kNeverAgainUs}, 1);
  pool.start();
  std::atomic<int> done{0};
  pool.push([] { throw std::runtime_error("boom"); });
  pool.push([&] { done = 1; });
  EXPECT_TRUE(eventually([&] { return done.load() == 1; }));
}

}  // namespace
