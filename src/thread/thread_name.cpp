#include "thread/thread_name.h"

#include <pthread.h>

namespace {
constexpr std::size_t kKernelNameBytes = 15;  // TASK_COMM_LEN less its terminating zero
}

void nameThisThread(std::string_view name) {
  const std::string cut(name.substr(0, kKernelNameBytes));
  // Only fails for a name longer than the kernel keeps, which the cut rules out.
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string thisThreadName() {
  char name[kKernelNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "";
  return name;
}
