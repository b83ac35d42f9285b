// The batching thread: what waits while a batch runs goes together into the next one, within the
// bound (a single item larger than the bound still runs, alone); with two threads the next batch
// runs beside the first; at stop, waiting items are run or refused as asked, later ones are refused
// on the posting thread, and every item is answered once.
#include "store/batching_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Item {
  int id = 0;
  size_t weight = 1;
};

// Records what became of each item; the first batch blocks until released, so that a test knows
// exactly what waits meanwhile.
class Recorder {
 public:
  BatchingThread<Item>::Handlers handlers() {
    return {[](const Item& item) { return item.weight; },
            [this](std::vector<Item>& batch) {
              std::unique_lock<std::mutex> lock(mutex);
              std::vector<int> ids;
              for (const Item& item : batch) {
                ids.push_back(item.id);
                ++answers[item.id];
              }
              batches.push_back(ids);
              changed.notify_all();
              changed.wait(lock, [this] { return released; });
            },
            [this](Item& item) {
              std::lock_guard<std::mutex> lock(mutex);
              refused.push_back(item.id);
              ++answers[item.id];
            }};
  }
  // False when fewer batches than `count` started within ten seconds.
  bool waitForBatches(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return batches.size() >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool wasRefused(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(refused.begin(), refused.end(), id) != refused.end();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::vector<std::vector<int>> batches;  // ids, batch by batch
  std::vector<int> refused;
  std::map<int, int> answers;  // times each item was run or refused
};

TEST(BatchingThreadTest, WhatWaitsDuringABatchGoesIntoTheNextWithinTheBound) {
  Recorder recorder;
  BatchingThread<Item> thread(5, OnStop::kRunWaiting, recorder.handlers());
  thread.start();
  thread.post({1, 1});
  recorder.waitForBatches(1);
  // 2+2 fits the bound of 5, a third 2 does not; 7 exceeds it alone and still runs.
  for (const Item& item : std::vector<Item>{{2, 2}, {3, 2}, {4, 2}, {5, 7}, {6, 1}, {7, 1}})
    thread.post(item);
  recorder.release();
  thread.stop();
  const std::vector<std::vector<int>> expected = {{1}, {2, 3}, {4}, {5}, {6, 7}};
  EXPECT_EQ(recorder.batches, expected);
  EXPECT_TRUE(recorder.refused.empty());
}

// With two threads, what is posted while one batch runs does not wait for it: the other thread
// takes it at once. Both stay blocked until released, so the second batch can only have started
// beside the first.
TEST(BatchingThreadTest, WithTwoThreadsABatchRunsBesideOneStillRunning) {
  Recorder recorder;
  BatchingThread<Item> threads(5, OnStop::kRunWaiting, recorder.handlers(), 2);
  threads.start();
  threads.post({1, 1});
  recorder.waitForBatches(1);
  threads.post({2, 1});
  const bool besideTheFirst = recorder.waitForBatches(2);
  recorder.release();
  ASSERT_TRUE(besideTheFirst);
  threads.stop();
  const std::vector<std::vector<int>> expected = {{1}, {2}};
  EXPECT_EQ(recorder.batches, expected);
  for (const auto& [id, times] : recorder.answers) EXPECT_EQ(times, 1) << id;
}

struct StopCase {
  const char* name;
  OnStop onStop;
  bool waitingRun;  // whether the items waiting at stop run (else they are refused)
};

TEST(BatchingThreadTest, AtStopWaitingItemsRunOrAreRefusedAndLaterOnesAreRefused) {
  const StopCase cases[] = {
      {"run waiting", OnStop::kRunWaiting, true},
      {"refuse waiting", OnStop::kRefuseWaiting, false},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    BatchingThread<Item> thread(100, c.onStop, recorder.handlers());
    thread.start();
    thread.post({1, 1});
    recorder.waitForBatches(1);
    for (int id : {2, 3, 4}) thread.post({id, 1});
    std::thread stopper([&] { thread.stop(); });
    // Once stopping, an item is refused before post returns; until then, probes wait with the others.
    int probe = 100;
    while (true) {
      thread.post({probe, 1});
      if (recorder.wasRefused(probe)) break;
      ++probe;
    }
    recorder.release();
    stopper.join();

    std::vector<int> ran, waiting{2, 3, 4};
    for (const std::vector<int>& batch : recorder.batches) ran.insert(ran.end(), batch.begin(), batch.end());
    for (int id = 100; id < probe; ++id) waiting.push_back(id);
    std::vector<int> expectedRan{1};
    if (c.waitingRun) expectedRan.insert(expectedRan.end(), waiting.begin(), waiting.end());
    EXPECT_EQ(ran, expectedRan);
    EXPECT_EQ(recorder.batches.front(), std::vector<int>{1});
    EXPECT_EQ(recorder.answers.size(), waiting.size() + 2)
        << "the first, the waiting ones, the refused probe";
    for (const auto& [id, times] : recorder.answers) EXPECT_EQ(times, 1) << id;
    // Posting after the thread ended is refused too, not lost.
    thread.post({999, 1});
    EXPECT_TRUE(recorder.wasRefused(999));
  }
}

}  // namespace
