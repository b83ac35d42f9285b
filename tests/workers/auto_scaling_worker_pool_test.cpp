// The auto-scaling pool on its own: scaling by the rules, parked tasks, every task run once, and
// no thread left behind, neither by a scale-down nor by stop().
#include "workers/auto_scaling_worker_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/app_log.h"
#include "log/wall_clock.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kNeverAgainUs = 3600ULL * 1000000ULL;  // one check per test, then none

// Holds the workers inside their tasks so the queue length stays where the test put it.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  bool waitForWaiting(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return waiting >= count; });
  }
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

// Threads of this process as the kernel counts them: an exited but unjoined thread keeps its entry
// (and its stack) until it is joined.
int processThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// The count before a pool starts, with the log's writer thread (started by the first line) already
// running, so the pool's own lines do not move the baseline.
int baselineThreadCount() {
  appLog(INFO, nullptr, "WorkerPoolTest", "baselineThreadCount", "Counting threads");
  flushLog();
  return processThreadCount();
}

struct PoolFixture {
  PoolFixture() : pool(nullptr, "WorkerPoolTest", WorkerPoolNames{}, {2, 16, 10, kNeverAgainUs}) {
    pool.start();
    for (int i = 0; i < AutoScalingWorkerPool::kInitialWorkers; ++i) pool.push([this] { gate.wait(); });
    EXPECT_TRUE(gate.waitForWaiting(AutoScalingWorkerPool::kInitialWorkers));
  }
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
  for (int i = 0; i < 8; ++i) checkers.emplace_back([&] { fixture.pool.checkAndScaleWorkers(); });
  for (std::thread& t : checkers) t.join();
  WorkerPoolStats stats = fixture.pool.stats();
  EXPECT_EQ(stats.targetWorkers, 6);
  EXPECT_EQ(stats.startedWorkers, 6);
}

TEST(WorkerPoolTest, GrowthStopsAtMaximumAndShrinkStopsAtMinimum) {
  // Declared first, so destroyed after the pool has joined the workers: an empty queue says every
  // task was taken, not that every worker has left the gate.
  Gate gate;
  AutoScalingWorkerPool pool(nullptr, "WorkerPoolTest", WorkerPoolNames{}, {2, 5, 10, 0});
  pool.start();
  for (int i = 0; i < 4; ++i) pool.push([&] { gate.wait(); });
  ASSERT_TRUE(gate.waitForWaiting(4));
  // Every task waits, so the workers started by the checks cannot drain the queue meanwhile.
  for (int i = 0; i < 20; ++i) pool.push([&] { gate.wait(); });
  pool.checkAndScaleWorkers();
  pool.checkAndScaleWorkers();
  EXPECT_EQ(pool.stats().targetWorkers, 5);
  gate.release();
  EXPECT_TRUE(eventually([&] { return pool.stats().queueSize == 0; }));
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

TEST(WorkerPoolTest, ConfiguredCountsAreHeldToAWorkableRange) {
  struct Case {
    WorkerPoolLimits limits;
    int initial;
    int min, max, started;
  };
  const int most = AutoScalingWorkerPool::kMostWorkers;
  const Case cases[] = {
      {{0, 0, 10, kNeverAgainUs}, 0, 1, 1, 1},
      {{-5, -5, 10, kNeverAgainUs}, -5, 1, 1, 1},
      {{3, 2, 10, kNeverAgainUs}, 2, 3, 3, 2},  // a maximum below the minimum is raised to it
      {{2, 1000000, 10, kNeverAgainUs}, 1000000, 2, most, most},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "min " << c.limits.minWorkers << " max " << c.limits.maxWorkers
                                    << " initial " << c.initial);
    AutoScalingWorkerPool pool(nullptr, "WorkerPoolTest", WorkerPoolNames{});
    pool.start();
    pool.configure(c.limits, c.initial);
    const WorkerPoolStats stats = pool.stats();
    EXPECT_EQ(stats.minWorkers, c.min);
    EXPECT_EQ(stats.maxWorkers, c.max);
    EXPECT_TRUE(eventually([&] { return pool.stats().startedWorkers == c.started; }));
    std::atomic<bool> ran{false};
    pool.push([&] { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load(); })) << "a task still runs";
  }
}

