// AdmissionPacer: lets asynchronous requests give way to sending. While more messages wait for a
// free worker than the pacing limit, a new request waits, unanswered and not yet stored, until the
// backlog is back under the limit or it has waited maxWaitUs; then it goes on as if it had just
// arrived (the queue's own maximum still applies). Waiting requests go on in arrival order, and
// only as many messages as the limit has room for at a time.
//
// Without it a client that sends as fast as it is answered outruns the workers: the backlog grows
// until the queue's maximum refuses requests with 503s, and every queued message waits longer. With
// it such a client is answered at the rate messages leave. Messages parked for want of a bound
// session are not part of the backlog, so an SMSC that is down does not slow admission; the wait
// bound keeps requests moving when sessions are bound but nothing leaves.
//
// Thread safety: every public operation is safe from any thread. `go` runs on the caller's thread
// when the request need not wait, otherwise on the pacer's own thread with no lock held; it must
// not wait for another request's `go`. stop() (and the destructor) runs every waiting `go` at once
// and joins the thread; after it nothing waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class AdmissionPacer {
 public:
  using Backlog = std::function<size_t()>;  // messages waiting for a worker; cheap, any thread

  // The limit starts at 0: nothing waits until setLimit.
  explicit AdmissionPacer(Backlog backlog, uint64_t maxWaitUs = 1000000, uint64_t tickUs = 1000);
  ~AdmissionPacer();
  AdmissionPacer(const AdmissionPacer&) = delete;
  AdmissionPacer& operator=(const AdmissionPacer&) = delete;

  // Backlog above which requests wait; 0 turns pacing off.
  void setLimit(size_t messages);

  // True when a request arriving now may go on at once: pacing is off, or nobody waits and the
  // backlog is within the limit. Cheap enough to ask for every request.
  bool mayPass() const;
  // Queues a request of `messages` messages; `go` runs once it may go on (see above).
  void wait(size_t messages, std::function<void()> go);

  void stop();
  size_t waitingCount() const { return waitingCount_.load(std::memory_order_relaxed); }

 private:
  struct Waiter {
    size_t messages = 0;
    uint64_t sinceUs = 0;  // steady clock
    std::function<void()> go;
  };
  void pacerThread();

  const Backlog backlog_;
  const uint64_t maxWaitUs_;
  const uint64_t tickUs_;
  std::atomic<size_t> limit_{0};
  std::atomic<size_t> waitingCount_{0};  // waiting_.size(), readable without the lock

  mutable std::mutex lock_;
  std::condition_variable wake_;  // a first waiter, or stop
  std::deque<Waiter> waiting_;    // in arrival order; guarded by lock_
  bool stopping_ = false;         // guarded by lock_
  std::thread thread_;
};
