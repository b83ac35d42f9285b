// The bound of the asynchronous message queue: how many accepted messages may be held at once
// (queued, parked for want of a bound session, or in a worker's hands). A request is admitted
// whole or refused whole, so a client never learns that only part of its batch was taken; a
// refused request leaves nothing behind, and an admitted one is never dropped for want of room.
// Whatever holds the accepted messages keeps this one rule.
//
// Thread safety: every operation is safe from any thread; each takes `admissionLock` alone.
#pragma once

#include <cstddef>
#include <mutex>

class AsyncAdmission {
 public:
  explicit AsyncAdmission(size_t maxMessages) : maxMessages(maxMessages) {}

  // Reserves room for `count` messages; false, reserving nothing, when they would pass the bound.
  bool admit(size_t count);
  // Counts messages accepted before (taken up again after a restart) whatever the bound says:
  // refusing them now would lose what a client was told was queued.
  void admitAnyway(size_t count);
  // Admitted messages have left for good (sent, or failed for a reason no retry can mend), or were
  // given back because their request was refused after all.
  void release(size_t count = 1);
  void setMaximum(size_t newMaxMessages);

  size_t heldCount() const;
  size_t maximum() const;

 private:
  mutable std::mutex admissionLock;
  size_t maxMessages;       // guarded by admissionLock
  size_t heldMessages = 0;  // guarded by admissionLock
};