TEST(WorkerPoolTest, ThrowingTaskDoesNotEndTheWorker) {
  AutoScalingWorkerPool pool(nullptr, "WorkerPoolTest", WorkerPoolNames{}, {1, 1, 10, kNeverAgainUs}, 1);
  pool.start();
  std::atomic<int> done{0};
  pool.push([] { throw std::runtime_error("boom"); });
  pool.push([&] { done = 1; });
  EXPECT_TRUE(eventually([&] { return done.load() == 1; }));
}

// One burst: tasks held at a gate keep the queue above the threshold until the pool has grown to
// `peak`, then they drain and the pool shrinks, one worker per interval, back to its minimum.
void burst(AutoScalingWorkerPool& pool, int peak) {
  Gate gate;
  std::atomic<int> done{0};
  constexpr int kTasks = 30;
  for (int i = 0; i < kTasks; ++i)
    pool.push([&] {
      gate.wait();
      done.fetch_add(1);
    });
  EXPECT_TRUE(eventually([&] {
    pool.checkAndScaleWorkers();
    return pool.stats().startedWorkers >= peak;
  }));
  gate.release();
  EXPECT_TRUE(eventually([&] { return done.load() == kTasks; }));
  EXPECT_TRUE(waitUntil(
      [&] {
        pool.checkAndScaleWorkers();
        return pool.stats().startedWorkers == pool.stats().minWorkers;
      },
      10000ms, 5ms));
}

TEST(WorkerPoolTest, WorkersThatLeaveAreJoinedSoonAfterNotOnlyAtStop) {
  const int threadsBefore = baselineThreadCount();
  ASSERT_GT(threadsBefore, 0);
  AutoScalingWorkerPool pool(nullptr, "WorkerPoolTest", WorkerPoolNames{}, {2, 8, 10, 100000}, 2);
  pool.start();
  int threadsAfterFirstBurst = 0;
  uint64_t joinedSoFar = 0;
  for (int cycle = 0; cycle < 5; ++cycle) {
    burst(pool, 8);
    // Six workers left on this burst's way down, and each was joined without waiting for stop().
    EXPECT_TRUE(eventually([&] { return pool.stats().joinedLeavers == joinedSoFar + 6; })) << cycle;
    joinedSoFar = pool.stats().joinedLeavers;
    EXPECT_EQ(pool.stats().threadHandles, 2u) << cycle;
    if (cycle == 0) threadsAfterFirstBurst = processThreadCount();
    EXPECT_TRUE(eventually([&] { return processThreadCount() == threadsAfterFirstBurst; })) << cycle;
  }
  // Two workers and the reaper.
  EXPECT_EQ(threadsAfterFirstBurst, threadsBefore + 3);
}

TEST(WorkerPoolTest, StopJoinsEveryThreadAndDropsWhatIsStillQueued) {
  const int threadsBefore = baselineThreadCount();
  std::atomic<int> ran{0};
  {
    AutoScalingWorkerPool pool(nullptr, "WorkerPoolTest", WorkerPoolNames{}, {2, 8, 3, 0}, 6);
    pool.start();
    pool.push([&] { ran.fetch_add(1); }, wallClockUs() + 3600ULL * 1000000ULL);  // parked for an hour
    pool.configure({2, 8, 3, 0}, 3);  // one idle surplus worker leaves at once
    EXPECT_TRUE(eventually([&] { return pool.stats().threadHandles == 3u; }));
    pool.stop();
    const WorkerPoolStats stats = pool.stats();
    EXPECT_EQ(stats.threadHandles, 0u);
    EXPECT_EQ(stats.startedWorkers, 0);
    EXPECT_EQ(stats.queueSize, 0u);
    EXPECT_EQ(processThreadCount(), threadsBefore);
    pool.start();  // a stopped pool stays stopped
    EXPECT_EQ(processThreadCount(), threadsBefore);
  }
  EXPECT_EQ(ran.load(), 0);
}

