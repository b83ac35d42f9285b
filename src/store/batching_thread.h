// BatchingThread: one thread that takes every item waiting at one moment (up to a bound) and hands
// them to one call together. The shared store uses it so that Redis runs one script for many
// callers' requests instead of one each: its CPU, not the network, limits several nodes on one server.
//
// It may run several such threads, each taking what is waiting whenever it is free. With one, an
// item posted while a batch is with the server waits for that batch's answer before it even goes
// out; with two, it goes at once and the server (which, syncing its file for every pass of its
// event loop, answers in passes) takes it in its next pass.
//
// Thread safety: post() is safe from any thread; start() and stop() are for the owner, once each.
// `run` and `refuse` are called on a batching thread, on several at once when there are several
// (and `refuse` also on the posting thread once stopping), never with queueLock held. queueLock is
// taken alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "thread/thread_name.h"

// What becomes of the items still waiting when the owner stops the thread.
enum class OnStop {
  kRunWaiting,     // they are run as usual, in batches, before the thread ends
  kRefuseWaiting,  // each is handed to `refuse` at once
};

template <typename Item>
class BatchingThread {
 public:
  struct Handlers {
    // Each item's share of the bound; a batch is at least one item, however large.
    std::function<size_t(const Item&)> weight;
    // Runs the batch; must answer every item of it.
    std::function<void(std::vector<Item>&)> run;
    // Answers one item that will not run.
    std::function<void(Item&)> refuse;
  };

  // `threadName` is what the threads are called (see thread/thread_name.h).
  BatchingThread(size_t maxWeightPerBatch, OnStop onStop, Handlers handlers, size_t threadCount = 1,
                 const char* threadName = "batcher")
      : maxWeight(maxWeightPerBatch),
        onStop(onStop),
        handlers(std::move(handlers)),
        threadCount(threadCount),
        threadName(threadName) {}
  ~BatchingThread() { stop(); }
  BatchingThread(const BatchingThread&) = delete;
  BatchingThread& operator=(const BatchingThread&) = delete;

  void start() {
    for (size_t i = 0; i < threadCount; ++i) threads.emplace_back([this] { loop(); });
  }

  // Queued for the next batch; refused on this thread once stopping.
  void post(Item item) {
    std::unique_lock<std::mutex> lock(queueLock);
    if (stopping) {
      lock.unlock();
      handlers.refuse(item);
      return;
    }
    waiting.push_back(std::move(item));
    // Under the lock: once the item is queued, stop() may answer it, and its caller may destroy
    // this object, as soon as the lock is free.
    itemsWaiting.notify_one();
  }

  // Returns once the threads have ended, every item posted before having been run or refused. A
  // batch being run when it is called finishes first.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(queueLock);
      stopping = true;
    }
    itemsWaiting.notify_all();
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void loop() {
    nameThisThread(threadName);
    std::unique_lock<std::mutex> lock(queueLock);
    while (true) {
      itemsWaiting.wait(lock, [this] { return stopping || !waiting.empty(); });
      if (waiting.empty()) return;
      std::vector<Item> batch;
      if (stopping && onStop == OnStop::kRefuseWaiting) {
        batch.assign(std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
        waiting.clear();
        lock.unlock();
        for (Item& item : batch) handlers.refuse(item);
        return;
      }
      size_t weight = 0;
      while (!waiting.empty() && (batch.empty() || weight + handlers.weight(waiting.front()) <= maxWeight)) {
        weight += handlers.weight(waiting.front());
        batch.push_back(std::move(waiting.front()));
        waiting.pop_front();
      }
      lock.unlock();
      handlers.run(batch);
      lock.lock();
    }
  }

  const size_t maxWeight;
  const OnStop onStop;
  const Handlers handlers;
  const size_t threadCount;
  const char* const threadName;

  std::mutex queueLock;
  std::condition_variable itemsWaiting;
  std::deque<Item> waiting;  // guarded by queueLock
  bool stopping = false;     // guarded by queueLock
  std::vector<std::thread> threads;  // started and joined by the owner only
};
