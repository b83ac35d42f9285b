// Process-wide sequence counter.
#include "smpp/sequence_number.h"

#include <atomic>

namespace {
std::atomic<uint32_t> nextNumber{1};

uint32_t clampToRange(uint32_t value) { return (value == 0 || value > kMaxSequenceNumber) ? 1 : value; }
}  // namespace

uint32_t takeSequenceNumber() {
  uint32_t current = nextNumber.load(std::memory_order_relaxed);
  while (!nextNumber.compare_exchange_weak(current, clampToRange(current + 1), std::memory_order_relaxed)) {
  }
  return clampToRange(current);
}

void setNextSequenceNumber(uint32_t next) { nextNumber.store(clampToRange(next), std::memory_order_relaxed); }