TEST(WorkerPoolTest, EveryTaskRunsExactlyOnceWhileThePoolScales) {
  // A zero interval makes every finished task a scaling decision, so workers come and go throughout.
  AutoScalingWorkerPool pool(nullptr, "WorkerPoolTest", WorkerPoolNames{}, {1, 8, 4, 0}, 1);
  pool.start();
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 500;
  std::vector<std::atomic<int>> runs(kProducers * kPerProducer);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const int index = p * kPerProducer + i;
        auto task = [&runs, index] { runs[index].fetch_add(1); };
        if (i % 50 == 0) {
          pool.pushAll({task});
        } else if (i % 7 == 0) {
          pool.push(task, wallClockUs() + 3600ULL * 1000000ULL);  // parked until makeAllDue()
        } else {
          pool.push(task);
        }
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  pool.makeAllDue();
  auto total = [&] {
    int sum = 0;
    for (const auto& r : runs) sum += r.load();
    return sum;
  };
  ASSERT_TRUE(eventually([&] { return total() == kProducers * kPerProducer; }));
  pool.stop();
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

TEST(WorkerPoolTest, ParkedTaskWaitsForItsTimeOrForMakeAllDue) {
  AutoScalingWorkerPool pool(nullptr, "WorkerPoolTest", WorkerPoolNames{}, {2, 4, 10, kNeverAgainUs}, 2);
  pool.start();
  std::atomic<int> parkedLong{0};
  std::atomic<int> parkedShort{0};
  std::atomic<int> plain{0};
  pool.push([&] { parkedLong = 1; }, wallClockUs() + 3600ULL * 1000000ULL);
  pool.push([&] { parkedShort = 1; }, wallClockUs() + 50000);
  pool.push([&] { plain = 1; });
  // The parked tasks do not hold up the one behind them, and the short wait ends by itself.
  EXPECT_TRUE(eventually([&] { return plain.load() == 1 && parkedShort.load() == 1; }));
  EXPECT_EQ(parkedLong.load(), 0);
  EXPECT_EQ(pool.stats().queueSize, 1u);
  pool.makeAllDue();
  EXPECT_TRUE(eventually([&] { return parkedLong.load() == 1; }));
}

// Work already begun (pushed to the front) goes first, first come first served among itself;
// then the rest by arrival, a parked task that has become due keeping its place whether its time
// came by itself or by makeAllDue. The due count follows.
TEST(WorkerPoolTest, TasksRunFrontFirstThenInArrivalOrderOnceDue) {
  AutoScalingWorkerPool pool(nullptr, "WorkerPoolTest", WorkerPoolNames{}, {1, 1, 1000, kNeverAgainUs}, 1);
  pool.start();
  Gate gate;
  pool.push([&] { gate.wait(); });
  ASSERT_TRUE(gate.waitForWaiting(1));
  std::mutex orderLock;
  std::vector<std::string> order;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard<std::mutex> lock(orderLock);
      order.push_back(name);
    };
  };
  auto recorded = [&](size_t count) {
    return eventually([&] {
      std::lock_guard<std::mutex> lock(orderLock);
      return order.size() == count;
    });
  };
  const uint64_t inAnHour = wallClockUs() + 3600ULL * 1000000ULL;
  pool.push(record("parked, due soon"), wallClockUs() + 20000);
  pool.push(record("parked 1"), inAnHour);
  pool.pushFront(record("front 1"));
  pool.push(record("plain 1"));
  pool.push(record("parked 2"), inAnHour);
  pool.pushFront(record("front 2"));
  pool.push(record("plain 2"));
  std::this_thread::sleep_for(40ms);  // the first one is due by now, still behind the gate
  // The count of due tasks leaves out the parked ones until a worker or makeAllDue lets them in.
  EXPECT_EQ(pool.dueCount(), 4u);
  pool.makeAllDue();
  EXPECT_EQ(pool.dueCount(), 7u);
  gate.release();
  ASSERT_TRUE(recorded(7));
  EXPECT_EQ(pool.dueCount(), 0u);
  const std::vector<std::string> expected = {"front 1",  "front 2", "parked, due soon", "parked 1",
                                             "plain 1", "parked 2", "plain 2"};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(pool.stats().queueSize, 0u);
  // The emptied queue takes front and plain tasks as before.
  pool.push(record("plain 3"));
  pool.pushFront(record("front 3"));
  EXPECT_TRUE(recorded(9));
}

}  // namespace
