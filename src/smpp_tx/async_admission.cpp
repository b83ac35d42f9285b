// Admission to the asynchronous message queue.
#include "smpp_tx/async_admission.h"

#include <algorithm>

bool AsyncAdmission::admit(size_t count) {
  std::lock_guard<std::mutex> lock(admissionLock);
  if (count > maxMessages || heldMessages > maxMessages - count) return false;
  heldMessages += count;
  return true;
}

void AsyncAdmission::admitAnyway(size_t count) {
  std::lock_guard<std::mutex> lock(admissionLock);
  heldMessages += count;
}

void AsyncAdmission::release(size_t count) {
  std::lock_guard<std::mutex> lock(admissionLock);
  heldMessages -= std::min(count, heldMessages);
}

void AsyncAdmission::setMaximum(size_t newMaxMessages) {
  std::lock_guard<std::mutex> lock(admissionLock);
  maxMessages = newMaxMessages;
}

size_t AsyncAdmission::heldCount() const {
  std::lock_guard<std::mutex> lock(admissionLock);
  return heldMessages;
}

size_t AsyncAdmission::maximum() const {
  std::lock_guard<std::mutex> lock(admissionLock);
  return maxMessages;
}
