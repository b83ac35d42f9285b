// Pacing of asynchronous admission by the sending backlog.
#include "smpp_tx/admission_pacer.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "log/wall_clock.h"
#include "thread/thread_name.h"

AdmissionPacer::AdmissionPacer(Backlog backlog, uint64_t maxWaitUs, uint64_t tickUs)
    : backlog_(std::move(backlog)), maxWaitUs_(maxWaitUs), tickUs_(std::max<uint64_t>(tickUs, 1)) {
  thread_ = std::thread(&AdmissionPacer::pacerThread, this);
}

AdmissionPacer::~AdmissionPacer() { stop(); }

void AdmissionPacer::setLimit(size_t messages) { limit_.store(messages, std::memory_order_relaxed); }

bool AdmissionPacer::mayPass() const {
  const size_t limit = limit_.load(std::memory_order_relaxed);
  if (limit == 0) return true;
  return waitingCount_.load(std::memory_order_relaxed) == 0 && backlog_() <= limit;
}

void AdmissionPacer::wait(size_t messages, std::function<void()> go) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!stopping_) {
      waiting_.push_back(Waiter{messages, steadyNowUs(), std::move(go)});
      waitingCount_.store(waiting_.size(), std::memory_order_relaxed);
      if (waiting_.size() == 1) wake_.notify_one();
      return;
    }
  }
  go();  // stopped: nothing is held back any more
}

void AdmissionPacer::stop() {
  std::deque<Waiter> left;
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
    left.swap(waiting_);
    waitingCount_.store(0, std::memory_order_relaxed);
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  for (Waiter& waiter : left) waiter.go();
}

void AdmissionPacer::pacerThread() {
  nameThisThread("async-pacer");
  std::vector<std::function<void()>> ready;
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    // The backlog shrinks as workers take tasks, which say nothing here: look again each tick
    // while anyone waits.
    wake_.wait_for(lock, std::chrono::microseconds(tickUs_), [this] { return stopping_; });
    if (stopping_) return;
    const size_t limit = limit_.load(std::memory_order_relaxed);
    const size_t backlog = backlog_();
    size_t room = limit == 0 ? SIZE_MAX : (backlog < limit ? limit - backlog : 0);
    const uint64_t now = steadyNowUs();
    // The first waiter is the oldest: when it has neither room nor its time is up, nobody has.
    while (!waiting_.empty()) {
      Waiter& first = waiting_.front();
      const bool waitedEnough = now - first.sinceUs >= maxWaitUs_;
      if (room == 0 && !waitedEnough) break;
      room -= std::min(room, first.messages);
      ready.push_back(std::move(first.go));
      waiting_.pop_front();
    }
    waitingCount_.store(waiting_.size(), std::memory_order_relaxed);
    if (ready.empty()) continue;
    lock.unlock();
    for (auto& go : ready) go();
    ready.clear();
    lock.lock();
  }
}
