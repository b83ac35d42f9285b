// Admission to the asynchronous message queue.
#include "smpp_tx/async_admission.h"

bool AsyncAdmission::admit(size_t count) {
  std::lock_guard<std::mutex> lock(admissionLock);
  if (count > maxMessages || heldMessages > maxMessages - count) return false;
  heldMessages += count;
  return true;
}

void AsyncAdmission::release() {
  std::lock_guard<std::mutex> lock(admissionLock);
  if (heldMessages > 0) --heldMessages;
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
