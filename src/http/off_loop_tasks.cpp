// A pool that grows on demand, so a burst of slow calls to another service costs threads only
// while it lasts; a task never waits behind another while fewer than the maximum are running.
#include "http/off_loop_tasks.h"

#include <exception>

#include "log/app_log.h"
#include "thread/thread_name.h"

void OffLoopTasks::run(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(tasksMutex);
  if (stopping_) return;
  queued_.push_back(std::move(task));
  if (idleThreads_ >= queued_.size() || threads_.size() >= kMaxOffLoopThreads) {
    tasksChanged_.notify_one();
    return;
  }
  threads_.emplace_back(&OffLoopTasks::serve, this);
}

void OffLoopTasks::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(tasksMutex);
    stopping_ = true;
    queued_.clear();
    threads.swap(threads_);
  }
  tasksChanged_.notify_all();
  for (std::thread& thread : threads) thread.join();
  std::lock_guard<std::mutex> lock(tasksMutex);
  stopping_ = false;
  idleThreads_ = 0;
}

void OffLoopTasks::serve() {
  nameThisThread("http-offloop");
  std::unique_lock<std::mutex> lock(tasksMutex);
  while (true) {
    ++idleThreads_;
    tasksChanged_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    --idleThreads_;
    if (stopping_) return;
    std::function<void()> task = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      appLog(WARNING, nullptr, "OffLoopTasks", "serve", "Task failed: %s", e.what());
    }
    lock.lock();
  }
}
